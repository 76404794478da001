// The socket interface layer's object model and its C-style entry points.
//
// The engine reaches sockets only through the abstract interfaces of the
// namespace SILSock: a provider (CProvider) makes sockets, scatter/gather
// buffers and completion-context factories; sockets are datagram
// (CDatagramSocket) or stream connection (CConnectionSocket) sockets; every
// asynchronous operation reports its end exactly once through a completion
// context (CCompletionContext); data crosses the layer in scatter/gather
// buffers (CSGBuffer). Providers, factories and sockets are reference-counted
// (addRef / release); completion contexts and buffers are not: releasing one
// destroys it. Virtual operations are declared in the layer's slot order.
//
// Results are 0 or a code of the 0x8015xxxx family (core/status.h);
// kStatusSilPending means the completion context will report the outcome.
// The entry points check their object, call the operation with the remaining
// arguments unchanged and return its result; given a null object or one of
// the wrong kind they complete a passed completion context with
// (kStatusSilInvalidArg, 0) and return kStatusSilInvalidArg, so an
// asynchronous caller always gets its completion.
//
// Also here: the errno and runtime-status maps, option levels and names,
// socket types and the base of pending-operation records. The
// implementations live beside this header (provider_impl.h,
// completion_context_impl.h, sg_buffer_impl.h, ready_socket_manager.h) and
// in the socket kinds' own files. Owned by the socket interface layer; used
// by the session core, the tunnel protocol, the local proxy and the probes.
#pragma once

#include <cstdint>

#include "core/noncopyable.h"
#include "core/status.h"
#include "base/ip/address.h"

