// DNS answers come from name servers. Splitting one into records either
// fails cleanly or gives records whose data names are whole wire names.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sil/dnssd/dns_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> message(data, data + size);
  std::vector<krv::platform::DnsRecordReply> replies;
  if (failed(krv::platform::dnsAnswerReplies(message, replies))) {
    if (!replies.empty()) std::abort();
    return 0;
  }
  for (const auto& r : replies) {
    if (r.fullName.empty() || r.fullName.back() != '.') std::abort();
    if (r.rrtype == 5 && (r.rdata.empty() || r.rdata.back() != 0)) std::abort();
  }
  return 0;
}
