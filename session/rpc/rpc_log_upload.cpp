#include <cstring>
#include <mutex>
#include <vector>

#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/rpc_messages.h"
#include "session/rpc/session_core_services_impl.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "base/tlv/tlv_attribute.h"

namespace {

constexpr uint16_t kUploadRequestId = 1;
constexpr uint16_t kUploadStatus = 2;
constexpr uint16_t kUploadStage = 3;
constexpr uint16_t kUploadText = 4;

// The serialised reply, on the fast heap until the engine thread sends it.
struct LogUploadReply {
  uint32_t length;
  uint8_t bytes[1];
};

void sendLogUploadReplyOnEngine(uint64_t replyWord, uint64_t, uint32_t) {
  auto* reply = reinterpret_cast<LogUploadReply*>(replyWord);
  rpcSendLogUploadReplyNow(reply->bytes, reply->length);
  heapFree(reply);
}

std::mutex& logRequestHooksLock() {
  static std::mutex m;
  return m;
}
LogUploadRequestHooks& logRequestHooks() {
  static LogUploadRequestHooks h;
  return h;
}

Status logUploadRequestMessage(ClientDevice* device, RpcHandlerContext* context) {
  if (!context || context->length < kRpcHeaderSize) return kStatusFail;
  return sessionOnLogUploadRequest(device, context->message + kRpcHeaderSize, context->length - kRpcHeaderSize);
}

}  // namespace

void setLogUploadRequestHooks(LogUploadRequestHooks hooks) {
  std::lock_guard<std::mutex> g(logRequestHooksLock());
  logRequestHooks() = std::move(hooks);
}

Status sessionOnLogUploadRequest(ClientDevice*, const uint8_t* payload, uint32_t length) {
  LogUploadRequestHooks h;
  {
    std::lock_guard<std::mutex> g(logRequestHooksLock());
    h = logRequestHooks();
  }
  if (!h.isLogUploadInProgress || !h.storeLogUploadRequest || !h.setLogUploadInProgress) return kStatusSuccess;
  if (h.isLogUploadInProgress()) return kStatusSuccess;  // one request at a time
  if (!h.storeLogUploadRequest(payload, length)) return kStatusSuccess;
  h.setLogUploadInProgress(true);
  if (h.requestApplicationLogs && h.requestApplicationLogs()) return kStatusSuccess;
  if (h.createDiagnosticArchive) h.createDiagnosticArchive();
  return kStatusSuccess;
}

void sessionRegisterLogUploadHandler() {
  rpcSetClientHandler(kRpcMsgLogUploadRequest, RpcMessageHandlerEntry{logUploadRequestMessage, nullptr});
}

Status rpcBuildLogUploadStatus(const uint8_t* request, uint32_t requestLength, uint32_t status, uint32_t stage,
                               const char* text, std::vector<uint8_t>* out) {
  if (!out) return kStatusInvalidArg;
  const TlvBuffer stored(request, request ? requestLength : 0, false);
  const TlvAttribute id = tlvFindAttribute(stored, kUploadRequestId);
  if (id.isEmpty() || id.size() != sizeof(uint32_t)) return kStatusNotFound;
  TlvAttributeList list;
  list.addBytes(static_cast<uint16_t>(id.getUInt32()), 0, nullptr, false);
  list.addUInt32(kUploadStatus, status);
  if (stage != 0) list.addUInt32(kUploadStage, stage);
  if (text) list.addString(kUploadText, text);
  const TlvBuffer serialized = list.serialize();
  if (serialized.empty()) return kStatusNoMemory;
  out->assign(serialized.data(), serialized.data() + serialized.size());
  return kStatusSuccess;
}

Status rpcSendLogUploadReplyNow(const uint8_t* bytes, uint32_t length) {
  SessionCoreServicesImpl& services = sessionCoreServicesImpl();
  uint8_t* payload = nullptr;
  RequestBlock* message = services.rpcAllocMessage(nullptr, &payload, length, 0, 0, kRpcMsgLogUploadStatus, 0,
                                                   services.rpcNextSequence(), 0);
  if (!message) return kStatusFail;
  if (length) std::memcpy(payload, bytes, length);
  if (services.rpcSendMessage(message, 0) != 0) {
    pktFreeChain(message);
    return kStatusFail;
  }
  return kStatusSuccess;
}

Status rpcSendLogUploadStatus(const uint8_t* request, uint32_t requestLength, uint32_t status, uint32_t stage,
                              const char* text) {
  std::vector<uint8_t> serialized;
  const Status built = rpcBuildLogUploadStatus(request, requestLength, status, stage, text, &serialized);
  if (failed(built)) return built;
  auto* reply = static_cast<LogUploadReply*>(heapAlloc(fastHeap(), sizeof(LogUploadReply) + serialized.size(), 0));
  if (!reply) return kStatusNoMemory;
  reply->length = static_cast<uint32_t>(serialized.size());
  std::memcpy(reply->bytes, serialized.data(), serialized.size());
  if (rpcPostCall(sendLogUploadReplyOnEngine, reinterpret_cast<uint64_t>(reply), 0, 0) != kStatusSuccess) {
    heapFree(reply);
    return kStatusFail;
  }
  return kStatusSuccess;
}
