#ifndef KRV_TESTING_ONLY
#error "the test gateway is test code: only testing/ and tests/ build it"
#endif

#include "testing/gateway/realtime_echo_responder.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "transport/frame/hvx_rt_frame.h"

namespace krv::gateway {

namespace {

constexpr uint8_t kEchoPlain = 0xEE;
constexpr uint8_t kEchoProtected = 0xEF;

uint16_t echoGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t echoGet32(const uint8_t* p) { return echoGet16(p) | uint32_t{echoGet16(p + 2)} << 16; }
void echoPut16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void echoPut32(std::vector<uint8_t>& v, uint32_t x) {
  echoPut16(v, static_cast<uint16_t>(x));
  echoPut16(v, static_cast<uint16_t>(x >> 16));
}

uint16_t echoPack(uint32_t n, uint32_t k, uint32_t index) {
  return static_cast<uint16_t>((n & 31) | (k & 31) << 5 | (index & 31) << 10);
}

// A source as the code sees it: length, bytes, zeros up to 2 + m.
std::vector<uint8_t> echoCoded(const std::vector<uint8_t>& source, size_t m) {
  std::vector<uint8_t> coded(2 + m, 0);
  coded[0] = static_cast<uint8_t>(source.size());
  coded[1] = static_cast<uint8_t>(source.size() >> 8);
  std::memcpy(coded.data() + 2, source.data(), source.size());
  return coded;
}

bool echoFail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

bool echoNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 3) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return v <= max;
}

std::vector<std::string> echoSplit(const std::string& text, char at) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t to = text.find(at, from);
    parts.push_back(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (to == std::string::npos) return parts;
    from = to + 1;
  }
}

bool echoHexRow(const std::string& text, std::vector<uint8_t>* row) {
  if (text.size() % 2 != 0) return false;
  row->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t b = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = text[i + j];
      const char lower = static_cast<char>(c | 0x20);
      const int d = c >= '0' && c <= '9' ? c - '0' : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
      if (d < 0) return false;
      b = static_cast<uint8_t>(b << 4 | d);
    }
    row->push_back(b);
  }
  return true;
}

}  // namespace

bool parseRealtimeEchoOptions(const std::string& text, RealtimeEchoOptions* out, std::string* why) {
  RealtimeEchoOptions o;
  if (text == "plain") {
    *out = o;
    return true;
  }
  uint64_t number = 0;
  for (const std::string& item : echoSplit(text, ',')) {
    const size_t equals = item.find('=');
    if (equals == std::string::npos) return echoFail(why, "'" + item + "' is not NAME=VALUE");
    const std::string name = item.substr(0, equals);
    const std::string value = item.substr(equals + 1);
    if (name == "n" || name == "k") {
      if (!echoNumber(value, 31, &number)) return echoFail(why, "bad " + name + " '" + value + "'");
      (name == "n" ? o.echoN : o.echoK) = static_cast<uint8_t>(number);
    } else if (name == "rows") {
      for (const std::string& r : echoSplit(value, '/')) {
        std::vector<uint8_t> row;
        if (!echoHexRow(r, &row)) return echoFail(why, "bad row '" + r + "'");
        o.parityRows.push_back(std::move(row));
      }
    } else if (name == "drop") {
      for (const std::string& d : echoSplit(value, ':')) {
        if (!echoNumber(d, 31, &number)) return echoFail(why, "bad index '" + d + "'");
        o.dropIndexes.insert(static_cast<uint8_t>(number));
      }
    } else if (name == "integrity") {
      if (value != "0" && value != "1") return echoFail(why, "integrity is 0 or 1");
      o.integrity = value == "1";
    } else {
      return echoFail(why, "unknown item '" + name + "'");
    }
  }
  if (o.echoK == 0 || o.echoN <= o.echoK) return echoFail(why, "needs 0 < k < n < 32");
  if (o.parityRows.size() != static_cast<size_t>(o.echoN - o.echoK)) return echoFail(why, "needs n - k rows");
  for (const auto& row : o.parityRows) {
    if (row.size() != o.echoK) return echoFail(why, "each row needs k bytes");
  }
  *out = std::move(o);
  return true;
}

RealtimeEchoResponder::RealtimeEchoResponder(RealtimeEchoOptions options) : options_(std::move(options)) {}

RealtimeEchoCounters RealtimeEchoResponder::counters() const {
  std::lock_guard<std::mutex> g(mu_);
  return counters_;
}

void RealtimeEchoResponder::onRealtimeFrame(GatewaySession& session, const uint8_t* frame, size_t length) {
  std::lock_guard<std::mutex> g(mu_);
  ++counters_.framesIn;
  if (!frame || length <= kHvxRtHeaderLength || frame[2] != 85) {
    ++counters_.refused;
    return;
  }
  const auto frameLength = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
  HvxRtLayout layout{};
  if (frameLength != length || failed(hvxRtWalkExtensions(frame, length, frameLength, &layout)) ||
      layout.headerLength >= frameLength) {
    ++counters_.refused;
    return;
  }
  if (layout.checkValueOffset) {
    std::vector<uint8_t> copy(frame, frame + length);
    if (!hvxRtIntegrityMatches(copy.data(), frameLength, layout.checkValueOffset, session.clientId())) {
      ++counters_.refused;
      return;
    }
  }
  handlePayload(session, frame + layout.headerLength, frameLength - layout.headerLength);
}

