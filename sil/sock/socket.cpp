#include "sil/sock/socket.h"

#include <cerrno>

#include "sil/sock/completion_context_impl.h"
#include "sil/sock/layer_state.h"
#include "sil/sock/provider_impl.h"

namespace SILSock {

// --- pending-operation records ----------------------------------------------------------------

COpContext::COpContext(CSocket* socket) {
  if (socket && succeeded(socket->addRef())) socket_ = socket;
}

COpContext::~COpContext() {
  if (socket_) socket_->release();
}

// --- maps ------------------------------------------------------------------------------------------

Status silSockErrnoToResult(int error) {
  switch (error) {
    case 0:
      return kStatusSuccess;
    case EINVAL:
      return kStatusSilInvalidArg;
    case ENOMEM:
    case EMFILE:
    case ENOBUFS:
      return kStatusSilUnusable;
    case ETIMEDOUT:
      return kStatusSilTimeout;
    case ECANCELED:
      return kStatusSilCancelled;
    case EADDRNOTAVAIL:
      return kStatusSilBadAddress;
    case EADDRINUSE:
      return kStatusSilAddressInUse;
    case EMSGSIZE:
      return kStatusSilMessageTooLong;
    case ENODEV:
      return kStatusSilNoDevice;
    case ENETUNREACH:
      return kStatusSilNetUnreachable;
    case EHOSTUNREACH:
      return kStatusSilHostUnreachable;
    case ENOTCONN:
      return kStatusSilNotConnected;
    case ECONNREFUSED:
      return kStatusSilConnectionRefused;
    case EPIPE:
    case ECONNRESET:
      return kStatusSilConnectionReset;
    case EPERM:
    case EACCES:
      return kStatusSilAccessDenied;
    case EHOSTDOWN:
      return kStatusSilHostDown;
    case EPROTOTYPE:
    case ENOPROTOOPT:
    case EPROTONOSUPPORT:
      return kStatusSilProtocolNotSupported;
    case ENOENT:
      return kStatusSilNoEntry;
    case ESRCH:
      return kStatusSilNoProcess;
    default:
      return kStatusSilFailure;
  }
}

Status silSockConnectErrnoToResult(int error) {
  switch (error) {
    case 0:
      return kStatusSuccess;
    case EINTR:
      return kStatusSilInterrupted;
    case EBUSY:
    case ETIMEDOUT:
      return kStatusSilTimeout;
    case ENODEV:
      return kStatusSilNoDevice;
    case EINVAL:
      return kStatusSilInvalidArg;
    case EMSGSIZE:
      return kStatusSilMessageTooLong;
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return kStatusSilAddressInUse;
    case ENETDOWN:
      return kStatusSilHostDown;
    case ENETUNREACH:
      return kStatusSilNetUnreachable;
    case ECONNRESET:
      return kStatusSilConnectionReset;
    case ENOBUFS:
      return kStatusSilUnusable;
    case ENOTCONN:
      return kStatusSilNotConnected;
    case ECONNREFUSED:
      return kStatusSilConnectionRefused;
    case EHOSTUNREACH:
      return kStatusSilHostUnreachable;
    default:
      return kStatusSilFailure;
  }
}

Status silSockResultFromRuntime(Status runtimeStatus) {
  switch (runtimeStatus) {
    case kStatusSuccess:
      return kStatusSuccess;
    case kStatusBufferTooSmall:
      return kStatusSilBufferTooSmall;
    case kStatusInvalidArg:
      return kStatusSilInvalidArg;
    case kStatusNoMemory:
      return kStatusSilUnusable;
    case kStatusCancelled:
      return kStatusSilCancelled;
    case kStatusTimeout:
      return kStatusSilTimeout;
    default:
      return kStatusSilFailure;
  }
}

Status silSockResultToRuntime(Status result) {
  switch (result) {
    case kStatusSuccess:
      return kStatusSuccess;
    case kStatusSilCancelled:
      return kStatusCancelled;
    case kStatusSilBufferTooSmall:
      return kStatusBufferTooSmall;
    case kStatusSilInvalidArg:
      return kStatusInvalidArg;
    case kStatusSilUnusable:
      return kStatusNoMemory;
    case kStatusSilTimeout:
      return kStatusTimeout;
    default:
      return kStatusFail;
  }
}

// --- entry points ------------------------------------------------------------------------------------

namespace {

// What an entry point does with a null or wrong-kind object.
Status refuse(CCompletionContext* context) {
  if (context) context->complete(kStatusSilInvalidArg, 0);
  return kStatusSilInvalidArg;
}

CBindingSocket* asBinding(CSocket* socket) {
  if (CDatagramSocket* d = asDatagramSocket(socket)) return d;
  if (CConnectionSocket* c = asConnectionSocket(socket)) return c;
  return nullptr;
}

}  // namespace

Status getDefaultProvider(CProvider** out) {
  if (!out) return kStatusSilInvalidArg;
  *out = nullptr;
  return referenceDefaultProvider(out);
}

Status getDefaultCompletionContextFactory(CCompletionContextFactory** out) {
  if (!out) return kStatusSilInvalidArg;
  *out = nullptr;
  return referenceDefaultFactory(out);
}

Status createProvider(uint32_t version, CProvider** out) {
  if (!out) return kStatusSilInvalidArg;
  *out = nullptr;
  if (version != 1) return kStatusSilInvalidArg;
  CUnixProvider* provider = nullptr;
  const Status s = CUnixProvider::create(&provider);
  if (succeeded(s)) *out = provider;
  return s;
}

Status shutdownProvider(CProvider* provider, CCompletionContext* context) {
  return provider ? provider->shutdown(context) : kStatusSilInvalidArg;
}

Status isProviderShutDown(CProvider* provider, uint32_t* out) {
  if (!out) return kStatusSilInvalidArg;
  *out = 0;
  if (!provider) return kStatusSilInvalidArg;
  uint8_t answer = 0;
  const Status s = provider->isShutDown(&answer);
  *out = answer;
  return s;
}

Status socket(CProvider* provider, int32_t family, int32_t type, int32_t protocol, uint64_t callerContext,
              CSocket** out) {
  if (out) *out = nullptr;
  if (!provider) return kStatusSilInvalidArg;
  return provider->socket(family, type, protocol, callerContext, out, 0);
}

Status createSGBuffer(CProvider* provider, void* base, uint64_t length, CSGBuffer** out) {
  if (out) *out = nullptr;
  if (!provider) return kStatusSilInvalidArg;
  return provider->createSGBuffer(base, length, out);
}

Status providerIoctl(CProvider* provider, uint32_t code, const void* input, uint32_t inputLength, void* output,
                     uint32_t outputLength, uint32_t* returnedLength) {
  if (!provider) return kStatusSilInvalidArg;
  return provider->ioctl(code, input, inputLength, output, outputLength, returnedLength);
}

Status close(CSocket* socket, CCompletionContext* context) {
  return socket ? socket->close(context) : refuse(context);
}

Status getSockOpt(CSocket* socket, int32_t level, int32_t option, void* value, uint32_t length,
                  uint32_t* returnedLength, CCompletionContext* context) {
  if (returnedLength) *returnedLength = 0;
  return socket ? socket->getSockOpt(level, option, value, length, returnedLength, context) : refuse(context);
}

Status setSockOpt(CSocket* socket, int32_t level, int32_t option, const void* value, uint32_t length,
                  CCompletionContext* context) {
  return socket ? socket->setSockOpt(level, option, value, length, context) : refuse(context);
}

Status socketIoctl(CSocket* socket, uint32_t code, const void* input, uint32_t inputLength, void* output,
                   uint32_t outputLength, uint32_t* returnedLength, CCompletionContext* context) {
  if (returnedLength) *returnedLength = 0;
  return socket ? socket->socketIoctl(code, input, inputLength, output, outputLength, returnedLength, context)
                : refuse(context);
}

Status getSocketContext(CSocket* socket, uint64_t* out) {
  if (!out) return kStatusSilInvalidArg;
  if (!socket) {
    *out = 0;
    return kStatusSilInvalidArg;
  }
  *out = socket->getContext();
  return kStatusSuccess;
}

Status setSocketContext(CSocket* socket, uint64_t value) {
  return socket ? socket->setContext(value) : kStatusSilInvalidArg;
}

Status bind(CSocket* socket, const SilSockAddress* address, CCompletionContext* context) {
  CBindingSocket* s = asBinding(socket);
  return s ? s->bind(address, context) : refuse(context);
}

Status getLocalAddress(CSocket* socket, void* buffer, uint32_t length, CCompletionContext* context) {
  CBindingSocket* s = asBinding(socket);
  return s ? s->getLocalAddress(buffer, length, context) : refuse(context);
}

Status connect(CSocket* socket, const SilSockAddress* address, void* reserved, CCompletionContext* context) {
  if (CConnectionSocket* c = asConnectionSocket(socket)) return c->connect(address, reserved, context);
  if (CDatagramSocket* d = asDatagramSocket(socket)) return d->connect(address, reserved, context);
  return refuse(context);
}

Status getRemoteAddress(CSocket* socket, void* buffer, uint32_t length, CCompletionContext* context) {
  if (CConnectionSocket* c = asConnectionSocket(socket)) return c->getRemoteAddress(buffer, length, context);
  if (CDatagramSocket* d = asDatagramSocket(socket)) return d->getRemoteAddress(buffer, length, context);
  return refuse(context);
}

Status send(CSocket* socket, CSGBuffer* buffer, void* reserved, CCompletionContext* context) {
  if (CConnectionSocket* c = asConnectionSocket(socket)) return c->send(buffer, reserved, context);
  if (CDatagramSocket* d = asDatagramSocket(socket)) return d->send(buffer, reserved, context);
  return refuse(context);
}

Status sendTo(CSocket* socket, CSGBuffer* buffer, void* reserved, const SilSockAddress* address,
              uint32_t controlLength, const void* control, CCompletionContext* context) {
  CDatagramSocket* d = asDatagramSocket(socket);
  return d ? d->sendTo(buffer, reserved, address, controlLength, control, context) : refuse(context);
}

Status registerDatagramEventCallbacks(CSocket* socket, DatagramReceiveCallback callback) {
  CDatagramSocket* d = asDatagramSocket(socket);
  return d ? d->registerEventCallbacks(callback) : kStatusSilInvalidArg;
}

Status deregisterEventCallback(CSocket* socket, uint32_t events, CCompletionContext* context) {
  if (CConnectionSocket* c = asConnectionSocket(socket)) return c->deregisterEventCallback(events, context);
  if (CDatagramSocket* d = asDatagramSocket(socket)) return d->deregisterEventCallback(events, context);
  return refuse(context);
}

Status disconnect(CSocket* socket, void* reserved, uint32_t kind, CCompletionContext* context) {
  CConnectionSocket* c = asConnectionSocket(socket);
  return c ? c->disconnect(reserved, kind, context) : refuse(context);
}

Status receive(CSocket* socket, CSGBuffer* buffer, void* reserved, CCompletionContext* context, uint64_t* bytes) {
  CConnectionSocket* c = asConnectionSocket(socket);
  return c ? c->receive(buffer, reserved, context, bytes) : refuse(context);
}

Status registerConnectionEventCallbacks(CSocket* socket, ConnectionReceiveCallback receive,
                                        DisconnectCallback disconnect, void* reserved) {
  CConnectionSocket* c = asConnectionSocket(socket);
  return c ? c->registerEventCallbacks(receive, disconnect, reserved) : kStatusSilInvalidArg;
}

CDatagramSocket* asDatagramSocket(CSocket* socket) {
  return socket && socket->isDatagramSocket() ? static_cast<CDatagramSocket*>(socket) : nullptr;
}

CConnectionSocket* asConnectionSocket(CSocket* socket) {
  return socket && socket->isConnectionSocket() ? static_cast<CConnectionSocket*>(socket) : nullptr;
}

Status sgBufferAdd(CSGBuffer* buffer, void* base, uint64_t length) {
  return buffer ? buffer->add(base, length) : kStatusSilInvalidArg;
}

Status sgBufferCopy(CSGBuffer* buffer, void* destination, uint64_t* length) {
  if (!buffer) {
    if (length) *length = 0;
    return kStatusSilInvalidArg;
  }
  return buffer->copy(destination, length);
}

Status sgBufferGetLength(CSGBuffer* buffer, uint64_t* out) {
  if (out) *out = 0;
  return buffer ? buffer->getLength(out) : kStatusSilInvalidArg;
}

Status addRef(CProvider* provider) { return provider ? provider->addRef() : kStatusSilInvalidArg; }
Status addRef(CCompletionContextFactory* factory) { return factory ? factory->addRef() : kStatusSilInvalidArg; }
Status addRef(CSocket* socket) { return socket ? socket->addRef() : kStatusSilInvalidArg; }

Status release(CProvider* provider) {
  if (!provider) return kStatusSilInvalidArg;
  provider->release();
  return kStatusSuccess;
}

Status release(CCompletionContextFactory* factory) {
  if (!factory) return kStatusSilInvalidArg;
  factory->release();
  return kStatusSuccess;
}

Status release(CSocket* socket) {
  if (!socket) return kStatusSilInvalidArg;
  socket->release();
  return kStatusSuccess;
}

Status release(CCompletionContext* context) {
  if (!context) return kStatusSilInvalidArg;
  delete context;
  return kStatusSuccess;
}

Status release(CSGBuffer* buffer) {
  if (!buffer) return kStatusSilInvalidArg;
  delete buffer;
  return kStatusSuccess;
}

CCompletionContext* createCallbackContext(CCompletionContextFactory* factory, CompletionCallback callback,
                                          void* userContext) {
  return factory ? factory->createCallbackContext(callback, userContext) : nullptr;
}

CCompletionContext* createEventContext(CCompletionContextFactory* factory) {
  return factory ? factory->createEventContext() : nullptr;
}

Status getCompletionStatus(CCompletionContext* context, Status* out) {
  if (!context) {
    if (out) *out = kStatusSilInvalidArg;
    return kStatusSilInvalidArg;
  }
  return context->getStatus(out);
}

Status getCompletionBytes(CCompletionContext* context, uint64_t* out) {
  if (out) *out = 0;
  return context ? context->getBytes(out) : kStatusSilInvalidArg;
}

Status resetCompletionContext(CCompletionContext* context) {
  if (!context) return kStatusSilInvalidArg;
  context->reset();
  return kStatusSuccess;
}

Status signalCompletion(CCompletionContext* context, Status status, uint64_t bytes) {
  if (!context) return kStatusSilInvalidArg;
  context->complete(status, bytes);
  return kStatusSuccess;
}

Status validateCompletionContext(CCompletionContext* context) {
  if (!context) return kStatusSilInvalidArg;
  context->validate();
  return kStatusSuccess;
}

Status setCompletionCallback(CCompletionContext* context, CompletionCallback callback, void* userContext) {
  CCallbackCompletionContext* c = asCallbackContext(context);
  if (!c) return kStatusSilInvalidArg;
  c->setCallback(callback, userContext);
  return kStatusSuccess;
}

Status waitForCompletion(CCompletionContext* context, const uint64_t* timeoutMs) {
  CEventCompletionContext* e = asEventContext(context);
  return e ? e->wait(timeoutMs) : kStatusSilInvalidArg;
}

CCallbackCompletionContext* asCallbackContext(CCompletionContext* context) {
  return context && context->isCallbackContext() ? static_cast<CCallbackCompletionContext*>(context) : nullptr;
}

CEventCompletionContext* asEventContext(CCompletionContext* context) {
  return context && context->isEventContext() ? static_cast<CEventCompletionContext*>(context) : nullptr;
}

}  // namespace SILSock