namespace SILSock {

class CProvider;
class CSocket;
class CDatagramSocket;
class CConnectionSocket;
class CCompletionContextFactory;
class CCompletionContext;
class CCallbackCompletionContext;
class CEventCompletionContext;
class CSGBuffer;
class CTaskOffload;

// --- numbering -----------------------------------------------------------------------

// Socket types of SILSock::socket.
constexpr int32_t kSocketTypeDatagram = 1;
constexpr int32_t kSocketTypeStream = 2;
constexpr int32_t kSocketTypeRaw = 3;  // refused: kStatusSilNotSupported

// Protocols that choose a datagram socket kind.
constexpr int32_t kProtocolIcmp = 1;
constexpr int32_t kProtocolUdp = 17;
constexpr int32_t kProtocolIcmpv6 = 58;

// Option levels (Windows numbering).
constexpr int32_t kLevelSocket = 0xFFFF;
constexpr int32_t kLevelIpv4 = 0;
constexpr int32_t kLevelTcp = 6;
constexpr int32_t kLevelUdp = 17;
constexpr int32_t kLevelIpv6 = 41;

// The layer's own options at the socket level.
constexpr int32_t kOptionDebugLogger = 1;  // stream sockets only
constexpr int32_t kOptionBoundInterface = 25;  // at the IPv4 and IPv6 levels: bind to an interface index

// Options of datagram sockets. At the IPv4 and IPv6 levels (1-byte values,
// the interface as a u32 index):
constexpr int32_t kOptionTimeToLive = 2;            // time-to-live or hop limit
constexpr int32_t kOptionTypeOfService = 3;         // type of service or traffic class
constexpr int32_t kOptionDontFragment = 14;         // non-zero: never fragment
constexpr int32_t kOptionMulticastInterface = 26;   // IPv6 level only
constexpr int32_t kOptionMulticastHops = 33;
// At the socket level:
constexpr int32_t kOptionBroadcast = 2;             // 1 byte, non-zero = on
constexpr int32_t kOptionExclusiveUse = -5;         // 1 byte, non-zero = no address reuse
constexpr int32_t kOptionReceiveBuffer = 8;         // u32 bytes
// At the UDP level: the size every received datagram is expected to have.
constexpr int32_t kOptionFixedReceiveSize = 2;      // u32 bytes

// Provider ioctl requests.
constexpr uint32_t kProviderIoctlNetworkChangeEntry = 1;  // output: the network-change entry (8 bytes)
constexpr uint32_t kProviderIoctlSetProtectFunction = 2;   // input: a ProtectFunction (8 bytes)
constexpr uint32_t kProviderIoctlSetSocketCreatedHook = 3; // input: a SocketCreatedHook (8 bytes)
// Applies the installed protect function to a descriptor made outside the
// layer; kStatusSilNotStarted while none is installed.
constexpr uint32_t kProviderIoctlProtectDescriptor = 4;    // input: the descriptor (int32_t)

// Connection-socket event kinds for deregistration and the disconnect callback.
constexpr uint32_t kEventReceive = 64;
constexpr uint32_t kEventDisconnect = 128;
constexpr uint32_t kDatagramEventReceive = 256;
constexpr uint32_t kDisconnectGraceful = 0;
constexpr uint32_t kDisconnectAbortive = 1;

// --- callbacks -----------------------------------------------------------------------

// Receives one line of a statistics dump; its result is ignored.
using LineSink = void (*)(void* sinkContext, const char* text);
// Called once per completion of a callback context.
using CompletionCallback = void (*)(CCompletionContext* context, void* userContext);
// Keeps a descriptor out of the tunnel (installed on a provider, ioctl 2).
using ProtectFunction = Status (*)(int32_t descriptor);
// Sees every new descriptor of the provider's sockets (ioctl 3); a failure
// refuses the socket.
using SocketCreatedHook = Status (*)(int32_t descriptor, uintptr_t creationArgument);
// The provider's network-change entry handed out by ioctl 1: re-applies
// every protection registration of the provider (nothing for null).
using NetworkChangedEntry = void (*)(CProvider* provider);
// One arriving datagram; the buffer is lent for the call only.
using DatagramReceiveCallback = void (*)(CDatagramSocket* socket, int32_t status, CSGBuffer* datagram,
                                         uint32_t flags, const SilSockAddress* source);
// Received stream bytes: the callback reports how many it consumed and
// returns 0 to go on or kStatusSilReceiveDeclined to pause.
using ConnectionReceiveCallback = Status (*)(CConnectionSocket* socket, int32_t status, CSGBuffer* data,
                                             uint32_t flags, uint64_t* consumed);
// kind: kDisconnectGraceful (end of stream) or kDisconnectAbortive (reset, abort).
using DisconnectCallback = void (*)(CConnectionSocket* socket, uint32_t kind);

// --- sockets ---------------------------------------------------------------------------

class CSocket {
 public:
  virtual Status addRef() = 0;
  virtual void release() = 0;
  virtual bool isDatagramSocket() { return false; }
  virtual bool isConnectionSocket() { return false; }
  virtual bool isReservedSocketKind() { return false; }
  virtual bool belongsToProvider(CProvider* provider) = 0;
  virtual Status close(CCompletionContext* context) = 0;
  virtual Status getSockOpt(int32_t level, int32_t option, void* value, uint32_t length, uint32_t* returnedLength,
                            CCompletionContext* context) = 0;
  virtual Status setSockOpt(int32_t level, int32_t option, const void* value, uint32_t length,
                            CCompletionContext* context) = 0;
  virtual Status socketIoctl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                             uint32_t outputLength, uint32_t* returnedLength, CCompletionContext* context) = 0;
  virtual uint64_t getContext() = 0;
  virtual Status setContext(uint64_t value) = 0;

 protected:
  virtual ~CSocket() = default;  // the last release destroys a socket
};

class CBindingSocket : public CSocket {
 public:
  virtual Status bind(const SilSockAddress* address, CCompletionContext* context) = 0;
  virtual Status getLocalAddress(void* buffer, uint32_t length, CCompletionContext* context) = 0;
};

