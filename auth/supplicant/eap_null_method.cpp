#include "auth/supplicant/eap_null_method.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "auth/supplicant/eap_peer_events.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"

using namespace krv::eap;
using krv::ConfigScope;
using krv::configGetBool;
using krv::configGetWideString;

namespace {

constexpr char16_t kDefaultTypes[] = u"25,13";
constexpr uint32_t kSettingEapDisallowedTypes = 939;

const EapMethodDescriptor* const kEmptyList[] = {nullptr};
const EapMethodDescriptor* const* gShippedList = kEmptyList;
const EapMethodDescriptor* const* gMethodList = nullptr;

struct NullMethodRecord {
  uint32_t handle = 0;
  std::string identity;
  uint32_t kind = 0;
  std::vector<EapMethodId> desired;
};

uint32_t nullBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void nullPutBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void nullPutBe24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
void nullPutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  nullPutBe24(p + 1, v);
}

// Reads a text value into at most 300 units; false on any failure.
bool nullReadText(const char* name, std::u16string& out) {
  char16_t buffer[kEapTypeTextUnits] = {};
  uint32_t count = kEapTypeTextUnits;
  if (failed(configGetWideString(buffer, &count, name, nullptr, ConfigScope::Global)) || count == 0) return false;
  out.assign(buffer, count - 1);
  return true;
}

// Posts an answer built here; it goes back to the heap once sent.
Status nullPost(uint32_t handle, std::vector<uint8_t>&& packet) {
  auto* copy = static_cast<uint8_t*>(std::malloc(packet.size()));
  if (copy == nullptr) return kStatusNoMemory;
  std::memcpy(copy, packet.data(), packet.size());
  return eapMethodSendResponse(handle, copy, nullptr);
}

Status eapOpenMethod(NullMethodRecord& r, const EapMethodDescriptor* method, const EapMethodId& id,
                     const uint8_t* request) {
  void* context = nullptr;
  Status status = method->open(r.handle, id, r.identity.c_str(), r.kind, &context);
  if (failed(status)) return status;
  status = method->process != nullptr ? method->process(context, request) : kStatusEapNoMethod;
  if (succeeded(status)) status = eapAttachMethod(r.handle, static_cast<uint8_t>(id.type), method, context);
  if (failed(status) && method->close != nullptr) method->close(context);
  return status;
}

Status eapFindMethod(NullMethodRecord& r, const uint8_t* request) {
  EapMethodId id;
  if (!eapGetMethodId(request, id)) return kStatusEapDropped;
  if (!eapTypeListContains(r.desired, id)) return kStatusEapNoMethod;
  for (const EapMethodDescriptor* const* m = eapMethodList(); *m != nullptr; ++m) {
    const EapMethodDescriptor* d = *m;
    const bool any = d->type == 0 && d->vendorId == 0 && d->vendorType == 0;
    if (!any && !(EapMethodId{d->type, d->vendorId, d->vendorType} == id)) continue;
    if (d->open == nullptr) continue;
    const Status status = eapOpenMethod(r, d, id, request);
    if (status != kStatusEapNoMethod) return status;
  }
  return kStatusEapNoMethod;
}

Status nullMethodOpen(uint32_t handle, const EapMethodId&, const char* identity, uint32_t kind, void** context) {
  if (context == nullptr) return kStatusInvalidArg;
  *context = nullptr;
  if (identity == nullptr || identity[0] == 0) return kStatusInvalidArg;
  auto* r = new (std::nothrow) NullMethodRecord;
  if (r == nullptr) return kStatusNoMemory;
  r->handle = handle;
  r->kind = kind;
  r->identity = identity;
  r->desired = eapDesiredTypes(kind);
  *context = r;
  return kStatusSuccess;
}

void nullMethodClose(void* context) { delete static_cast<NullMethodRecord*>(context); }

uint32_t nullMethodProgress(void*) { return kEapProgressRunning; }

