// The datagram socket's options: the layer's (level, option) pairs in
// Windows numbering translated to options of the descriptor, the
// per-datagram options the socket keeps itself, protection from the tunnel
// and the fixed receive size.
//
// Don't-fragment is path-MTU discovery on this system: on is
// IP_PMTUDISC_DO (never fragment, the too-big send fails), off is
// IP_PMTUDISC_DONT (fragment locally); a descriptor in any other mode (the
// system's default lets the route decide) reads as off. The bound-interface
// options bind the descriptor by interface index (bound_interface.h).
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "sil/sock/bound_interface.h"
#include "sil/sock/datagram_socket.h"

namespace SILSock {

namespace {

// How a value of the layer meets the descriptor's int.
enum class OptionForm : uint8_t {
  kByte,          // 1 byte; read back as the low byte
  kOnOff,         // 1 byte, non-zero = on; 0 or 1
  kInverted,      // 1 byte, non-zero = on means the system option off
  kU32,           // 4 bytes
  kDontFragment,  // 1 byte, non-zero = on; path-MTU discovery mode
  kInterface,     // 4-byte interface index, bound through bound_interface.h
};

struct OptionRule {
  int32_t level;
  int32_t option;
  int systemLevel;
  int systemOption;
  OptionForm form;
  bool readable;
};

constexpr OptionRule kOptions[] = {
    {kLevelIpv4, kOptionTimeToLive, IPPROTO_IP, IP_TTL, OptionForm::kByte, true},
    {kLevelIpv4, kOptionTypeOfService, IPPROTO_IP, IP_TOS, OptionForm::kByte, true},
    {kLevelIpv4, kOptionDontFragment, IPPROTO_IP, IP_MTU_DISCOVER, OptionForm::kDontFragment, true},
    {kLevelIpv4, kOptionBoundInterface, IPPROTO_IP, 0, OptionForm::kInterface, false},
    {kLevelIpv4, kOptionMulticastHops, IPPROTO_IP, IP_MULTICAST_TTL, OptionForm::kByte, true},
    {kLevelIpv6, kOptionTimeToLive, IPPROTO_IPV6, IPV6_UNICAST_HOPS, OptionForm::kByte, true},
    {kLevelIpv6, kOptionTypeOfService, IPPROTO_IPV6, IPV6_TCLASS, OptionForm::kByte, true},
    {kLevelIpv6, kOptionDontFragment, IPPROTO_IPV6, IPV6_MTU_DISCOVER, OptionForm::kDontFragment, true},
    {kLevelIpv6, kOptionBoundInterface, IPPROTO_IPV6, 0, OptionForm::kInterface, false},
    {kLevelIpv6, kOptionMulticastInterface, IPPROTO_IPV6, IPV6_MULTICAST_IF, OptionForm::kU32, false},
    {kLevelIpv6, kOptionMulticastHops, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, OptionForm::kByte, true},
    {kLevelSocket, kOptionBroadcast, SOL_SOCKET, SO_BROADCAST, OptionForm::kOnOff, false},
    {kLevelSocket, SILSOCK_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR, OptionForm::kOnOff, true},
    {kLevelSocket, kOptionExclusiveUse, SOL_SOCKET, SO_REUSEADDR, OptionForm::kInverted, true},
    {kLevelSocket, kOptionReceiveBuffer, SOL_SOCKET, SO_RCVBUF, OptionForm::kU32, true},
};

// The per-datagram options of each family, in the order of the records.
constexpr DatagramOptionEntry kIpv4Table[kDatagramOptionCount] = {
    {IPPROTO_IP, IP_TTL}, {IPPROTO_IP, IP_MTU_DISCOVER}, {IPPROTO_IP, IP_TOS}, {IPPROTO_IP, IP_MULTICAST_TTL}};
constexpr DatagramOptionEntry kIpv6Table[kDatagramOptionCount] = {{IPPROTO_IPV6, IPV6_UNICAST_HOPS},
                                                                  {IPPROTO_IPV6, IPV6_MTU_DISCOVER},
                                                                  {IPPROTO_IPV6, IPV6_TCLASS},
                                                                  {IPPROTO_IPV6, IPV6_MULTICAST_HOPS}};
// A new socket's records until the descriptor's defaults are read:
// time-to-live 64, don't-fragment off, type of service 0, multicast 1.
constexpr DatagramOptionRecord kRecordTemplate[kDatagramOptionCount] = {
    {1, 64, 64}, {1, IP_PMTUDISC_DONT, IP_PMTUDISC_DONT}, {1, 0, 0}, {1, 1, 1}};
static_assert(IP_PMTUDISC_DONT == IPV6_PMTUDISC_DONT && IP_PMTUDISC_DO == IPV6_PMTUDISC_DO &&
              IP_PMTUDISC_PROBE == IPV6_PMTUDISC_PROBE);

const OptionRule* findOption(int32_t level, int32_t option) {
  for (const OptionRule& rule : kOptions) {
    if (rule.level == level && rule.option == option) return &rule;
  }
  return nullptr;
}

uint32_t valueSize(OptionForm form) {
  return form == OptionForm::kU32 || form == OptionForm::kInterface ? 4 : 1;
}

// The layer's value as the system's int.
int widen(OptionForm form, const void* value) {
  const uint8_t byte = *static_cast<const uint8_t*>(value);
  switch (form) {
    case OptionForm::kByte:
      return byte;
    case OptionForm::kOnOff:
      return byte != 0 ? 1 : 0;
    case OptionForm::kInverted:
      return byte == 0 ? 1 : 0;
    case OptionForm::kDontFragment:
      return byte != 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    case OptionForm::kU32:
    case OptionForm::kInterface: {
      uint32_t v = 0;
      std::memcpy(&v, value, sizeof v);
      return static_cast<int>(v);
    }
  }
  return 0;
}

// The system's int as the layer's value (valueSize bytes).
void narrow(OptionForm form, int system, void* out) {
  auto* byte = static_cast<uint8_t*>(out);
  switch (form) {
    case OptionForm::kByte:
      *byte = static_cast<uint8_t>(system);
      return;
    case OptionForm::kOnOff:
      *byte = system != 0 ? 1 : 0;
      return;
    case OptionForm::kInverted:
      *byte = system == 0 ? 1 : 0;
      return;
    case OptionForm::kDontFragment:
      *byte = system == IP_PMTUDISC_DO || system == IP_PMTUDISC_PROBE ? 1 : 0;
      return;
    case OptionForm::kU32:
    case OptionForm::kInterface: {
      const auto v = static_cast<uint32_t>(system);
      std::memcpy(out, &v, sizeof v);
      return;
    }
  }
}

}  // namespace

// --- option state ---------------------------------------------------------------------------------

void CUnixDatagramSocket::initOptionState() {
  if (family_ == kSilFamilyIpv4) {
    optionTable_ = kIpv4Table;
  } else if (family_ == kSilFamilyIpv6) {
    optionTable_ = kIpv6Table;
  }
  optionCount_ = optionTable_ ? kDatagramOptionCount : 0;
  for (uint32_t i = 0; i < optionCount_; ++i) options_[i] = kRecordTemplate[i];
}

void CUnixDatagramSocket::readOptionDefaults(int32_t descriptor) {
  for (uint32_t i = 0; i < optionCount_; ++i) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(descriptor, optionTable_[i].level, optionTable_[i].option, &value, &length) == 0) {
      options_[i].value = static_cast<uint32_t>(value);
      options_[i].pending = 0;
      options_[i].applied = options_[i].value;
    }
  }
}

