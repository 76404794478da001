#include "sil/sock/ready_socket_manager.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/heap.h"
#include "sil/sock/socket.h"

namespace SILSock {

struct MonitorEntry {
  PAL::DListEntry link;
  int32_t descriptor = -1;
  ReadinessCallback callback = nullptr;
  uint32_t interest = 0;
  void* context = nullptr;
  uint32_t readyMask = 0;
  int socketError = 0;  // taken from the descriptor, handed to the next callback call
};

namespace {

// A registration waiting on the poster's stack.
struct RegisterRequest : ReadyRequest {
  int32_t descriptor = -1;
  ReadinessCallback callback = nullptr;
  uint32_t interest = 0;
  void* callbackContext = nullptr;
  RtAutoEvent done;
  Status result = kStatusSilFailure;
  MonitorEntry** handle = nullptr;
};

constexpr uint32_t kMaxCallbacksPerRound = 16;

MonitorEntry* entryOf(PAL::DListEntry* link) { return containerOf<MonitorEntry, &MonitorEntry::link>(link); }

}  // namespace

struct ReadySocketManager {
  CUnixSocketMonitor* monitor = nullptr;
  PAL::DList requests;
  RtLock lock;
  int32_t wakeWrite = -1;
  int32_t wakeRead = -1;
  uint32_t wakePending = 0;
  PAL::DList ready;
  PAL::DList idle;
  PalThread* thread = nullptr;
  // Thread-owned state.
  bool exit = false;
  bool runReadyNow = false;  // a request or an inline registration left ready entries
};

namespace {

thread_local ReadySocketManager* t_currentManager = nullptr;

// --- entries (manager thread only) ------------------------------------------------------------

void addToReadyMask(ReadySocketManager* m, MonitorEntry* e, uint32_t bits) {
  const bool wasEmpty = e->readyMask == 0;
  e->readyMask |= bits;
  if (wasEmpty && e->readyMask != 0) {
    PAL::DListEntry::unlink(&e->link);
    PAL::DList::insertTail(&m->ready, &e->link);
  }
}

// Registration on the thread: the entry joins the ready list (serving any
// ready mask it starts with) or stays out of the kernel on failure.
Status registerOnThread(ReadySocketManager* m, int32_t descriptor, ReadinessCallback callback, uint32_t interest,
                        void* context, MonitorEntry** handle) {
  MonitorEntry* e = heapNew<MonitorEntry>(fastHeap(), 0);
  if (!e) return kStatusSilUnusable;
  e->descriptor = descriptor;
  e->callback = callback;
  e->interest = interest;
  e->context = context;
  e->readyMask = (interest & kReadyReset) ? 0 : (interest & (kReadyReadable | kReadyWritable));
  const Status s = m->monitor->addDescriptor(descriptor, e);
  if (failed(s)) {
    heapDelete(e);
    return s;
  }
  PAL::DList::insertTail(e->readyMask ? &m->ready : &m->idle, &e->link);
  if (e->readyMask) m->runReadyNow = true;
  *handle = e;
  return kStatusSuccess;
}

void unregisterOnThread(ReadySocketManager* m, MonitorEntry* e) {
  if (!e) return;
  m->monitor->removeDescriptor(e->descriptor, e);  // may fail: the descriptor may be closed already
  PAL::DListEntry::unlinkAndClear(&e->link);
  e->callback(static_cast<uint32_t>(e->descriptor), e->context, kReadyReleased);
  heapDelete(e);
}

// Serves up to 16 ready entries, round-robin; true when ready entries remain.
bool runReadyList(ReadySocketManager* m) {
  for (uint32_t served = 0; served < kMaxCallbacksPerRound; ++served) {
    if (m->ready.empty()) return false;
    MonitorEntry* e = entryOf(PAL::DList::first(&m->ready));
    const uint32_t mask = e->readyMask & (kReadyReadable | kReadyWritable | kReadyReset);
    e->readyMask = 0;
    uint32_t remaining = 0;
    if (mask) {
      uint32_t bits = mask;
      if (e->socketError) {
        bits |= static_cast<uint32_t>(e->socketError & 0xFFFF) << 16;
        e->socketError = 0;
      }
      remaining = e->callback(static_cast<uint32_t>(e->descriptor), e->context, bits) & e->interest &
                  (kReadyReadable | kReadyWritable);
    }
    e->readyMask = remaining;
    PAL::DListEntry::unlink(&e->link);
    PAL::DList::insertTail(e->readyMask ? &m->ready : &m->idle, &e->link);
  }
  return !m->ready.empty();
}

// --- requests -------------------------------------------------------------------------------------

// Performs one queued request; false when there was none.
bool processRequest(ReadySocketManager* m) {
  uint8_t byte;
  const bool gotByte = ::recv(m->wakeRead, &byte, 1, 0) == 1;
  ReadyRequest* request = nullptr;
  {
    RtLockGuard guard(m->lock);
    if (gotByte) m->wakePending = 0;
    if (!m->requests.empty()) {
      PAL::DListEntry* link = PAL::DList::removeHead(&m->requests);
      link->next = link->prev = nullptr;
      request = containerOf<ReadyRequest, &ReadyRequest::link>(link);
    }
  }
  if (!request) return false;
  switch (request->kind) {
    case kReadyRequestStop:
      m->exit = true;
      break;
    case kReadyRequestRegister: {
      auto* r = static_cast<RegisterRequest*>(request);
      MonitorEntry* handle = nullptr;
      r->result = registerOnThread(m, r->descriptor, r->callback, r->interest, r->callbackContext, &handle);
      if (succeeded(r->result)) *r->handle = handle;
      rtAutoEventSignal(&r->done);  // the record may be gone after this
      break;
    }
    case kReadyRequestArm: {
      MonitorEntry* e = request->entry;
      addToReadyMask(m, e, request->mask & e->interest & (kReadyReadable | kReadyWritable));
      m->runReadyNow = true;
      request->function(request, request->context);
      break;
    }
    case kReadyRequestUnregister:
      unregisterOnThread(m, request->entry);
      break;
    case kReadyRequestRun:
      request->function(request, request->context);
      break;
    default:
      break;
  }
  return true;
}

void loop(ReadySocketManager* m) {
  bool pollNext = true;
  bool checkRequests = true;
  bool readyDirty = false;
  while (!m->exit) {
    uint32_t bits = 0;
    int32_t descriptor = -1;
    MonitorEntry* e = nullptr;
    if (m->monitor->waitForEvent(pollNext, &bits, &descriptor, &e)) {
      if (!e) {
        if (bits == kReadyReadable) checkRequests = true;
      } else {
        const uint32_t wanted = bits & e->interest & (kReadyReadable | kReadyWritable | kReadyReset);
        if (wanted) {
          addToReadyMask(m, e, wanted);
          readyDirty = true;
        }
      }
    }
    if (checkRequests) checkRequests = processRequest(m);
    if (readyDirty || m->runReadyNow) {
      m->runReadyNow = false;
      const bool remain = runReadyList(m);
      pollNext = checkRequests || remain;
      readyDirty = remain;
    } else {
      pollNext = checkRequests;
      readyDirty = false;
    }
  }
}

uint32_t threadEntry(PalThread* thread) {
  void* argument = nullptr;
  palThreadGetArgument(thread, &argument);
  auto* m = static_cast<ReadySocketManager*>(argument);
  t_currentManager = m;
  loop(m);
  t_currentManager = nullptr;
  return 0;
}

Status createWakePipe(int32_t* writeEnd, int32_t* readEnd) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return silSockErrnoToResult(errno);
  const int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return silSockErrnoToResult(error);
  }
  *writeEnd = fds[0];
  *readEnd = fds[1];
  return kStatusSuccess;
}