class CDatagramSocket : public CBindingSocket {
 public:
  bool isDatagramSocket() override { return true; }
  virtual Status connect(const SilSockAddress* address, void* reserved, CCompletionContext* context) = 0;
  virtual Status getRemoteAddress(void* buffer, uint32_t length, CCompletionContext* context) = 0;
  virtual Status sendTo(CSGBuffer* buffer, void* reserved, const SilSockAddress* address, uint32_t controlLength,
                        const void* control, CCompletionContext* context) = 0;
  virtual Status send(CSGBuffer* buffer, void* reserved, CCompletionContext* context) = 0;
  virtual Status registerEventCallbacks(DatagramReceiveCallback callback) = 0;
  virtual Status deregisterEventCallback(uint32_t events, CCompletionContext* context) = 0;
  virtual void dumpStats(LineSink sink, void* sinkContext) = 0;
};

class CConnectionSocket : public CBindingSocket {
 public:
  bool isConnectionSocket() override { return true; }
  virtual Status connect(const SilSockAddress* address, void* reserved, CCompletionContext* context) = 0;
  virtual Status disconnect(void* reserved, uint32_t kind, CCompletionContext* context) = 0;
  virtual Status send(CSGBuffer* buffer, void* reserved, CCompletionContext* context) = 0;
  virtual Status receive(CSGBuffer* buffer, void* reserved, CCompletionContext* context, uint64_t* bytes) = 0;
  virtual Status getRemoteAddress(void* buffer, uint32_t length, CCompletionContext* context) = 0;
  virtual Status registerEventCallbacks(ConnectionReceiveCallback receive, DisconnectCallback disconnect,
                                        void* reserved) = 0;
  virtual Status deregisterEventCallback(uint32_t events, CCompletionContext* context) = 0;
  virtual void dumpStats(LineSink sink, void* sinkContext) = 0;
};

// --- provider, factory, completion contexts ---------------------------------------------

class CProvider {
 public:
  virtual Status addRef() = 0;
  virtual void release() = 0;
  virtual Status shutdown(CCompletionContext* context) = 0;
  virtual Status isShutDown(uint8_t* out) = 0;
  virtual Status getCompletionContextFactory(CCompletionContextFactory** out) = 0;
  virtual Status socket(int32_t family, int32_t type, int32_t protocol, uint64_t callerContext, CSocket** out,
                        uintptr_t creationArgument) = 0;
  virtual Status createSGBuffer(void* base, uint64_t length, CSGBuffer** out) = 0;
  virtual Status ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputLength,
                       uint32_t* returnedLength) = 0;
  virtual void dumpStats(LineSink sink, void* sinkContext) = 0;

 protected:
  virtual ~CProvider() = default;
};

class CCompletionContextFactory {
 public:
  virtual Status addRef() = 0;
  virtual void release() = 0;
  // Null when the factory is not usable; the callback must not be null.
  virtual CCompletionContext* createCallbackContext(CompletionCallback callback, void* userContext) = 0;
  virtual CCompletionContext* createEventContext() = 0;

 protected:
  virtual ~CCompletionContextFactory() = default;
};

// The tag behind the table pointer of every completion context.
constexpr uint64_t kCompletionContextTag = 0x63635353u;  // 'S','S','c','c',0,0,0,0
// The tag behind the table pointer of every scatter/gather buffer.
constexpr uint64_t kSGBufferTag = 0x67735353u;  // 'S','S','s','g',0,0,0,0

class CCompletionContext : public krvco::noncopyable {
 public:
  virtual ~CCompletionContext() = default;
  virtual Status getStatus(Status* out) = 0;
  virtual Status getBytes(uint64_t* out) = 0;
  virtual Status reset() = 0;
  virtual Status complete(Status status, uint64_t bytes) = 0;
  virtual Status validate() = 0;
  virtual bool isCallbackContext() { return false; }
  virtual bool isEventContext() { return false; }
  virtual bool belongsToProvider(CProvider* provider) = 0;

