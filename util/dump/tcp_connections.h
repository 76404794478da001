// The system's TCP sockets for "connectionTable.txt": one sock_diag dump
// (NETLINK_SOCK_DIAG, inet_diag) of TCP over IPv4 and IPv6 in every state,
// in the calling process's network namespace. A dump the kernel marks as
// interrupted is read again (3 times at most); a list that cannot be read
// is empty. Owned by the extension services; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/status.h"
#include "base/ip/address.h"
#include "util/dump/dump_printf.h"

struct TcpConnectionRecord {
  uint16_t family;  // kSilFamilyIpv4 or kSilFamilyIpv6
  uint8_t state;    // the kernel's TCP state number
  uint32_t sendQueue;
  uint32_t receiveQueue;
  SilSockAddress local;
  SilSockAddress remote;
};

// The inet_diag answer of one dump, message by message: kStatusSuccess, with
// `done` set once NLMSG_DONE was met (more data follows otherwise);
// kStatusFail for an error message or a malformed one. `interrupted` is set
// when any message carries NLM_F_DUMP_INTR.
Status tcpParseInetDiagAnswer(const uint8_t* data, size_t length, std::vector<TcpConnectionRecord>* out, bool* done,
                              bool* interrupted);

class TcpConnectionList {
 public:
  // Reads the list now; empty when it could not be read.
  TcpConnectionList();
  explicit TcpConnectionList(std::vector<TcpConnectionRecord> records, bool valid = true)
      : records_(std::move(records)), valid_(valid) {}

  // False when the list could not be read (no header is written then).
  bool valid() const { return valid_; }
  const std::vector<TcpConnectionRecord>& records() const { return records_; }

 private:
  std::vector<TcpConnectionRecord> records_;
  bool valid_ = false;
};

// The record after `previous` (none: the first), with its index.
std::optional<size_t> tcpConnectionListNext(const TcpConnectionList& list, std::optional<size_t> previous);

// "CLOSED", "LISTEN", ... for the kernel's state number, else "Undefined".
const char* tcpStateName(uint8_t state);

void dumpTcpConnections(DumpTextWriter writer, void* context, const TcpConnectionList& list);
// The printer of "connectionTable.txt".
void dumpTcpConnectionTable(DumpTextWriter writer, void* context);
