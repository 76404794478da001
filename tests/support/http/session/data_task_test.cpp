// The HTTP data task and the file upload over the scripted connection: the
// header gathered across reads up to its limit, the three body framings and
// the peer's end, the byte limits, the request written in pieces and as a
// repeated payload, which exchanges give their connection back for reuse,
// and the one completion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/http/session/krv_url_session.h"
#include "support/http/http_vocabulary.h"
#include "support/tcp/tcp_connection_pool.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/http_task_fixture.h"

namespace krv::support {
namespace {

using testing::CompletionRecorder;
using testing::ScriptedTCPConnection;
using testing::TaskOutcome;
using ::testing::HasSubstr;

constexpr int64_t ALL = KRVURLSession::ALL_BYTES;

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return out;
}

class DataTaskTest : public ::testing::Test {
 protected:
  // A GET of http://host.test/a over the next scripted connection.
  TaskOutcome get(const std::shared_ptr<ScriptedTCPConnection>& connection, int64_t download = ALL,
                  int64_t returnBytes = ALL) {
    (void)connection;
    auto task = session_.dataTask(testing::requestFor("http://host.test/a"), download, returnBytes,
                                  recorder_.handler());
    task->start();
    return recorder_.waitForOne();
  }
  // Whether the connection went back to the pool idle, open and reusable.
  bool keptForReuse(const std::shared_ptr<ScriptedTCPConnection>& c) { return keptForReuse(session_, c); }
  static bool keptForReuse(const KRVURLSession& session, const std::shared_ptr<ScriptedTCPConnection>& c) {
    const auto pooled = session.connectionFacade->connectionPool->pooled();
    const bool listed = std::find(pooled.begin(), pooled.end(), c) != pooled.end();
    return listed && !c->inUse() && !c->invalidate() && !c->closed();
  }

  testing::ThreadedDispatch dispatch_;
  testing::ScriptedConnections connections_;
  testing::ServiceLogCapture log_;
  // Each case of a table has a session of its own, so no case is given the
  // connection an earlier one left for reuse.
  static KRVURLSession freshSession() { return KRVURLSession(KRVURLSessionConfiguration(false, true)); }
  KRVURLSession session_ = freshSession();
  CompletionRecorder recorder_;
};

TEST_F(DataTaskTest, HeaderGatheredOverThreeReads) {
  auto c = connections_.next();
  c->addBytes("HTTP/1.1 200 OK\r\nCont");
  c->addBytes("ent-Length: 5\r\n");
  c->addBytes("\r\nhello");
  const TaskOutcome out = get(c);
  ASSERT_FALSE(out.error) << log_.dump();
  EXPECT_EQ(out.text(), "hello");
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->statusCode, 200);
  ASSERT_TRUE(out.response->stats);
  EXPECT_EQ(out.response->stats->totalBytesRecv, 43);
  EXPECT_THAT(c->written(), HasSubstr("GET /a HTTP/1.1\r\nHost: host.test\r\n"));
  EXPECT_TRUE(keptForReuse(c));
}

