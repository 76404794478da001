// Keychain: secret items kept apart from the settings, per access group.
//
// This layer holds generic-password items (class, access group, service,
// account, accessibility, data), certificates and identities (a certificate
// with its private key), and evaluates the trust of certificate chains. It
// answers with the platform's keychain status codes. Keychain is the interface
// the engine calls; KeychainImpl keeps items as files (keychain_impl.h),
// MemoryKeychain keeps them in memory (memory_keychain.h). Certificates travel
// as DER bytes and private keys as PKCS#8 DER in wiped buffers, so this header
// needs no cryptographic library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/files/wiped_bytes.h"

namespace krv::platform {

// Keychain status codes, as the platform defines them.
using KeychainStatus = int32_t;
constexpr KeychainStatus kKeychainSuccess = 0;
constexpr KeychainStatus kKeychainIoError = -36;         // the store cannot be read or written
constexpr KeychainStatus kKeychainBadParameter = -50;    // invalid access group, service or account
constexpr KeychainStatus kKeychainDuplicateItem = -25299;
constexpr KeychainStatus kKeychainAuthFailed = -25293;    // wrong passphrase of a PKCS#12 file
constexpr KeychainStatus kKeychainItemNotFound = -25300;
constexpr KeychainStatus kKeychainDecodeError = -26275;  // a stored item or an input cannot be decoded
constexpr KeychainStatus kKeychainNotTrusted = -67843;   // the chain does not evaluate as trusted

// When an item may be read.
enum class KeychainAccessibility : uint8_t {
  WhenUnlocked = 0,
  AfterFirstUnlock = 1,
  AfterFirstUnlockThisDeviceOnly = 2,
  WhenUnlockedThisDeviceOnly = 3,
};

// What names one generic-password item.
struct GenericPasswordKey {
  std::string accessGroup;
  std::string service;
  std::string account;
};

struct GenericPasswordItem {
  GenericPasswordKey key;
  KeychainAccessibility accessibility = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
  WipedBytes data;  // the secret
};

// Bytes of a secret (a private key): wiped whenever they are released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::span<const uint8_t> bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

 private:
  void wipe();
  std::vector<uint8_t> bytes_;
};

// A certificate in DER form.
using CertificateDer = std::vector<uint8_t>;

// A certificate with its private key (PKCS#8 DER).
struct KeychainIdentity {
  CertificateDer certificate;
  SecretBytes privateKey;
};

// The opaque byte string that names one certificate or identity item across
// processes and in stored settings.
using PersistentRef = std::vector<uint8_t>;

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item with its attributes and data; kKeychainItemNotFound when absent.
  virtual KeychainStatus copyGenericPassword(const GenericPasswordKey& key, GenericPasswordItem* out) = 0;
  // Adds an item; kKeychainDuplicateItem when one exists under the key.
  virtual KeychainStatus addGenericPassword(const GenericPasswordKey& key, KeychainAccessibility accessibility,
                                            std::span<const uint8_t> data) = 0;
  // Replaces the data of an existing item; kKeychainItemNotFound when absent.
  virtual KeychainStatus updateGenericPassword(const GenericPasswordKey& key, std::span<const uint8_t> data) = 0;
  virtual KeychainStatus deleteGenericPassword(const GenericPasswordKey& key) = 0;

  // Read-modify-write of one item, serialised against every other change of
  // the access group, in this process and in others. `change` receives the
  // current item (null when absent) and fills the new data; a non-zero result
  // of `change` ends the call with that status and writes nothing. Otherwise
  // the item is updated, or added with `accessibilityWhenAdded` when absent.
  // A failure to read the current item other than absence ends the call with
  // that status before `change` runs.
  using Change = std::function<KeychainStatus(const GenericPasswordItem* current, WipedBytes* data)>;
  virtual KeychainStatus modifyGenericPassword(const GenericPasswordKey& key,
                                               KeychainAccessibility accessibilityWhenAdded,
                                               const Change& change) = 0;

  // --- certificates and identities -------------------------------------------
  // An access group holds certificate items and private-key items; a
  // certificate whose private key is held too forms an identity. Listing the
  // certificates of a group lists the certificates of its identities as well.

  // The identity named by a persistent reference, in whatever group it lives.
  // kKeychainItemNotFound when the item or its key is gone; kKeychainBadParameter
  // for a reference this keychain did not make.
  virtual KeychainStatus copyIdentity(const PersistentRef& reference, KeychainIdentity* out) = 0;
  // The persistent references of every identity of the group;
  // kKeychainItemNotFound when there is none.
  virtual KeychainStatus copyIdentityRefs(const std::string& accessGroup, std::vector<PersistentRef>* out) = 0;
  // The persistent references of every identity of every access group this
  // process can read, group by group in ascending name order;
  // kKeychainItemNotFound when there is none.
  virtual KeychainStatus copyIdentityRefsOfAllGroups(std::vector<PersistentRef>* out) = 0;
  // Every certificate of the group; kKeychainItemNotFound when there is none.
  virtual KeychainStatus copyCertificates(const std::string& accessGroup, std::vector<CertificateDer>* out) = 0;
  // Adds the identity's certificate and key. kKeychainDuplicateItem when the
  // group holds the identity already; kKeychainBadParameter when the key does
  // not belong to the certificate. `reference` (optional) receives its name.
  virtual KeychainStatus addIdentity(const std::string& accessGroup, const KeychainIdentity& identity,
                                     KeychainAccessibility accessibility, PersistentRef* reference) = 0;
  // Adds a certificate; kKeychainDuplicateItem when the group holds it.
  virtual KeychainStatus addCertificate(const std::string& accessGroup, const CertificateDer& certificate,
                                        KeychainAccessibility accessibility, PersistentRef* reference) = 0;
  // Deletes the item named by the reference when it lives in the group (an
  // identity: its certificate and its key).
  virtual KeychainStatus deleteItem(const std::string& accessGroup, const PersistentRef& reference) = 0;
  // Deletes the certificate item equal to `certificate` (its key stays).
  virtual KeychainStatus deleteCertificate(const std::string& accessGroup, const CertificateDer& certificate) = 0;
  // Sets the accessibility of the identity named by the reference.
  virtual KeychainStatus updateIdentityAccessibility(const std::string& accessGroup, const PersistentRef& reference,
                                                     KeychainAccessibility accessibility) = 0;

  // --- trust ------------------------------------------------------------------
  // Evaluates the chain (the server's certificate first, then any
  // intermediates) for the basic X.509 policy at the process clock's time.
  // With `anchors`, only those certificates are trusted; without, the
  // keychain's system anchors. kKeychainSuccess, or kKeychainNotTrusted with
  // `error` (optional) describing why; kKeychainDecodeError for a certificate
  // that does not decode; kKeychainBadParameter for an empty chain.
  virtual KeychainStatus evaluateTrust(const std::vector<CertificateDer>& chain,
                                       const std::vector<CertificateDer>* anchors, std::string* error) = 0;
};

// The keychain of the process: a KeychainImpl at keychainRoot() unless one was
// installed. setProcessKeychain(null) restores the default. Install before
// other threads use it.
std::shared_ptr<Keychain> processKeychain();
void setProcessKeychain(std::shared_ptr<Keychain> keychain);

// Root of the file keychain: $KRV_KEYCHAIN_ROOT, else /var/lib/krv/keychain.
std::string keychainRoot();

}  // namespace krv::platform