int32_t CUnixDatagramSocket::optionRecordIndex(int32_t level, int32_t option) const {
  for (uint32_t i = 0; i < optionCount_; ++i) {
    if (optionTable_[i].level == level && optionTable_[i].option == option) return static_cast<int32_t>(i);
  }
  return -1;
}

// Under the lock, when a send is queued.
void CUnixDatagramSocket::captureOptions(CUnixSendDatagramContext* send) {
  send->capturedCount = 0;
  for (uint32_t i = 0; i < optionCount_ && send->capturedCount < kDatagramOptionCount; ++i) {
    if (!options_[i].pending) continue;
    send->captured[send->capturedCount++] = {&optionTable_[i], &options_[i], options_[i].value};
  }
}

// On the thread that runs the send loop, right before the datagram leaves.
// A failure is ignored: the datagram goes out anyway.
void CUnixDatagramSocket::applyCapturedOptions(CUnixSendDatagramContext* send) {
  for (uint8_t i = 0; i < send->capturedCount; ++i) {
    CapturedDatagramOption& c = send->captured[i];
    if (c.record->applied == c.value) continue;
    const int value = static_cast<int>(c.value);
    if (::setsockopt(descriptor_.load(), c.entry->level, c.entry->option, &value, sizeof value) == 0) {
      c.record->applied = c.value;
    }
  }
}