void freeEntries(PAL::DList* list) {
  while (!list->empty()) {
    MonitorEntry* e = entryOf(PAL::DList::removeHead(list));
    heapDelete(e);
  }
}

}  // namespace

// --- monitor ------------------------------------------------------------------------------------------

CEpollSocketMonitor* CEpollSocketMonitor::create(Status* status) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    *status = silSockErrnoToResult(errno);
    return nullptr;
  }
  auto* monitor = new (std::nothrow) CEpollSocketMonitor();
  if (!monitor) {
    ::close(fd);
    *status = kStatusSilUnusable;
    return nullptr;
  }
  monitor->epoll_ = fd;
  *status = kStatusSuccess;
  return monitor;
}

CEpollSocketMonitor::~CEpollSocketMonitor() {
  if (epoll_ >= 0) ::close(epoll_);
}

Status CEpollSocketMonitor::watchWakeDescriptor(int32_t descriptor) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &ev) != 0) return silSockErrnoToResult(errno);
  wake_ = descriptor;
  return kStatusSuccess;
}

Status CEpollSocketMonitor::addDescriptor(int32_t descriptor, MonitorEntry* entry) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET | ((entry->interest & kReadyWritableOnDemand) ? 0u : uint32_t{EPOLLOUT});
  ev.data.ptr = entry;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &ev) != 0) return silSockErrnoToResult(errno);
  return kStatusSuccess;
}