// The header must end within 8,192 bytes; reads never gather more.
TEST_F(DataTaskTest, HeaderLimit) {
  for (const size_t headerSize : {size_t{8192}, size_t{8193}}) {
    SCOPED_TRACE(headerSize);
    CompletionRecorder recorder;
    auto c = connections_.next();
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pad: ";
    const std::string header = start + std::string(headerSize - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(header.size(), headerSize);
    for (size_t at = 0; at < header.size(); at += 3000) c->addBytes(header.substr(at, 3000));
    KRVURLSession session = freshSession();
    auto task = session.dataTask(testing::requestFor("http://host.test/a"), ALL, ALL, recorder.handler());
    task->start();
    const TaskOutcome out = recorder.waitForOne();
    if (headerSize == 8192) {
      EXPECT_FALSE(out.error);
    } else {
      EXPECT_EQ(out.error, KRVLocalizedNetworkError::httpError);
      EXPECT_TRUE(log_.logged(ErrorMessage::EV_DATAPIPE_HTTP_DATATASK_ERROR, 3, {"Header content not found"}));
    }
  }
}

TEST_F(DataTaskTest, ContentLengthZeroCompletesAfterTheHeader) {
  auto c = connections_.next();
  c->addBytes("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  const TaskOutcome out = get(c);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.data.empty());
  EXPECT_TRUE(keptForReuse(c));
}

TEST_F(DataTaskTest, DownloadLimitZeroCompletesAfterTheHeader) {
  auto c = connections_.next();
  c->addBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  c->addBytes("0123456789");
  const TaskOutcome out = get(c, 0, 0);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.data.empty());
  EXPECT_TRUE(c->invalidate()) << "the body was not read to its end";
  EXPECT_TRUE(c->closed());
}

TEST_F(DataTaskTest, ChunkedBodies) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // after the header
    int64_t returnBytes;
    std::optional<KRVLocalizedNetworkError> error;
    std::string returned;
  };
  const std::string body = "5\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"whole", {body}, ALL, std::nullopt, body},
      {"size line split then joined", {"5\r\nhello\r\n1", "0\r\n0123456789abcdef\r\n0\r\n\r\n"}, ALL, std::nullopt, body},
      {"size line over three reads", {"5\r\nhello\r\n1", "0", "\r\n0123456789abcdef\r\n0\r\n\r\n"}, ALL, std::nullopt,
       body},
      {"data spills over reads", {"5\r\nhel", "lo\r", "\n10\r\n0123456789abcdef\r\n0\r\n\r\n"}, ALL, std::nullopt, body},
      {"cut at maxReturnBytes", {body}, 7, std::nullopt, body.substr(0, 7)},
      {"extension", {"5;ext=1\r\nhello\r\n0\r\n\r\n"}, ALL, KRVLocalizedNetworkError::httpError, "5;ext=1\r\nhello\r\n0\r\n\r\n"},
      {"not hex", {"5\r\nhello\r\nzz\r\n"}, ALL, KRVLocalizedNetworkError::httpError, "5\r\nhello\r\nzz\r\n"},
      {"data's CR LF split over reads", {"5\r\nhello\r", "\n0\r\n\r\n"}, ALL, std::nullopt, "5\r\nhello\r\n0\r\n\r\n"},
      {"data longer than its size", {"5\r\nhelloXY0\r\n\r\n"}, ALL, KRVLocalizedNetworkError::httpError,
       "5\r\nhelloXY0\r\n\r\n"},
      {"data shorter than its size", {"5\r\nhell\r\n0\r\n\r\n"}, ALL, KRVLocalizedNetworkError::httpError,
       "5\r\nhell\r\n0\r\n\r\n"},
      {"CR without its LF, over reads", {"5\r\nhello\r", "X0\r\n\r\n"}, ALL, KRVLocalizedNetworkError::httpError,
       "5\r\nhello\rX0\r\n\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CompletionRecorder recorder;
    auto c = connections_.next();
    c->addBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const std::string& p : k.pieces) c->addBytes(p);
    c->addEnd();
    KRVURLSession session = freshSession();
    auto task = session.dataTask(testing::requestFor("http://host.test/a"), ALL, k.returnBytes, recorder.handler());
    task->start();
    const TaskOutcome out = recorder.waitForOne();
    EXPECT_EQ(out.error, k.error);
    EXPECT_EQ(out.text(), k.returned);
  }
}

// Interim answers (1xx) come before the final one and are skipped, in the
// read of the final one or in reads of their own; the final answer's framing
// then ends the exchange while the server keeps the connection open.
TEST_F(DataTaskTest, InterimAnswersAreSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool serverCloses;
    std::optional<KRVLocalizedNetworkError> error;
    std::optional<int64_t> status;
    std::string body;
  };
  const Case cases[] = {
      {"100 Continue and the answer in one read",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, std::nullopt, 200,
       "hello"},
      {"103 Early Hints with a field, then the answer",
       {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       false, std::nullopt, 200, "ok"},
      {"two interim answers split over reads",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Pro",
        "cessing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"},
       false, std::nullopt, 200, "x"},
      {"an interim answer, then the server closes", {"HTTP/1.1 100 Continue\r\n\r\n"}, true,
       KRVLocalizedNetworkError::connectionError, std::nullopt, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CompletionRecorder recorder;
    auto c = connections_.next();
    for (const std::string& p : k.pieces) c->addBytes(p);
    if (k.serverCloses) c->addEnd();
    KRVURLSession session = freshSession();
    auto task = session.dataTask(testing::requestFor("http://host.test/a"), ALL, ALL, recorder.handler());
    task->start();
    const TaskOutcome out = recorder.waitForOne();
    EXPECT_EQ(out.error, k.error);
    EXPECT_EQ(out.text(), k.body);
    EXPECT_EQ(out.response ? std::optional<int64_t>(out.response->statusCode) : std::nullopt, k.status);
    EXPECT_EQ(keptForReuse(session, c), !k.error);
  }
}

