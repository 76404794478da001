// A response as the HTTP data task reads it from its connection: the bytes
// after the first two arrive in pieces whose sizes come from the first byte,
// the second byte picks the download and return limits and whether the
// server then ends the connection. Whatever arrives, the task completes
// exactly once once the server has ended, keeps no more than its return
// limit, and a success carries a parsed response.
#include <cstdlib>

#include "platform/dispatch/dispatch_impl.h"
#include "support/http/session/krv_url_session.h"
#include "tests/fixtures/scripted_tcp_connection.h"

namespace {

krv::dispatch::DispatcherImpl& manualDispatcher() {
  static auto* d = [] {
    auto* made = krv::dispatch::DispatcherImpl::create(krv::dispatch::DispatcherImpl::Mode::kManual).release();
    krv::dispatch::setProcessDispatcher(made);
    return made;
  }();
  return *d;
}

void pumpAll() {
  while (manualDispatcher().pump() > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace krv::support;
  if (size < 2) return 0;
  manualDispatcher();
  const uint8_t seed = data[0];
  const uint8_t mode = data[1];
  data += 2;
  size -= 2;
  const int64_t downloads[] = {KRVURLSession::ALL_BYTES, 0, 5, 100};
  const int64_t returns[] = {KRVURLSession::ALL_BYTES, 0, 7, 1000};
  const int64_t download = downloads[mode & 3];
  const int64_t returnBytes = returns[(mode >> 2) & 3];
  const bool serverEnds = (mode & 16) != 0;

  krv::testing::ScriptedConnections connections;
  auto connection = connections.next();
  uint32_t x = seed * 2654435761u + 1;
  for (size_t at = 0; at < size;) {
    x = x * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(size - at, 1 + ((x >> 16) % (seed % 64 + 1)) * 97);
    connection->addBytes(std::vector<uint8_t>(data + at, data + at + piece));
    at += piece;
  }
  if (serverEnds) connection->addEnd();

  int completions = 0;
  bool success = false;
  bool withResponse = false;
  size_t kept = 0;
  {
    KRVURLSession session(KRVURLSessionConfiguration(false, true));
    const krv::platform::UrlRequest request(krv::platform::Url::parse("http://host.test/f"));
    auto task = session.dataTask(request,
                                 download, returnBytes, [&](std::vector<uint8_t> body, auto response, auto error) {
                                   ++completions;
                                   success = !error;
                                   withResponse = response.has_value();
                                   kept = body.size();
                                 });
    const int64_t limit = task->maxReturnBytes();
    task->start();
    pumpAll();
    if (completions == 0 && !serverEnds) {
      connection->feedEnd();
      pumpAll();
    }
    if (completions != 1) abort();
    if (static_cast<int64_t>(kept) > limit) abort();
    if (success && !withResponse) abort();
    task.reset();
    pumpAll();
  }
  pumpAll();
  return 0;
}
