// The policy document parser: turns one XML policy document into one policy
// image (services/policy/policy_blob.h), and the server's policy text, a sequence of
// NUL-terminated documents, into one buffer of concatenated images for the
// policy store. It owns the document level (policy and rule elements, host,
// application and connector groups, address items, the rules for storing
// text) and every element under states and actions.
//
// A parser parses exactly once, when it is created, and is then only read.
// Nothing here throws: a rejected document leaves an error text, an event and
// no image. Parsing touches only the parser's own object and the constant
// keyword tables, so any thread may parse. Owned by the policy engine; the
// session core reaches policyParseDocuments through services/policy/policy_services.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class RulesetParser {
 public:
  virtual ~RulesetParser();
  RulesetParser(const RulesetParser&) = delete;
  RulesetParser& operator=(const RulesetParser&) = delete;

  // The image; valid only while the error text is empty.
  const std::vector<uint8_t>& image() const { return image_; }
  // Empty while the document is good, else the reason it was rejected.
  const std::string& errorText() const { return errorText_; }

 protected:
  RulesetParser() = default;

  std::vector<uint8_t> image_;
  std::string errorText_;
};

class PolicyParser final : public RulesetParser {
 public:
  ~PolicyParser() override;

  // Parses the `length` bytes at `text` as one document, never reading past
  // them. Null only when the parser object itself cannot be allocated.
  static std::unique_ptr<PolicyParser> create(const char* text, size_t length, uint32_t policyType, uint32_t policyId);

  // The server's policy text: the NUL-terminated documents of `buffer`, the
  // last one possibly ended by `length` instead. Every document is parsed as
  // a pushed document (type 6, id 0); empty ones are skipped. One rejected
  // document rejects them all: the result is then empty.
  static std::vector<uint8_t> parseDocuments(const char* buffer, size_t length);

  uint32_t featureFlags() const { return featureFlags_; }
  const std::string& policyName() const { return policyName_; }

 private:
  friend class PolicyDocumentCompiler;
  PolicyParser(uint32_t policyType, uint32_t policyId) : policyType_(policyType), policyId_(policyId) {}
  void parse(const char* text, size_t length);
  void reject(const char* reason) noexcept;

  uint32_t policyType_;
  uint32_t policyId_;
  uint32_t featureFlags_ = 0;
  std::string policyName_;
};

// The images of the parsers whose error text is empty, in order.
std::vector<uint8_t> concatPolicyBlobs(const std::vector<std::unique_ptr<PolicyParser>>& parsers);

// Adds, under policy/rule/actions/swg/domaingroups of a document, one dn child
// per host to the child hosts and per excluded host to the child
// excludehosts, as character data, and writes the document back with tab
// indentation in the encoding it was read in. Empty when the document does
// not load or lacks those elements. Used to complete the web-gateway built-in.
std::string policyDocumentAddWebGatewayHosts(std::string_view document, const std::vector<std::string>& hosts,
                                             const std::vector<std::string>& excludeHosts);