// --- setSockOpt / getSockOpt ----------------------------------------------------------------------------

Status CUnixDatagramSocket::setSockOpt(int32_t level, int32_t option, const void* value, uint32_t length,
                                       CCompletionContext* context) {
  count(&DatagramSocketStats::numSetSockOptOpsStarted, 1);
  Status s = kStatusSuccess;
  uint32_t resultLength = 0;
  const OptionRule* rule = nullptr;
  if (!value) {
    s = kStatusSilInvalidArg;
  } else if (level == kLevelSocket && option == SILSOCK_SO_PROTECT_FROM_VPN) {
    s = setProtection(value, length, &resultLength);
  } else if (level == kLevelUdp && option == kOptionFixedReceiveSize) {
    if (length < sizeof(uint32_t)) {
      s = kStatusSilMessageTooLong;
    } else {
      uint32_t size = 0;
      std::memcpy(&size, value, sizeof size);
      fixedReceiveSize_.store(size);
      resultLength = sizeof size;
    }
  } else if (!(rule = findOption(level, option))) {
    s = kStatusSilInvalidArg;
  } else if (length < valueSize(rule->form)) {
    s = kStatusSilMessageTooLong;
  } else {
    const int systemValue = widen(rule->form, value);
    const int32_t record = optionRecordIndex(rule->systemLevel, rule->systemOption);
    if (rule->form != OptionForm::kInterface && record >= 0) {
      // Kept by the socket and applied with each send.
      s = beginOperation([this, record, systemValue] {
        options_[record].pending = 1;
        options_[record].value = static_cast<uint32_t>(systemValue);
        return kStatusSuccess;
      });
      if (succeeded(s)) endOperation();
    } else if (succeeded(s = beginOperation())) {
      if (rule->form == OptionForm::kInterface) {
        s = silSockBindToInterface(descriptor_.load(), static_cast<uint32_t>(systemValue));
      } else if (rule->systemLevel == SOL_SOCKET && rule->systemOption == SO_RCVBUF &&
                 ::setsockopt(descriptor_.load(), SOL_SOCKET, SO_RCVBUFFORCE, &systemValue, sizeof systemValue) == 0) {
        // A privileged process may go past the system's limit on receive
        // buffers (a long path's window of frames needs more than it allows);
        // anyone else gets what the limit allows, below.
      } else if (::setsockopt(descriptor_.load(), rule->systemLevel, rule->systemOption, &systemValue,
                              sizeof systemValue) != 0) {
        s = silSockErrnoToResult(errno);
      }
      endOperation();
    }
    if (succeeded(s)) resultLength = valueSize(rule->form);
  }
  countResult(&DatagramSocketStats::numSetSockOptOpsCompleted, &DatagramSocketStats::numSetSockOptOpsFailed, s);
  if (context) context->complete(s, resultLength);
  return s;
}