// An answer to HEAD, a 204 and a 304 end at their header, whatever length or
// coding they name; the server keeps the connection open.
TEST_F(DataTaskTest, AnswersWithoutABodyEndAtTheirHeader) {
  struct Case {
    const char* name;
    const char* method;
    std::string bytes;
    int64_t status;
    std::optional<int64_t> contentLength;
    bool reusable;
  };
  const Case cases[] = {
      {"204 without a length", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, std::nullopt, true},
      {"304 naming the page's length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 120\r\n\r\n", 304, 120,
       true},
      {"HEAD answered with the page's length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 120\r\n\r\n", 200, 120,
       true},
      {"HEAD answered chunked", "HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, std::nullopt,
       true},
      {"204 followed by stray bytes", "GET", "HTTP/1.1 204 No Content\r\n\r\nxyz", 204, std::nullopt, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CompletionRecorder recorder;
    auto c = connections_.next();
    c->addBytes(k.bytes);
    platform::UrlRequest request = testing::requestFor("http://host.test/a");
    request.httpMethod = k.method;
    KRVURLSession session = freshSession();
    auto task = session.dataTask(request, ALL, ALL, recorder.handler());
    task->start();
    const TaskOutcome out = recorder.waitForOne();
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.data.empty());
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->statusCode, k.status);
    EXPECT_EQ(out.response->contentLength, k.contentLength);
    EXPECT_EQ(keptForReuse(session, c), k.reusable);
  }
}

// A status line whose code is not three digits (one too long to fit
// included), or that switches protocols, cannot be judged: an HTTP error,
// never a success with code -1.
TEST_F(DataTaskTest, UnusableStatusCodesFail) {
  for (const char* line : {"HTTP/1.1 99999999999999999999 OK", "HTTP/1.1 2000 OK", "HTTP/1.1 99 OK",
                           "HTTP/1.1 101 Switching Protocols"}) {
    SCOPED_TRACE(line);
    CompletionRecorder recorder;
    auto c = connections_.next();
    c->addBytes(std::string(line) + "\r\nContent-Length: 0\r\n\r\n");
    KRVURLSession session = freshSession();
    auto task = session.dataTask(testing::requestFor("http://host.test/a"), ALL, ALL, recorder.handler());
    task->start();
    const TaskOutcome out = recorder.waitForOne();
    EXPECT_EQ(out.error, KRVLocalizedNetworkError::httpError);
    EXPECT_TRUE(c->invalidate());
  }
}