  uint64_t tag() const { return tag_; }

 protected:
  CCompletionContext() = default;

 private:
  uint64_t tag_ = kCompletionContextTag;
};

class CCallbackCompletionContext : public CCompletionContext {
 public:
  bool isCallbackContext() override { return true; }
  // Replaces the callback and clears status and size.
  virtual Status setCallback(CompletionCallback callback, void* userContext) = 0;
};

class CEventCompletionContext : public CCompletionContext {
 public:
  bool isEventContext() override { return true; }
  // Waits for the next completion: null waits without limit;
  // kStatusSilTimeout when the time runs out.
  virtual Status wait(const uint64_t* timeoutMs) = 0;
};

// --- scatter/gather buffers -----------------------------------------------------------------

class CSGBuffer : public krvco::noncopyable {
 public:
  virtual ~CSGBuffer() = default;
  virtual Status add(void* base, uint64_t length) = 0;
  // *length: in, the most bytes wanted; out, the bytes copied.
  virtual Status copy(void* destination, uint64_t* length) = 0;
  virtual Status getLength(uint64_t* out) = 0;
  virtual bool belongsToProvider(CProvider* provider) = 0;
  virtual Status reset() { return kStatusSilNotSupported; }
  // When the system received the datagram lent to a receive callback, in
  // nanoseconds on the monotonic scale of krv::systemClock(); false when
  // the buffer carries no such time (only the ICMP sockets ask the system
  // for it).
  virtual bool getReceiveTime(uint64_t* /*monotonicNs*/) { return false; }

  uint64_t tag() const { return tag_; }

 protected:
  CSGBuffer() = default;

 private:
  uint64_t tag_ = kSGBufferTag;
};

// --- pending-operation records ----------------------------------------------------------------

// Base of the record of one pending socket operation: it holds a reference
// on its socket while it exists (none when the socket refused it).
class COpContext {
 public:
  explicit COpContext(CSocket* socket);
  virtual ~COpContext();
  virtual bool isValid() const { return socket_ != nullptr; }

  COpContext(const COpContext&) = delete;
  COpContext& operator=(const COpContext&) = delete;

 protected:
  CSocket* socket_ = nullptr;
};

// --- maps ------------------------------------------------------------------------------------------

// The general map of system error numbers to layer results (0 gives 0).
Status silSockErrnoToResult(int error);
// The map used only by the stream socket's connect.
Status silSockConnectErrnoToResult(int error);
// A runtime service's status as a layer result, and the reverse for results
// that leave through a runtime-style interface.
Status silSockResultFromRuntime(Status runtimeStatus);
Status silSockResultToRuntime(Status result);

// --- entry points ------------------------------------------------------------------------------------

Status getDefaultProvider(CProvider** out);
Status getDefaultCompletionContextFactory(CCompletionContextFactory** out);
// Only version 1 exists.
Status createProvider(uint32_t version, CProvider** out);
Status shutdownProvider(CProvider* provider, CCompletionContext* context);
Status isProviderShutDown(CProvider* provider, uint32_t* out);
Status socket(CProvider* provider, int32_t family, int32_t type, int32_t protocol, uint64_t callerContext,
              CSocket** out);
Status createSGBuffer(CProvider* provider, void* base, uint64_t length, CSGBuffer** out);
Status providerIoctl(CProvider* provider, uint32_t code, const void* input, uint32_t inputLength, void* output,
                     uint32_t outputLength, uint32_t* returnedLength);
// Writes the statistics of every running provider (sock_stats.h).
void dumpStats(LineSink sink, void* sinkContext);

Status close(CSocket* socket, CCompletionContext* context);
Status getSockOpt(CSocket* socket, int32_t level, int32_t option, void* value, uint32_t length,
                  uint32_t* returnedLength, CCompletionContext* context);
Status setSockOpt(CSocket* socket, int32_t level, int32_t option, const void* value, uint32_t length,
                  CCompletionContext* context);
