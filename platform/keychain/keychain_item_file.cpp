#include "platform/keychain/keychain_item_file.h"

#include <cstring>

#include "platform/files/record_codec.h"

namespace krv::platform {

namespace {
constexpr uint8_t kMagic[4] = {'K', 'R', 'V', 'K'};
constexpr uint32_t kVersion = 1;
constexpr uint8_t kClassGenericPassword = 1;
}  // namespace

WipedBytes encodeKeychainItem(const GenericPasswordItem& item) {
  WipedRecordWriter w;
  w.raw(kMagic, 4);
  w.u32(kVersion);
  w.u8(kClassGenericPassword);
  w.u8(static_cast<uint8_t>(item.accessibility));
  w.block(item.key.service.data(), item.key.service.size());
  w.block(item.key.account.data(), item.key.account.size());
  w.block(item.data.data(), item.data.size());
  return std::move(w.bytes());
}

KeychainStatus decodeKeychainItem(std::span<const uint8_t> bytes, GenericPasswordItem* out) {
  RecordReader r(bytes);
  std::span<const uint8_t> magic, data;
  uint32_t version = 0;
  uint8_t itemClass = 0, access = 0;
  GenericPasswordItem item;
  if (!r.raw(4, &magic) || std::memcmp(magic.data(), kMagic, 4) != 0 || !r.u32(&version) ||
      version != kVersion || !r.u8(&itemClass) || itemClass != kClassGenericPassword || !r.u8(&access) ||
      access > static_cast<uint8_t>(KeychainAccessibility::WhenUnlockedThisDeviceOnly) ||
      !r.text(&item.key.service) || !r.text(&item.key.account) || !r.block(&data) || r.remaining() != 0) {
    return kKeychainDecodeError;
  }
  out->key.service = std::move(item.key.service);
  out->key.account = std::move(item.key.account);
  out->accessibility = static_cast<KeychainAccessibility>(access);
  out->data.assign(data.begin(), data.end());
  return kKeychainSuccess;
}

WipedBytes encodeBlobItem(BlobClass itemClass, KeychainAccessibility accessibility, std::span<const uint8_t> data) {
  WipedRecordWriter w;
  w.raw(kMagic, 4);
  w.u32(kVersion);
  w.u8(static_cast<uint8_t>(itemClass));
  w.u8(static_cast<uint8_t>(accessibility));
  w.block(data.data(), data.size());
  return std::move(w.bytes());
}

KeychainStatus decodeBlobItem(std::span<const uint8_t> bytes, BlobClass itemClass,
                              KeychainAccessibility* accessibility, std::vector<uint8_t>* data) {
  RecordReader r(bytes);
  std::span<const uint8_t> magic, payload;
  uint32_t version = 0;
  uint8_t storedClass = 0, access = 0;
  if (!r.raw(4, &magic) || std::memcmp(magic.data(), kMagic, 4) != 0 || !r.u32(&version) ||
      version != kVersion || !r.u8(&storedClass) || storedClass != static_cast<uint8_t>(itemClass) ||
      !r.u8(&access) || access > static_cast<uint8_t>(KeychainAccessibility::WhenUnlockedThisDeviceOnly) ||
      !r.block(&payload) || r.remaining() != 0) {
    return kKeychainDecodeError;
  }
  if (accessibility) *accessibility = static_cast<KeychainAccessibility>(access);
  if (data) data->assign(payload.begin(), payload.end());
  return kKeychainSuccess;
}

}  // namespace krv::platform