Status CEpollSocketMonitor::watchWritable(int32_t descriptor, MonitorEntry* entry, bool watch) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET | (watch ? uint32_t{EPOLLOUT} : 0u);
  ev.data.ptr = entry;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, descriptor, &ev) != 0) return silSockErrnoToResult(errno);
  return kStatusSuccess;
}

Status CEpollSocketMonitor::removeDescriptor(int32_t descriptor, MonitorEntry*) {
  if (::epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, nullptr) != 0) return silSockErrnoToResult(errno);
  return kStatusSuccess;
}

bool CEpollSocketMonitor::waitForEvent(bool poll, uint32_t* bits, int32_t* descriptor, MonitorEntry** entry) {
  *bits = 0;
  *descriptor = -1;
  *entry = nullptr;
  epoll_event ev{};
  if (::epoll_wait(epoll_, &ev, 1, poll ? 0 : -1) != 1) return false;
  auto* e = static_cast<MonitorEntry*>(ev.data.ptr);
  if (!e) {
    *descriptor = wake_;
    *bits = (ev.events & EPOLLIN) ? kReadyReadable : 0;
    return true;
  }
  uint32_t b = 0;
  if (ev.events & EPOLLIN) b |= kReadyReadable;
  if (ev.events & EPOLLOUT) b |= kReadyWritable;
  // An error makes both directions ready, so the owner's next call meets it.
  if (ev.events & EPOLLERR) b |= kReadyReadable | kReadyWritable;
  if ((ev.events & (EPOLLERR | EPOLLHUP)) && (e->interest & kReadyReset)) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(e->descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
      e->socketError = error;
      if (error == ECONNRESET || error == ETIMEDOUT) b |= kReadyReset;
    }
  }
  *descriptor = e->descriptor;
  *entry = e;
  *bits = b;
  return true;
}

// --- manager ------------------------------------------------------------------------------------------

ReadySocketManager* silReadyManagerCreate() {
  Status s = kStatusSuccess;
  CEpollSocketMonitor* monitor = CEpollSocketMonitor::create(&s);
  if (!monitor) return nullptr;
  ReadySocketManager* m = heapNew<ReadySocketManager>(utilityHeap(), 0);
  if (!m) {
    delete monitor;
    return nullptr;
  }
  m->monitor = monitor;
  palLockInit(&m->lock);
  if (failed(createWakePipe(&m->wakeWrite, &m->wakeRead)) || failed(monitor->watchWakeDescriptor(m->wakeRead)) ||
      failed(palThreadCreate(&m->thread, threadEntry, m, "rdy socket mgr"))) {
    if (m->wakeWrite >= 0) ::close(m->wakeWrite);
    if (m->wakeRead >= 0) ::close(m->wakeRead);
    delete monitor;
    heapDelete(m);
    return nullptr;
  }
  return m;
}

