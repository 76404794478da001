#ifndef KRV_TESTING_ONLY
#error "the test gateway is test code: only testing/ and tests/ build it"
#endif

#include "testing/gateway/gateway_responders.h"

namespace krv::gateway {
namespace {
constexpr size_t kResponderTrailerLength = kGatewayMarkerTrailerLength;
}

Status PassThroughBindingResponder::openFrame(GatewaySession& session, const uint8_t* bindingMessage,
                                              size_t bindingLength, uint8_t* payload, size_t* length) {
  uint8_t marker = 0;
  return openMarkedFrame(session, GatewayFrameFacts{}, bindingMessage, bindingLength, payload, length, &marker);
}

Status PassThroughBindingResponder::sealFrame(GatewaySession& session, std::vector<uint8_t>* payload) {
  return sealMarkedFrame(session, payload, 0);
}

Status PassThroughBindingResponder::openMarkedFrame(GatewaySession&, const GatewayFrameFacts&, const uint8_t*, size_t,
                                                    uint8_t* payload, size_t* length, uint8_t* marker) {
  *marker = 0;
  if (!markerTrailer_ || *length == 0) return kStatusSuccess;  // an empty frame carries no trailer
  if (*length < kResponderTrailerLength) return kStatusSecBadRecord;
  const uint8_t* trailer = payload + *length - kResponderTrailerLength;
  if (trailer[1] || trailer[2] || trailer[3]) return kStatusSecBadRecord;
  *marker = trailer[0];
  *length -= kResponderTrailerLength;
  return kStatusSuccess;
}

Status PassThroughBindingResponder::sealMarkedFrame(GatewaySession&, std::vector<uint8_t>* payload, uint8_t marker) {
  if (!markerTrailer_) return marker ? kStatusFail : kStatusSuccess;
  payload->push_back(marker);
  payload->insert(payload->end(), kResponderTrailerLength - 1, 0);
  return kStatusSuccess;
}

void RecordingRpcResponder::onRpcData(GatewaySession& session, const uint8_t* payload, size_t length) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++count_;
    if (record_) records_.push_back({session.clientId(), std::vector<uint8_t>(payload, payload + length)});
  }
  if (echo_) session.sendData(payload, length);
}

std::vector<RecordingRpcResponder::Record> RecordingRpcResponder::records() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}

uint64_t RecordingRpcResponder::count() const {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

}  // namespace krv::gateway
