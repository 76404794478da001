// The ready-socket manager: one thread, "rdy socket mgr", that watches every
// descriptor of the socket layer and calls each ready socket back.
//
// Sockets register their non-blocking descriptors with a readiness callback
// and an interest mask. The thread waits on an epoll set (edge-triggered),
// remembers in user space which entries are readable, writable or reset,
// and serves the ready entries round-robin, at most 16 callbacks between
// looks at the kernel and at its request queue. A callback does its
// socket's work until it would block and returns the bits that are still
// ready; the manager keeps them and calls again in a later round.
//
// Everything that changes the watched set goes to the thread as a request
// through a queue and a wake socket pair, so the thread owns the entries and
// the epoll set alone. Registration waits for the thread, except when made
// on the thread itself (from a callback or a function run there), which
// happens inline. Arm, unregister and run-on-thread requests are records
// that the caller keeps alive until the manager has used them.
//
// Readiness bits given to a callback: kReadyReadable, kReadyWritable,
// kReadyReset (the connection was reset or timed out) and kReadyReleased
// (the entry is gone; the last call). On Linux an error or hang-up on a
// descriptor makes it readable and writable; for entries whose interest
// holds kReadyReset the manager reads the socket error (SO_ERROR, which the
// kernel clears on reading): ECONNRESET and ETIMEDOUT add kReadyReset, and
// any non-zero error is handed to the next callback call in the upper half
// of the bits (readySocketError), since the socket can no longer read it.
// A plain end of stream shows only as readable. An unconnected stream
// descriptor reports writable at once.
//
// One manager exists per process, made when the socket layer starts and
// published through layer_state.h. Owned by the socket interface layer.
#pragma once

#include <cstdint>

#include "core/platform_core.h"
#include "core/status.h"

namespace SILSock {

constexpr uint32_t kReadyReadable = 1;
constexpr uint32_t kReadyWritable = 2;
constexpr uint32_t kReadyReset = 4;
constexpr uint32_t kReadyReleased = 8;
constexpr uint32_t kReadyEventBits = kReadyReadable | kReadyWritable | kReadyReset | kReadyReleased;
// Interest only (never given to a callback): the kernel reports writability
// only while silReadyManagerWatchWritable has it watched (not at first), so
// a descriptor that is nearly always writable, such as a datagram socket's,
// does not wake the thread after each of its sends.
constexpr uint32_t kReadyWritableOnDemand = 16;

// The socket error the manager took from the descriptor (0 when none).
constexpr int readySocketError(uint32_t bits) { return static_cast<int>(bits >> 16); }

// Called on the manager thread with (descriptor, context, bits); returns the
// bits of kReadyReadable and kReadyWritable that are still ready.
using ReadinessCallback = uint32_t (*)(uint32_t descriptor, void* context, uint32_t bits);

struct MonitorEntry;
struct ReadyRequest;
struct ReadySocketManager;

// Runs on the manager thread with the request record and its context.
using ReadyRequestFunction = void (*)(ReadyRequest* request, void* context);

// Kinds of requests.
constexpr uint32_t kReadyRequestStop = 1;
constexpr uint32_t kReadyRequestRegister = 2;
constexpr uint32_t kReadyRequestArm = 3;
constexpr uint32_t kReadyRequestUnregister = 4;
constexpr uint32_t kReadyRequestRun = 5;

// A request record (48 bytes). Arm: entry, mask, function = done function,
// context = done context. Unregister: entry. Run: entry (not null, not
// otherwise read), function, context.
struct ReadyRequest {
  PAL::DListEntry link;
  uint32_t kind = 0;
  uint32_t mask = 0;
  MonitorEntry* entry = nullptr;
  ReadyRequestFunction function = nullptr;
  void* context = nullptr;
};
static_assert(sizeof(ReadyRequest) == 48);

// --- the epoll monitor -----------------------------------------------------------------------------

// The manager's view of the kernel facility.
class CUnixSocketMonitor {
 public:
  virtual ~CUnixSocketMonitor() = default;
  virtual Status watchWakeDescriptor(int32_t descriptor) = 0;
  virtual Status addDescriptor(int32_t descriptor, MonitorEntry* entry) = 0;
  virtual Status removeDescriptor(int32_t descriptor, MonitorEntry* entry) = 0;
  // Starts or stops reporting writability of a descriptor registered with
  // kReadyWritableOnDemand; starting reports it at once when it holds.
  virtual Status watchWritable(int32_t descriptor, MonitorEntry* entry, bool watch) = 0;
  // Takes at most one event (without waiting when polling). True when one
  // was taken: its readiness bits, descriptor and entry (null for the wake
  // descriptor).
  virtual bool waitForEvent(bool poll, uint32_t* bits, int32_t* descriptor, MonitorEntry** entry) = 0;
};

class CEpollSocketMonitor final : public CUnixSocketMonitor {
 public:
  // A monitor with its epoll set, or null with *status set to the mapped errno.
  static CEpollSocketMonitor* create(Status* status);
  ~CEpollSocketMonitor() override;

  Status watchWakeDescriptor(int32_t descriptor) override;
  Status addDescriptor(int32_t descriptor, MonitorEntry* entry) override;
  Status removeDescriptor(int32_t descriptor, MonitorEntry* entry) override;
  Status watchWritable(int32_t descriptor, MonitorEntry* entry, bool watch) override;
  bool waitForEvent(bool poll, uint32_t* bits, int32_t* descriptor, MonitorEntry** entry) override;

 private:
  CEpollSocketMonitor() = default;

  int32_t epoll_ = -1;
  int32_t wake_ = -1;
};

// --- the manager -----------------------------------------------------------------------------------------

// A manager with its thread running, or null.
ReadySocketManager* silReadyManagerCreate();
// Stops and joins the thread, closes the wake pair and frees entries still
// registered (their callbacks are not called).
void silReadyManagerDestroy(ReadySocketManager* manager);

void silReadyManagerPost(ReadySocketManager* manager, ReadyRequest* request);
// Registers a descriptor; kReadyReleased is added to the interest. An
// interest without kReadyReset makes the callback run at once with its
// readable and writable bits. Waits for the thread unless called on it.
Status silReadyManagerRegister(ReadySocketManager* manager, MonitorEntry** handle, int32_t descriptor,
                               ReadinessCallback callback, uint32_t interest, void* context);
// Marks the entry ready for the bits of mask (1 to 3) that its interest
// holds, then calls done(request, doneContext) on the thread.
Status silReadyManagerArm(ReadySocketManager* manager, MonitorEntry* entry, uint32_t mask, ReadyRequestFunction done,
                          void* doneContext, ReadyRequest* request);
// Removes the entry; its callback then receives kReadyReleased and the entry is freed.
Status silReadyManagerUnregister(ReadySocketManager* manager, MonitorEntry* entry, ReadyRequest* request);
// Runs function(request, context) on the thread.
Status silReadyManagerRunOnThread(ReadySocketManager* manager, MonitorEntry* entry, ReadyRequestFunction function,
                                  void* context, ReadyRequest* request);

// For an entry registered with kReadyWritableOnDemand: starts or stops
// the writable reports of its descriptor (a started watch reports at once
// when the descriptor is writable). Runs on the calling thread, which must
// keep the descriptor open and registered meanwhile; the caller orders
// its own calls.
Status silReadyManagerWatchWritable(ReadySocketManager* manager, int32_t descriptor, MonitorEntry* entry,
                                    bool watch);

// True on the manager thread.
bool silReadyManagerOnThread(const ReadySocketManager* manager);

}  // namespace SILSock