void RealtimeEchoResponder::handlePayload(GatewaySession& session, const uint8_t* p, size_t length) {
  if (length < 4 || (p[0] != kEchoPlain && p[0] != kEchoProtected)) {
    ++counters_.refused;
    return;
  }
  const uint16_t token = echoGet16(p + 2);
  Flow& flow = flows_[{session.clientId(), token}];
  if (p[0] == kEchoPlain) {
    echo(session, token, flow, std::vector<uint8_t>(p + 4, p + length));
    return;
  }
  const uint8_t type = p[1] & 3;
  if (type == 0) {
    if ((p[1] & 0x04) && length == 4) {
      ++counters_.feedbackIn;
    } else {
      ++counters_.refused;
    }
    return;
  }
  if ((type != 3 && length < 12) || (type == 3 && length < 16)) {
    ++counters_.refused;
    return;
  }
  const uint32_t blockId = echoGet32(p + 4);
  const uint16_t packed = echoGet16(p + 8);
  const uint16_t l1 = echoGet16(p + 10);
  if (type != 3) {
    if (12u + l1 != length) {
      ++counters_.refused;
      return;
    }
    fileSymbol(session, token, flow, blockId, packed, p + 12, l1);
    return;
  }
  const uint16_t parityPacked = echoGet16(p + 12);
  const uint16_t l2 = echoGet16(p + 14);
  if (16u + l1 + l2 != length) {
    ++counters_.refused;
    return;
  }
  fileSymbol(session, token, flow, blockId - 1, parityPacked, p + 16 + l1, l2);
  fileSymbol(session, token, flow, blockId, packed, p + 16, l1);
}

void RealtimeEchoResponder::fileSymbol(GatewaySession& session, uint16_t token, Flow& flow, uint32_t blockId,
                                       uint16_t packed, const uint8_t* bytes, size_t length) {
  const uint8_t n = packed & 31;
  const uint8_t k = (packed >> 5) & 31;
  const uint8_t index = (packed >> 10) & 31;
  if (k == 0 || n <= k || index >= n || static_cast<size_t>(n - k) > options_.parityRows.size()) {
    ++counters_.refused;
    return;
  }
  ++counters_.symbolsByN[n];
  if (flow.nextBlock == 0) flow.nextBlock = blockId;
  if (blockId < flow.nextBlock) return;  // a block already echoed or given up
  ReceiveBlock& block = flow.blocks[blockId];
  if (block.symbols.empty()) {
    block.n = n;
    block.k = k;
  } else if (block.n != n || block.k != k) {
    ++counters_.refused;
    return;
  }
  block.symbols.emplace(index, std::vector<uint8_t>(bytes, bytes + length));
  advance(session, token, flow);
}

void RealtimeEchoResponder::advance(GatewaySession& session, uint16_t token, Flow& flow) {
  for (;;) {
    auto it = flow.blocks.find(flow.nextBlock);
    const bool later = !flow.blocks.empty() && flow.blocks.rbegin()->first >= flow.nextBlock + 2;
    if (it == flow.blocks.end()) {
      if (!later) return;
      ++flow.nextBlock;  // nothing of this block arrived
      continue;
    }
    ReceiveBlock& block = it->second;
    const bool complete = rebuild(block);
    if (!complete && !later) return;
    if (!complete) ++counters_.blocksGivenUp;
    for (uint8_t i = 0; i < block.k; ++i) {
      auto s = block.symbols.find(i);
      if (s != block.symbols.end()) echo(session, token, flow, s->second);
    }
    flow.blocks.erase(it);
    ++flow.nextBlock;
  }
}