Status nullMethodProcess(void* context, const uint8_t* request) {
  if (context == nullptr || request == nullptr) return kStatusInvalidArg;
  auto& r = *static_cast<NullMethodRecord*>(context);
  const uint16_t length = eapPacketLength(request);
  if (length < 5) return kStatusEapMalformed;
  const uint8_t type = request[4];
  if (type == kEapTypeNotification) {
    eapMethodShowNotification(r.handle, request);
    return nullPost(r.handle, {kEapCodeResponse, request[1], 0, 5, kEapTypeNotification});
  }
  if (type == kEapTypeIdentity) {
    if (r.identity.size() > 65530) return kStatusFail;
    const size_t total = r.identity.size() + 5;
    std::vector<uint8_t> answer(total);
    answer[0] = kEapCodeResponse;
    answer[1] = request[1];
    nullPutBe16(answer.data() + 2, static_cast<uint32_t>(total));
    answer[4] = kEapTypeIdentity;
    std::memcpy(answer.data() + 5, r.identity.data(), r.identity.size());
    return nullPost(r.handle, std::move(answer));
  }
  if (type == 0 || type == kEapTypeNak) return kStatusEapDropped;
  const Status found = eapFindMethod(r, request);
  if (found != kStatusEapNoMethod) return found;
  std::vector<uint8_t> nak = eapBuildNak(request, r.desired);
  if (nak.size() < 5 || nak[0] != kEapCodeResponse) return kStatusEapMalformed;
  return nullPost(r.handle, std::move(nak));
}

const EapMethodDescriptor kNullMethod = {0,       0,       0,       "NULL Method", nullMethodOpen,
                                         nullMethodClose, nullMethodProcess, nullMethodProgress, nullptr,
                                         nullptr, nullptr, nullptr};

uint32_t recordU32(const uint8_t* p, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, p + at, 4);
  return v;
}

const char16_t* configString(const uint8_t* record, uint32_t index, uint32_t* units) {
  if (units != nullptr) *units = 0;
  if (record == nullptr || recordU32(record, 0) != 1) return nullptr;
  const uint32_t total = recordU32(record, 4);
  uint32_t offsetUnits = 0;
  for (uint32_t i = 0; i < index; ++i) offsetUnits += recordU32(record, 8 + 4 * i);
  const uint32_t count = recordU32(record, 8 + 4 * index);
  if (count == 0 || total < 20 || offsetUnits + static_cast<uint64_t>(count) > (total - 20) / 2) return nullptr;
  if (units != nullptr) *units = count;
  return reinterpret_cast<const char16_t*>(record + 20 + 2 * static_cast<size_t>(offsetUnits));
}

}  // namespace

const EapMethodDescriptor* eapNullMethodDescriptor() { return &kNullMethod; }

void eapSetMethodList(const EapMethodDescriptor* const* list) { gMethodList = list; }
void eapSetShippedMethodList(const EapMethodDescriptor* const* list) {
  gShippedList = list != nullptr ? list : kEmptyList;
}
const EapMethodDescriptor* const* eapMethodList() { return gMethodList != nullptr ? gMethodList : gShippedList; }

// --- EAP type lists --------------------------------------------------------------

bool eapParseTypeSpec(std::u16string_view entry, EapMethodId& out) {
  size_t i = 0;
  auto skipSpaces = [&] {
    while (i < entry.size() && entry[i] == u' ') ++i;
  };
  // Decimal digits up to `stop` or the end; at least one; no overflow.
  auto number = [&](char16_t stop, uint64_t& value) {
    const size_t start = i;
    value = 0;
    while (i < entry.size() && entry[i] != stop) {
      if (entry[i] < u'0' || entry[i] > u'9') return false;
      value = value * 10 + static_cast<uint64_t>(entry[i] - u'0');
      if (value > 0xFFFFFFFFull) return false;
      ++i;
    }
    return i > start;
  };
  uint64_t type = 0;
  skipSpaces();
  if (!number(u'-', type)) return false;
  if (type < 1 || type > 255) return false;
  if (i == entry.size()) {
    out = {static_cast<uint32_t>(type), 0, 0};
    return true;
  }
  ++i;  // the first '-'
  uint64_t vendorId = 0;
  uint64_t vendorType = 0;
  skipSpaces();
  if (!number(u'-', vendorId) || i == entry.size()) return false;
  ++i;
  skipSpaces();
  if (!number(u'\0', vendorType)) return false;
  if (vendorId > 0xFFFFFF) return false;
  out = {static_cast<uint32_t>(type), static_cast<uint32_t>(vendorId), static_cast<uint32_t>(vendorType)};
  return true;
}

std::vector<EapMethodId> eapParseTypeList(std::u16string_view text) {
  std::vector<EapMethodId> list;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(u',', start);
    if (comma == std::u16string_view::npos) comma = text.size();
    EapMethodId id;
    if (eapParseTypeSpec(text.substr(start, comma - start), id)) list.push_back(id);
    start = comma + 1;
  }
  return list;
}

std::vector<EapMethodId> eapTypeListExclude(const std::vector<EapMethodId>& list,
                                            const std::vector<EapMethodId>& excluded) {
  std::vector<EapMethodId> out;
  for (const EapMethodId& id : list)
    if (!eapTypeListContains(excluded, id)) out.push_back(id);
  return out;
}