Status socketIoctl(CSocket* socket, uint32_t code, const void* input, uint32_t inputLength, void* output,
                   uint32_t outputLength, uint32_t* returnedLength, CCompletionContext* context);
Status getSocketContext(CSocket* socket, uint64_t* out);
Status setSocketContext(CSocket* socket, uint64_t value);
Status bind(CSocket* socket, const SilSockAddress* address, CCompletionContext* context);
Status getLocalAddress(CSocket* socket, void* buffer, uint32_t length, CCompletionContext* context);
Status connect(CSocket* socket, const SilSockAddress* address, void* reserved, CCompletionContext* context);
Status getRemoteAddress(CSocket* socket, void* buffer, uint32_t length, CCompletionContext* context);
Status send(CSocket* socket, CSGBuffer* buffer, void* reserved, CCompletionContext* context);
Status sendTo(CSocket* socket, CSGBuffer* buffer, void* reserved, const SilSockAddress* address,
              uint32_t controlLength, const void* control, CCompletionContext* context);
Status registerDatagramEventCallbacks(CSocket* socket, DatagramReceiveCallback callback);
Status deregisterEventCallback(CSocket* socket, uint32_t events, CCompletionContext* context);
Status disconnect(CSocket* socket, void* reserved, uint32_t kind, CCompletionContext* context);
Status receive(CSocket* socket, CSGBuffer* buffer, void* reserved, CCompletionContext* context, uint64_t* bytes);
Status registerConnectionEventCallbacks(CSocket* socket, ConnectionReceiveCallback receive,
                                        DisconnectCallback disconnect, void* reserved);
// The socket as its kind, or null.
CDatagramSocket* asDatagramSocket(CSocket* socket);
CConnectionSocket* asConnectionSocket(CSocket* socket);

Status sgBufferAdd(CSGBuffer* buffer, void* base, uint64_t length);
Status sgBufferCopy(CSGBuffer* buffer, void* destination, uint64_t* length);
Status sgBufferGetLength(CSGBuffer* buffer, uint64_t* out);

Status addRef(CProvider* provider);
Status addRef(CCompletionContextFactory* factory);
Status addRef(CSocket* socket);
// Counted objects drop one reference; buffers and completion contexts are
// destroyed. 0, or kStatusSilInvalidArg for null.
Status release(CProvider* provider);
Status release(CCompletionContextFactory* factory);
Status release(CSocket* socket);
Status release(CCompletionContext* context);
Status release(CSGBuffer* buffer);

CCompletionContext* createCallbackContext(CCompletionContextFactory* factory, CompletionCallback callback,
                                          void* userContext);
CCompletionContext* createEventContext(CCompletionContextFactory* factory);
Status getCompletionStatus(CCompletionContext* context, Status* out);
Status getCompletionBytes(CCompletionContext* context, uint64_t* out);
Status resetCompletionContext(CCompletionContext* context);
Status signalCompletion(CCompletionContext* context, Status status, uint64_t bytes);
Status validateCompletionContext(CCompletionContext* context);
Status setCompletionCallback(CCompletionContext* context, CompletionCallback callback, void* userContext);
Status waitForCompletion(CCompletionContext* context, const uint64_t* timeoutMs);
CCallbackCompletionContext* asCallbackContext(CCompletionContext* context);
CEventCompletionContext* asEventContext(CCompletionContext* context);

// Installs the process-wide task offload (null removes it): 
// kStatusSilAlreadyInstalled when one is installed, kStatusSilNotStarted when
// removing without one (completion_context_impl.h).
Status registerTaskOffload(CTaskOffload* offload);

}  // namespace SILSock

// The layer's own options at the socket level.
constexpr int32_t SILSOCK_SO_REUSEADDR = 4;
constexpr int32_t SILSOCK_SO_PROTECT_FROM_VPN = 0x8000;
