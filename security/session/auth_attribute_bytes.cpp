#include "security/session/auth_attribute_bytes.h"

const uint8_t* authAttributeFind(AuthAttributeBytes area, uint16_t type, uint32_t* totalLength) {
  if (totalLength) *totalLength = 0;
  if (!area.data) return nullptr;
  uint32_t at = 0;
  for (uint32_t count = 0; at < area.length; ++count) {
    const uint32_t left = area.length - at;
    if (left < kAuthAttributeHeadLength || count == kAuthMaxAttributes) return nullptr;
    const uint8_t* attribute = area.data + at;
    const uint16_t attributeType = authLoadLe16(attribute);
    if (attributeType == 0) return nullptr;  // the end of the list
    const uint32_t length = authLoadLe16(attribute + 2);
    if (length < kAuthAttributeHeadLength || length > left) return nullptr;
    if (attributeType == type) {
      if (totalLength) *totalLength = length;
      return attribute;
    }
    at += length;
  }
  return nullptr;
}