bool eapTypeListContains(const std::vector<EapMethodId>& list, const EapMethodId& id) {
  for (const EapMethodId& entry : list)
    if (entry == id) return true;
  return false;
}

bool eapGetMethodId(const uint8_t* packet, EapMethodId& out) {
  const uint16_t length = eapPacketLength(packet);
  if (length < 5) return false;
  const uint8_t type = packet[4];
  if (type > 253 && length < 12) return false;
  if (type == kEapTypeExpanded) {
    const uint32_t vendorId = (static_cast<uint32_t>(packet[5]) << 16) | (packet[6] << 8) | packet[7];
    const uint32_t vendorType = nullBe32(packet + 8);
    if (vendorId == 0 && vendorType < 254) {
      out = {vendorType, 0, 0};
    } else {
      out = {type, vendorId, vendorType};
    }
    return true;
  }
  out = {type, 0, 0};
  return true;
}

bool eapGetTypeData(const uint8_t* packet, const uint8_t** data, size_t* length) {
  const uint16_t total = eapPacketLength(packet);
  const size_t head = (total >= 5 && packet[4] >= 254) ? 12 : 5;
  if (total <= head) return false;
  *data = packet + head;
  *length = total - head;
  return true;
}

std::vector<EapMethodId> eapDesiredTypes(uint32_t kind) {
  std::u16string supported;
  if (!nullReadText(kind == 2 ? "SupportedEapTypesDA" : "SupportedEapTypes", supported)) supported = kDefaultTypes;
  std::vector<EapMethodId> desired = eapParseTypeList(supported);
  if (kind == 2) return desired;
  std::u16string excluded;
  char16_t buffer[kEapTypeTextUnits] = {};
  uint32_t count = kEapTypeTextUnits;
  if (succeeded(krv::configGetUserString(kSettingEapDisallowedTypes, buffer, &count)) && count > 0)
    excluded.assign(buffer, count - 1);
  bool allowCert = true;
  if (succeeded(configGetBool(&allowCert, "AllowCertAuth", ConfigScope::Global)) && !allowCert) {
    if (!excluded.empty()) excluded += u",";
    excluded += u"13";
    krv::evt::report(EV_SSI_EAP_METHODS_TRIMMED_DISALLOWED_TYPES, kEvtLevelError, excluded);
  }
  if (excluded.empty()) return desired;
  return eapTypeListExclude(desired, eapParseTypeList(excluded));
}

Status eapGetSupportedTypes(std::u16string& text, uint32_t& byteCount) {
  std::vector<char16_t> buffer(kEapTypeTextUnits);
  uint32_t count = kEapTypeTextUnits;
  Status status = configGetWideString(buffer.data(), &count, "SupportedEapTypes", nullptr, ConfigScope::Global);
  if (failed(status)) {
    uint32_t needed = 0;
    if (succeeded(configGetWideString(nullptr, &needed, "SupportedEapTypes", nullptr, ConfigScope::Global)) &&
        needed > kEapTypeTextUnits) {
      buffer.assign(needed, 0);
      count = needed;
      status = configGetWideString(buffer.data(), &count, "SupportedEapTypes", nullptr, ConfigScope::Global);
      if (failed(status)) return kStatusMoreData;
    }
  }
  if (failed(status) || count == 0) {
    text = kDefaultTypes;
  } else {
    text.assign(buffer.data(), count - 1);
  }
  byteCount = static_cast<uint32_t>((text.size() + 1) * 2);
  return kStatusSuccess;
}

// --- Nak -------------------------------------------------------------------------