Status CUnixDatagramSocket::getSockOpt(int32_t level, int32_t option, void* value, uint32_t length,
                                       uint32_t* returnedLength, CCompletionContext* context) {
  count(&DatagramSocketStats::numGetSockOptOpsStarted, 1);
  if (returnedLength) *returnedLength = 0;
  Status s = kStatusSuccess;
  uint32_t resultLength = 0;
  const OptionRule* rule = nullptr;
  if (!value && length != 0) {
    s = kStatusSilInvalidArg;
  } else {
    if (value) std::memset(value, 0, length);
    if (level == kLevelSocket && option == SILSOCK_SO_PROTECT_FROM_VPN) {
      resultLength = 1;
      if (!value || length == 0) {
        s = kStatusSilBufferTooSmall;
      } else {
        auto* byte = static_cast<uint8_t*>(value);
        s = beginOperation([this, byte] {
          *byte = protected_ ? 1 : 0;
          return kStatusSuccess;
        });
        if (succeeded(s)) {
          endOperation();
        } else {
          resultLength = 0;
        }
      }
    } else if (!(rule = findOption(level, option)) || !rule->readable) {
      s = kStatusSilInvalidArg;
    } else if (length < valueSize(rule->form)) {
      s = kStatusSilBufferTooSmall;
      resultLength = valueSize(rule->form);
    } else {
      int systemValue = 0;
      const int32_t record = optionRecordIndex(rule->systemLevel, rule->systemOption);
      if (record >= 0) {
        s = beginOperation([this, record, &systemValue] {
          systemValue = static_cast<int>(options_[record].value);
          return kStatusSuccess;
        });
        if (succeeded(s)) endOperation();
      } else if (succeeded(s = beginOperation())) {
        socklen_t systemLength = sizeof systemValue;
        if (::getsockopt(descriptor_.load(), rule->systemLevel, rule->systemOption, &systemValue, &systemLength) !=
            0) {
          s = silSockErrnoToResult(errno);
        }
        endOperation();
      }
      if (succeeded(s)) {
        narrow(rule->form, systemValue, value);
        resultLength = valueSize(rule->form);
      }
    }
  }
  countResult(&DatagramSocketStats::numGetSockOptOpsCompleted, &DatagramSocketStats::numGetSockOptOpsFailed, s);
  if (returnedLength) *returnedLength = resultLength;
  if (context) context->complete(s, resultLength);
  return s;
}

// --- protection from the tunnel ------------------------------------------------------------------------

Status CUnixDatagramSocket::setProtection(const void* value, uint32_t length, uint32_t* resultLength) {
  if (length < 1 || *static_cast<const uint8_t*>(value) == 0) return kStatusSilInvalidArg;
  lock_.lock();
  Status s = kStatusSuccess;
  bool alreadyProtected = false;
  if (closeContext_) {
    s = kStatusSilCancelled;
  } else if (protecting_) {
    s = kStatusSilAlreadyRegistered;
  } else if (protected_) {
    // A second registration would hold a second reference that no removal
    // gives back: the socket stays protected as it is.
    alreadyProtected = true;
  } else if (operations_ == UINT64_MAX) {
    s = kStatusSilUnusable;
  } else {
    protecting_ = true;
    ++operations_;
  }
  lock_.unlock();
  if (failed(s)) return s;
  *resultLength = 1;
  if (alreadyProtected) return kStatusSuccess;
  // The registration holds the protection reference; the provider applies
  // its protect function through protectDescriptor.
  const bool accepted = succeeded(provider_->addProtectionRegistration(this));
  bool removeProtection = false;
  lock_.lock();
  protecting_ = false;
  protected_ = accepted;
  const bool remove = endOperationLocked(&removeProtection);
  lock_.unlock();
  if (remove) startRemoval(removeProtection);
  return kStatusSuccess;
}

Status CUnixDatagramSocket::protectDescriptor(ProtectFunction function) {
  if (!function) return kStatusInvalidArg;
  const Status s = beginOperation();
  if (failed(s)) return s;
  const Status result = function(descriptor_.load());
  endOperation();
  return result;
}

}  // namespace SILSock