// Rebuilds the block's missing sources once it holds k symbols.
bool RealtimeEchoResponder::rebuild(ReceiveBlock& block) {
  const uint8_t k = block.k;
  if (block.symbols.size() < k) return false;
  std::vector<uint8_t> chosen;
  for (const auto& [index, bytes] : block.symbols) {
    if (chosen.size() < k) chosen.push_back(index);
  }
  if (chosen.back() < k) return true;  // every source arrived

  size_t m = 0;
  for (uint8_t index : chosen) {
    if (index >= k) m = std::max(m, block.symbols[index].size() - 2);
  }
  std::vector<std::vector<uint8_t>> coded;
  std::vector<uint8_t> matrix(k * k, 0);
  for (size_t t = 0; t < chosen.size(); ++t) {
    const uint8_t index = chosen[t];
    const std::vector<uint8_t>& s = block.symbols[index];
    if (index < k) {
      if (s.size() > m) return false;
      coded.push_back(echoCoded(s, m));
      matrix[t * k + index] = 1;
    } else {
      if (s.size() != 2 + m) return false;
      coded.push_back(s);
      std::memcpy(&matrix[t * k], options_.parityRows[index - k].data(), k);
    }
  }
  std::vector<uint8_t> inverse(k * k);
  if (gf_invert_matrix(matrix.data(), inverse.data(), k) != 0) return false;
  std::vector<uint8_t*> in;
  for (auto& c : coded) in.push_back(c.data());
  std::vector<uint8_t> tables(32 * k);
  for (uint8_t j = 0; j < k; ++j) {
    if (block.symbols.count(j)) continue;
    std::vector<uint8_t> out(2 + m);
    uint8_t* outs[1] = {out.data()};
    ec_init_tables(k, 1, &inverse[j * k], tables.data());
    ec_encode_data(static_cast<int>(2 + m), k, 1, tables.data(), in.data(), outs);
    const size_t length = echoGet16(out.data());
    if (length > m) return false;
    block.symbols[j] = std::vector<uint8_t>(out.begin() + 2, out.begin() + 2 + length);
    ++counters_.rebuilt;
  }
  return true;
}

void RealtimeEchoResponder::echo(GatewaySession& session, uint16_t token, Flow& flow,
                                 const std::vector<uint8_t>& datagram) {
  ++counters_.datagramsEchoed;
  const uint8_t n = options_.echoN;
  const uint8_t k = options_.echoK;
  if (n == 0 || k == 0) {
    std::vector<uint8_t> payload{kEchoPlain, 0};
    echoPut16(payload, token);
    payload.insert(payload.end(), datagram.begin(), datagram.end());
    sendPayload(session, payload);
    return;
  }
  const auto index = static_cast<uint8_t>(flow.outSources.size());
  flow.outSources.push_back(datagram);
  if (!options_.dropIndexes.count(index)) {
    std::vector<uint8_t> payload{kEchoProtected, 0x01};
    echoPut16(payload, token);
    echoPut32(payload, flow.outBlockId);
    echoPut16(payload, echoPack(n, k, index));
    echoPut16(payload, static_cast<uint16_t>(datagram.size()));
    payload.insert(payload.end(), datagram.begin(), datagram.end());
    sendPayload(session, payload);
  }
  if (flow.outSources.size() < k) return;

  size_t m = 0;
  for (const auto& s : flow.outSources) m = std::max(m, s.size());
  std::vector<std::vector<uint8_t>> coded;
  std::vector<uint8_t*> in;
  for (const auto& s : flow.outSources) coded.push_back(echoCoded(s, m));
  for (auto& c : coded) in.push_back(c.data());
  const uint8_t parity = n - k;
  std::vector<uint8_t> rows;
  for (uint8_t r = 0; r < parity; ++r) {
    rows.insert(rows.end(), options_.parityRows[r].begin(), options_.parityRows[r].end());
  }
  std::vector<uint8_t> tables(32 * k * parity);
  std::vector<std::vector<uint8_t>> out(parity, std::vector<uint8_t>(2 + m));
  std::vector<uint8_t*> outs;
  for (auto& o : out) outs.push_back(o.data());
  ec_init_tables(k, parity, rows.data(), tables.data());
  ec_encode_data(static_cast<int>(2 + m), k, parity, tables.data(), in.data(), outs.data());
  for (uint8_t r = 0; r < parity; ++r) {
    const auto pIndex = static_cast<uint8_t>(k + r);
    if (options_.dropIndexes.count(pIndex)) continue;
    std::vector<uint8_t> payload{kEchoProtected, 0x02};
    echoPut16(payload, token);
    echoPut32(payload, flow.outBlockId);
    echoPut16(payload, echoPack(n, k, pIndex));
    echoPut16(payload, static_cast<uint16_t>(out[r].size()));
    payload.insert(payload.end(), out[r].begin(), out[r].end());
    sendPayload(session, payload);
  }
  flow.outSources.clear();
  ++flow.outBlockId;
}

Status RealtimeEchoResponder::sendFeedback(GatewaySession& session, uint16_t token, uint8_t bits) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<uint8_t> payload{kEchoProtected, static_cast<uint8_t>(0x04 | (bits & 0x18))};
  echoPut16(payload, token);
  sendPayload(session, payload);
  return kStatusSuccess;
}

void RealtimeEchoResponder::sendPayload(GatewaySession& session, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame(payload.size() + kHvxRtHeaderLength + kHvxRtIntegrityLength);
  size_t length = 0;
  const uint32_t ownId = options_.ownId ? options_.ownId : session.gatewayId();
  if (failed(hvxBuildRtFrame(session.clientId(), ++outSequence_, options_.integrity, ownId, payload.data(),
                             payload.size(), frame.data(), frame.size(), &length))) {
    return;
  }
  if (succeeded(session.sendRealtime(frame.data(), length))) ++counters_.framesOut;
}

}  // namespace krv::gateway