Status eapBuildNakPacket(const uint8_t* request, uint8_t* buffer, uint32_t& size,
                         const std::vector<EapMethodId>& desired) {
  const size_t n = desired.size();
  const bool expanded = eapPacketLength(request) >= 5 && request[4] == kEapTypeExpanded;
  const uint64_t needed = expanded ? 12 + 8 * std::max<size_t>(n, 1) : (n >= 2 ? 5 + n : 6);
  if (needed > 0xFFFF) return kStatusTooLong;
  if (buffer == nullptr || size < needed) {
    size = static_cast<uint32_t>(needed);
    return kStatusEapBufferTooSmall;
  }
  std::memset(buffer, 0, needed);
  buffer[0] = kEapCodeResponse;
  buffer[1] = request[1];
  nullPutBe16(buffer + 2, static_cast<uint32_t>(needed));
  if (!expanded) {
    buffer[4] = kEapTypeNak;
    for (size_t i = 0; i < n; ++i)
      buffer[5 + i] = static_cast<uint8_t>(desired[i].vendorId != 0 || desired[i].vendorType != 0 ? 254
                                                                                                  : desired[i].type);
  } else {
    buffer[4] = kEapTypeExpanded;
    nullPutBe24(buffer + 5, 0);
    nullPutBe32(buffer + 8, kEapTypeNak);
    for (size_t i = 0; i < n; ++i) {
      uint8_t* entry = buffer + 12 + 8 * i;
      const bool legacy = desired[i].vendorId == 0 && desired[i].vendorType == 0;
      entry[0] = kEapTypeExpanded;
      nullPutBe24(entry + 1, legacy ? 0 : desired[i].vendorId);
      nullPutBe32(entry + 4, legacy ? desired[i].type : desired[i].vendorType);
    }
    if (n == 0) buffer[12] = kEapTypeExpanded;
  }
  size = static_cast<uint32_t>(needed);
  return kStatusSuccess;
}

std::vector<uint8_t> eapBuildNak(const uint8_t* request, const std::vector<EapMethodId>& desired) {
  std::vector<uint8_t> buffer(10, 0);
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint32_t size = static_cast<uint32_t>(buffer.size());
    const Status status = eapBuildNakPacket(request, buffer.data(), size, desired);
    if (status == kStatusSuccess) {
      buffer.resize(size);
      return buffer;
    }
    if (status != kStatusEapBufferTooSmall) return {};
    buffer.assign(size, 0);
  }
  return {};
}

// --- callbacks -------------------------------------------------------------------

Status eapMethodSendResponse(uint32_t handle, uint8_t* packet, EapDataRelease release) {
  if (packet == nullptr) return kStatusInvalidArg;
  if (packet[0] != kEapCodeResponse || eapPacketLength(packet) < 5) {
    if (release != nullptr) {
      release(packet);
    } else {
      std::free(packet);
    }
    return kStatusEapMalformed;
  }
  const Status status =
      EAPPeerStateMachine::PostEvent(kEapPeerResponseOut, handle, packet, release != nullptr ? release : eapPeerReleaseResponse);
  if (failed(status)) {
    if (release != nullptr) {
      release(packet);
    } else {
      eapPeerReleaseResponse(packet);
    }
  }
  return status;
}

Status eapMethodDone(uint32_t handle) {
  return EAPPeerStateMachine::PostEvent(kEapPeerMethodDone, handle, nullptr, nullptr);
}

Status eapMethodGetConfig(uint32_t handle, void*, const uint8_t** record) {
  return EAPPeerStateMachine::GetConfig(handle, record, nullptr);
}

Status eapMethodRequestUserInput(uint32_t handle, uint8_t* record, EapDataRelease release) {
  if (record == nullptr) return kStatusInvalidArg;
  const Status status = eapPeerRequestUserInput(handle, record);
  if (release != nullptr) {
    release(record);
  } else {
    std::free(record);
  }
  return status;
}

Status eapMethodShowNotification(uint32_t handle, const uint8_t* request) {
  const uint16_t length = eapPacketLength(request);
  if (length <= 5) return kStatusSuccess;
  char identity[1024] = {};
  EAPPeerStateMachine::SessionIdentity(handle, identity, sizeof identity);
  std::u16string wide(identity, identity + std::strlen(identity));
  krv::evt::report(EV_EAPPEER_EAP_NOTIFICATION_MSG, kEvtLevelInfo, wide,
                   std::string_view(reinterpret_cast<const char*>(request + 5), length - 5u));
  return kStatusSuccess;
}

uint8_t* eapMethodBuildResponseHeader(const uint8_t* request, uint8_t* buffer, uint32_t size) {
  if (request == nullptr || buffer == nullptr || size < 5) return nullptr;
  const bool expanded = request[4] == kEapTypeExpanded;
  if (expanded && size < 12) return nullptr;
  buffer[0] = kEapCodeResponse;
  buffer[1] = request[1];
  nullPutBe16(buffer + 2, size);
  buffer[4] = request[4];
  if (!expanded) return buffer + 5;
  std::memcpy(buffer + 4, request + 4, 8);
  return buffer + 12;
}

const char16_t* eapConfigGetUserName(const uint8_t* record, uint32_t* units) { return configString(record, 0, units); }
const char16_t* eapConfigGetDomain(const uint8_t* record, uint32_t* units) { return configString(record, 1, units); }
const char16_t* eapConfigGetPassword(const uint8_t* record, uint32_t* units) { return configString(record, 2, units); }