TEST_F(DataTaskTest, PeersEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<KRVLocalizedNetworkError> error;
    std::string returned;
  };
  const Case cases[] = {
      {"close-delimited body", "HTTP/1.1 200 OK\r\n\r\nabc", std::nullopt, "abc"},
      {"before the declared length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       KRVLocalizedNetworkError::connectionError, "abc"},
      {"before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       KRVLocalizedNetworkError::connectionError, "3\r\nabc\r\n"},
      {"before the header ends", "HTTP/1.1 200 OK\r\nContent-Len", KRVLocalizedNetworkError::connectionError, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CompletionRecorder recorder;
    auto c = connections_.next();
    c->addBytes(k.bytes);
    c->addEnd();
    KRVURLSession session = freshSession();
    auto task = session.dataTask(testing::requestFor("http://host.test/a"), ALL, ALL, recorder.handler());
    task->start();
    const TaskOutcome out = recorder.waitForOne();
    EXPECT_EQ(out.error, k.error);
    EXPECT_EQ(out.text(), k.returned);
    EXPECT_TRUE(c->invalidate());
  }
}

TEST_F(DataTaskTest, UnreadableContentLengthIsAnHttpError) {
  auto c = connections_.next();
  c->addBytes("HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nabc");
  c->addEnd();
  const TaskOutcome out = get(c);
  EXPECT_EQ(out.error, KRVLocalizedNetworkError::httpError);
  ASSERT_TRUE(out.response) << "the header parsed so far goes to the caller";
  EXPECT_FALSE(out.response->contentLength);
}

TEST_F(DataTaskTest, DynamicPayloadRepeatsOrCutsTheBody) {
  const std::vector<uint8_t> body = pattern(40000, 3);
  for (const int64_t total : {int64_t{100000}, int64_t{25000}}) {
    SCOPED_TRACE(total);
    CompletionRecorder recorder;
    auto c = connections_.next();
    c->addBytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    platform::UrlRequest request = testing::requestFor("http://host.test/up");
    setHttpMethod(request, HttpMethod::Post);
    request.httpBody = body;
    KRVURLSession session = freshSession();
    auto task = session.dataTask(request, ALL, ALL, recorder.handler());
    task->setMaxWriteBytes(total);
    task->start();
    const TaskOutcome out = recorder.waitForOne();
    ASSERT_FALSE(out.error);
    const std::string written = c->written();
    const size_t headerEnd = written.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_THAT(written.substr(0, headerEnd), HasSubstr("Content-Length: " + std::to_string(total)));
    std::vector<uint8_t> expected;
    while (static_cast<int64_t>(expected.size()) < total) {
      const size_t n = std::min(body.size(), static_cast<size_t>(total) - expected.size());
      expected.insert(expected.end(), body.begin(), body.begin() + static_cast<ptrdiff_t>(n));
    }
    const std::string sent = written.substr(headerEnd + 4);
    EXPECT_TRUE(sent == std::string(expected.begin(), expected.end())) << sent.size() << " body bytes";
  }
}

TEST_F(DataTaskTest, PartialWritesContinueOnTheNextReadiness) {
  auto c = connections_.next();
  c->limitWrites({10, 0, 7});
  c->addBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  platform::UrlRequest request = testing::requestFor("http://host.test/p");
  request.httpBody = pattern(300, 9);
  auto task = session_.dataTask(request, ALL, ALL, recorder_.handler());
  task->start();
  const TaskOutcome out = recorder_.waitForOne();
  ASSERT_FALSE(out.error);
  const std::vector<int64_t> sizes = c->writeSizes();
  ASSERT_GE(sizes.size(), 4u);
  EXPECT_EQ(sizes[0], 10);
  EXPECT_EQ(sizes[1], 0);
  EXPECT_EQ(sizes[2], 7);
  const std::string written = c->written();
  EXPECT_EQ(written.substr(0, 6), "GET /p");
  EXPECT_EQ(written.size(), written.find("\r\n\r\n") + 4 + 300) << "every byte, once, in order";
}

// Which exchanges give their connection back for another request.
TEST_F(DataTaskTest, ReuseOnlyWhenTheBodyEndedAtItsFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    int64_t download;
    bool reusable;
    std::string later = "";  // a further read's bytes
  };
  const Case cases[] = {
      {"declared length met", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", ALL, true},
      {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1", ALL, false},
      {"cut by the download limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012", 3, false, "3456789"},
      {"whole body within the limit's read", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 3, true},
      {"last chunk and empty trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", ALL,
       true},
      {"trailer field", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: y\r\n\r\n", ALL, false},
      {"trailer not read", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n", ALL, false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, Close\r\nContent-Length: 1\r\n\r\na", ALL,
       false},
      {"empty body, limit 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, true},
      {"body left, limit 0", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", 0, false, "abcd"},
      {"failed exchange", "HTTP/2 200\r\n\r\n", ALL, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CompletionRecorder recorder;
    auto c = connections_.next();
    c->addBytes(k.bytes);
    if (!k.later.empty()) c->addBytes(k.later);
    KRVURLSession session = freshSession();
    auto task = session.dataTask(testing::requestFor("http://host.test/a"), k.download, ALL, recorder.handler());
    task->start();
    recorder.waitForOne();
    EXPECT_EQ(keptForReuse(session, c), k.reusable);
    EXPECT_EQ(c->closed(), !k.reusable);
  }
}

TEST_F(DataTaskTest, ReturnLimit) {
  struct Case {
    int64_t set;
    int64_t readsBack;
    size_t returned;  // of a 10-byte body
  };
  const Case cases[] = {{ALL, 1000000, 10}, {2000000, 1000000, 10}, {0, 0, 0}, {4, 4, 4}, {1000000, 1000000, 10}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.set);
    CompletionRecorder recorder;
    auto c = connections_.next();
    c->addBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    KRVURLSession session = freshSession();
    auto task = session.dataTask(testing::requestFor("http://host.test/a"), ALL, k.set, recorder.handler());
    EXPECT_EQ(task->maxReturnBytes(), k.readsBack);
    task->start();
    const TaskOutcome out = recorder.waitForOne();
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.data.size(), k.returned);
  }
}

TEST_F(DataTaskTest, ConnectionFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTCPConnection&)> script;
    KRVLocalizedNetworkError error;
  };
  const Case cases[] = {
      {"failure without an error", [](ScriptedTCPConnection& c) { c.failOpen(std::nullopt); },
       KRVLocalizedNetworkError::connectionError},
      {"connect time-out", [](ScriptedTCPConnection& c) { c.failOpen(KRVLocalizedNetworkError::timedOut); },
       KRVLocalizedNetworkError::timedOut},
      {"write fails", [](ScriptedTCPConnection& c) { c.failWrite(0); }, KRVLocalizedNetworkError::connectionError},
      {"read fails", [](ScriptedTCPConnection& c) { c.addReadFailure(); }, KRVLocalizedNetworkError::connectionError},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CompletionRecorder recorder;
    auto c = connections_.next();
    k.script(*c);
    KRVURLSession session = freshSession();
    auto task = session.dataTask(testing::requestFor("http://host.test/a"), ALL, ALL, recorder.handler());
    task->start();
    const TaskOutcome out = recorder.waitForOne();
    EXPECT_EQ(out.error, k.error);
    EXPECT_TRUE(c->invalidate());
    EXPECT_TRUE(c->closed());
  }
}

// A pooled connection whose server ended it while it was idle (a keep-alive
// shorter than the pool's) is not lent again: the next request goes out on
// a new connection.
TEST_F(DataTaskTest, AnIdleConnectionItsServerClosedIsNotLentAgain) {
  auto first = connections_.next();
  first->addBytes("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
  EXPECT_FALSE(get(first).error);
  ASSERT_TRUE(keptForReuse(first));
  first->addEnd();  // the server's keep-alive ran out
  auto second = connections_.next();
  second->addBytes("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
  CompletionRecorder recorder;
  auto task = session_.dataTask(testing::requestFor("http://host.test/a"), ALL, ALL, recorder.handler());
  task->start();
  const TaskOutcome out = recorder.waitForOne();
  EXPECT_FALSE(out.error) << log_.dump();
  EXPECT_EQ(out.text(), "b");
  EXPECT_TRUE(first->closed());
  EXPECT_THAT(second->written(), HasSubstr("GET /a HTTP/1.1\r\n"));
  EXPECT_TRUE(keptForReuse(second));
}

// A connection lent again that fails before any byte of its answer (the
// server closed it as the request went out) carries a request that may be
// repeated once more, over a new connection; a POST, or a failure after
// part of the answer, ends the exchange.
TEST_F(DataTaskTest, ARequestThatMayBeRepeatedIsSentOnceMoreOnANewConnection) {
  struct Case {
    const char* name;
    const char* method;
    // What the reused connection does once the request was written (or at
    // the write).
    std::function<void(ScriptedTCPConnection&)> fails;
    bool failsAtTheWrite;
    std::optional<KRVLocalizedNetworkError> error;
  };
  const Case cases[] = {
      {"GET, the write fails", "GET", [](ScriptedTCPConnection& c) { c.failWrite(1); }, true, std::nullopt},
      {"GET, the server ends before answering", "GET", [](ScriptedTCPConnection& c) { c.feedEnd(); }, false,
       std::nullopt},
      {"PUT, the read fails", "PUT",
       [](ScriptedTCPConnection& c) {
         c.addReadFailure();
         c.feed("");  // announces readiness: the next read fails
       },
       false, std::nullopt},
      {"POST, the write fails", "POST", [](ScriptedTCPConnection& c) { c.failWrite(1); }, true,
       KRVLocalizedNetworkError::connectionError},
      {"GET, part of the answer came", "GET",
       [](ScriptedTCPConnection& c) {
         c.feed("HTTP/1.1 200");
         c.feedEnd();
       },
       false, KRVLocalizedNetworkError::connectionError},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KRVURLSession session = freshSession();
    auto reused = connections_.next();
    reused->addBytes("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    {
      CompletionRecorder recorder;
      auto task = session.dataTask(testing::requestFor("http://host.test/a"), ALL, ALL, recorder.handler());
      task->start();
      ASSERT_FALSE(recorder.waitForOne().error);
    }
    ASSERT_TRUE(keptForReuse(session, reused));
    if (k.failsAtTheWrite) k.fails(*reused);
    const size_t madeBefore = connections_.made().size();
    std::shared_ptr<ScriptedTCPConnection> fresh;
    if (!k.error) {
      fresh = connections_.next();
      fresh->addBytes("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
    }
    CompletionRecorder recorder;
    platform::UrlRequest request = testing::requestFor("http://host.test/a");
    request.httpMethod = k.method;
    auto task = session.dataTask(request, ALL, ALL, recorder.handler());
    task->start();
    if (!k.failsAtTheWrite) {
      ASSERT_TRUE(testing::eventually([&] { return countOf(reused->written(), " /a HTTP/1.1") == 2; }));
      k.fails(*reused);
    }
    const TaskOutcome out = recorder.waitForOne();
    EXPECT_EQ(out.error, k.error) << log_.dump();
    EXPECT_TRUE(reused->invalidate());
    if (!k.error) {
      EXPECT_EQ(out.text(), "b");
      EXPECT_THAT(fresh->written(), HasSubstr(std::string(k.method) + " /a HTTP/1.1\r\n"));
    } else {
      EXPECT_EQ(connections_.made().size(), madeBefore) << "no second attempt";
    }
  }
}

TEST_F(DataTaskTest, CompletesOnceAlsoWhenAFailureFollows) {
  auto c = connections_.next();
  c->addBytes("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
  auto task = session_.dataTask(testing::requestFor("http://host.test/a"), ALL, ALL, recorder_.handler());
  task->start();
  EXPECT_FALSE(recorder_.waitForOne().error);
  task->didFailWithError(*c, KRVLocalizedNetworkError::connectionError);
  task->updateHttpState(HttpTransactionState::error, KRVLocalizedNetworkError::httpError);
  ASSERT_TRUE(testing::eventually([&] { return log_.texts().size() > 0 && [&] {
    for (const auto& t : log_.texts()) if (t == "HTTP setComplete called multiple times") return true;
    return false;
  }(); }));
  EXPECT_EQ(recorder_.count(), 1u);
}

TEST_F(DataTaskTest, CancelBeforeStartSendsNothing) {
  auto task = session_.dataTask(testing::requestFor("http://host.test/a"), ALL, ALL, recorder_.handler());
  task->cancel();
  task->start();
  task.reset();
  EXPECT_TRUE(testing::eventually([&] { return connections_.made().empty(); }));
  EXPECT_EQ(recorder_.count(), 0u);
}

// A task stopped mid-exchange (cancelled, closed or released) hands its
// connection back once, never for reuse, and completes nothing.
TEST_F(DataTaskTest, StoppedMidExchangeHandsTheConnectionBackInvalidated) {
  for (const char* how : {"cancel", "close", "release"}) {
    SCOPED_TRACE(how);
    CompletionRecorder recorder;
    auto c = connections_.next();  // no answer scripted: the task waits
    KRVURLSession session = freshSession();
    auto task = session.dataTask(testing::requestFor("http://host.test/a"), ALL, ALL, recorder.handler());
    task->start();
    ASSERT_TRUE(testing::eventually([&] { return !c->written().empty(); }));
    if (std::string(how) == "cancel") task->cancel();
    if (std::string(how) == "close") task->close();
    task.reset();
    EXPECT_TRUE(testing::eventually([&] { return c->closed(); }));
    EXPECT_TRUE(c->invalidate());
    EXPECT_FALSE(c->inUse());
    c->feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(recorder.count(), 0u);
  }
}

TEST_F(DataTaskTest, UploadFromMemoryLeavesTheCallersRequest) {
  auto c = connections_.next();
  c->addBytes("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  platform::UrlRequest request = testing::requestFor("http://host.test/u");
  setHttpMethod(request, HttpMethod::Put);
  auto task = session_.uploadTask(request, {'a', 'b', 'c'}, recorder_.handler());
  EXPECT_FALSE(request.httpBody);
  EXPECT_EQ(task->maxDownloadBytes(), 0);
  EXPECT_EQ(task->maxReturnBytes(), 0);
  task->start();
  EXPECT_FALSE(recorder_.waitForOne().error);
  EXPECT_THAT(c->written(), HasSubstr("PUT /u HTTP/1.1\r\n"));
  EXPECT_THAT(c->written(), HasSubstr("Content-Length: 3\r\n"));
  EXPECT_EQ(c->written().substr(c->written().size() - 3), "abc");
}

class FileUploadTest : public DataTaskTest {
 protected:
  std::string file(const std::vector<uint8_t>& bytes) {
    const std::string path = files_.file("upload" + std::to_string(++count_));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  TaskOutcome upload(const std::shared_ptr<ScriptedTCPConnection>& c, const std::string& path, uint64_t announced) {
    c->addBytes("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    CompletionRecorder recorder;
    platform::UrlRequest request = testing::requestFor("http://host.test/f");
    setHttpMethod(request, HttpMethod::Put);
    KRVURLSession session = freshSession();
    auto task = session.uploadTask(request, path, announced, recorder.handler());
    EXPECT_TRUE(task);
    if (!task) return {};
    task->start();
    return recorder.waitForOne();
  }
  static std::string bodyOf(const std::string& written) { return written.substr(written.find("\r\n\r\n") + 4); }

  testing::TempDir files_;
  int count_ = 0;
};

TEST_F(FileUploadTest, SendsTheFileInPiecesBehindItsLength) {
  struct Case {
    size_t size;
    uint64_t announced;
    std::optional<KRVLocalizedNetworkError> error;
    size_t sent;
  };
  const Case cases[] = {
      {0, 0, std::nullopt, 0},
      {1, 1, std::nullopt, 1},
      {1048577, 1048577, std::nullopt, 1048577},
      {1000, 600, std::nullopt, 600},                             // the file grew: no more than announced
      {1048576, 2000000, KRVLocalizedNetworkError::httpError, 1048576},  // it ended early
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const std::vector<uint8_t> bytes = pattern(k.size, 5);
    auto c = connections_.next();
    const TaskOutcome out = upload(c, file(bytes), k.announced);
    EXPECT_EQ(out.error, k.error);
    const std::string body = bodyOf(c->written());
    EXPECT_TRUE(body == std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(k.sent))) << body.size();
    EXPECT_THAT(c->written(), HasSubstr("Content-Length: " + std::to_string(k.size == 0 ? 0 : k.announced) + "\r\n"));
    if (k.size == 1048577) {
      const std::vector<int64_t> sizes = c->writeSizes();
      ASSERT_EQ(sizes.size(), 2u);
      EXPECT_EQ(sizes[1], 1) << "the header with the first 1,048,576 bytes, then the last byte";
    }
    if (k.error) {
      EXPECT_TRUE(c->invalidate());
    }
  }
}

TEST_F(FileUploadTest, NoTaskWithoutAFile) {
  EXPECT_FALSE(session_.uploadTask(testing::requestFor("http://host.test/f"), files_.file("absent"), 3,
                                   recorder_.handler()));
}

}  // namespace
}  // namespace krv::support
