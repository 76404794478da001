#include "testing/gateway/auth/gateway_user_method.h"

#include "testing/gateway/auth/gateway_keyx.h"
#include "testing/gateway/auth/gateway_ntlm_conversation.h"

namespace krv::gateway {

GwAuthMessage gwUserRefusedMessage() {
  GwAuthMessage m;
  m.attributes.push_back(gwStatusAttr(0, 1326));
  return m;
}

Bytes gwSignedMethodHeader(bool compound, const Bytes& serverToClient, uint32_t sequence, const Bytes& plainHeader) {
  const std::optional<GwSecurityHeader> plain = gwAuthDecodeHeader(plainHeader);
  if (!plain) return {};
  GwSecurityHeader header;
  header.flag = 1;
  header.message = plain->message;
  header.signature = compound ? gwCompoundMac("SHA384", serverToClient, sequence, header.message)
                              : gwLegacySignature(serverToClient, sequence, header.message);
  if (header.signature.empty()) return {};
  return gwAuthEncodeHeader(header);
}

}  // namespace krv::gateway