void silReadyManagerDestroy(ReadySocketManager* m) {
  if (!m) return;
  if (m->thread) {
    ReadyRequest stop;
    stop.kind = kReadyRequestStop;
    silReadyManagerPost(m, &stop);
    palThreadJoin(m->thread);
    palThreadClose(m->thread);
    m->thread = nullptr;
  }
  ::close(m->wakeWrite);
  ::close(m->wakeRead);
  freeEntries(&m->ready);
  freeEntries(&m->idle);
  delete m->monitor;
  heapDelete(m);
}

void silReadyManagerPost(ReadySocketManager* m, ReadyRequest* request) {
  bool wake = false;
  {
    RtLockGuard guard(m->lock);
    PAL::DList::insertTail(&m->requests, &request->link);
    wake = m->wakePending == 0;
    m->wakePending = 1;
  }
  if (wake) {
    const uint8_t byte = 0;
    while (::send(m->wakeWrite, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
}

Status silReadyManagerRegister(ReadySocketManager* m, MonitorEntry** handle, int32_t descriptor,
                               ReadinessCallback callback, uint32_t interest, void* context) {
  if (!handle) return kStatusSilInvalidArg;
  *handle = nullptr;
  if (!m || descriptor == -1 || !callback) return kStatusSilInvalidArg;
  interest |= kReadyReleased;
  if (t_currentManager == m) {
    // On the thread itself: waiting for it would never end.
    return registerOnThread(m, descriptor, callback, interest, context, handle);
  }
  RegisterRequest request;
  request.kind = kReadyRequestRegister;
  request.descriptor = descriptor;
  request.callback = callback;
  request.interest = interest;
  request.callbackContext = context;
  request.result = kStatusSilFailure;
  request.handle = handle;
  const Status e = rtAutoEventInit(&request.done);
  if (failed(e)) return silSockResultFromRuntime(e);
  silReadyManagerPost(m, &request);
  rtAutoEventWait(&request.done, nullptr);
  rtEventDestroy(&request.done);
  return request.result;
}

Status silReadyManagerArm(ReadySocketManager* m, MonitorEntry* entry, uint32_t mask, ReadyRequestFunction done,
                          void* doneContext, ReadyRequest* request) {
  if (!m || !entry || mask < 1 || mask > 3 || !done || !request) return kStatusSilInvalidArg;
  request->kind = kReadyRequestArm;
  request->entry = entry;
  request->mask = mask;
  request->function = done;
  request->context = doneContext;
  silReadyManagerPost(m, request);
  return kStatusSilPending;
}

Status silReadyManagerUnregister(ReadySocketManager* m, MonitorEntry* entry, ReadyRequest* request) {
  if (!m || !entry || !request) return kStatusSilInvalidArg;
  request->kind = kReadyRequestUnregister;
  request->entry = entry;
  silReadyManagerPost(m, request);
  return kStatusSilPending;
}

Status silReadyManagerRunOnThread(ReadySocketManager* m, MonitorEntry* entry, ReadyRequestFunction function,
                                  void* context, ReadyRequest* request) {
  if (!m || !entry || !function || !request) return kStatusSilInvalidArg;
  request->kind = kReadyRequestRun;
  request->entry = entry;
  request->function = function;
  request->context = context;
  silReadyManagerPost(m, request);
  return kStatusSilPending;
}

Status silReadyManagerWatchWritable(ReadySocketManager* manager, int32_t descriptor, MonitorEntry* entry,
                                    bool watch) {
  if (!manager || !entry || descriptor < 0) return kStatusSilInvalidArg;
  return manager->monitor->watchWritable(descriptor, entry, watch);
}

bool silReadyManagerOnThread(const ReadySocketManager* m) { return m && t_currentManager == m; }

}  // namespace SILSock
