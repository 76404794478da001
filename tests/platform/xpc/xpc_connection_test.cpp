#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/xpc/xpc_connection.h"
#include "tests/fixtures/bounded_wait.h"

namespace krv::platform::xpc {
namespace xpc_connection_test {

using namespace std::chrono_literals;

// The bound of the calls and waits that must succeed: a watchdog (a frame of
// several MiB through the sanitizers on a loaded machine takes seconds).
constexpr auto kCallBound = krv::testing::kTestWaitBound;

SchemaTable echoSchema() {
  SchemaTable table;
  table["Echo:withReply:"] = {{kClassPlist}, true, {}};
  table["Note:"] = {{kClassString}, false, {}};
  table["Read:withReply:"] = {{kClassFileHandle}, true, {}};
  table["SendIPC:withReply:"] = {{kClassDictionary | kClassString | kClassNumber}, true, {}};
  table["Silent:withReply:"] = {{}, true, {}};
  return table;
}

struct Pair {
  std::shared_ptr<Connection> service;
  std::shared_ptr<Connection> app;
  std::atomic<int> serviceInvalidations{0};
  std::atomic<int> handled{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> notes;

  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    service = Connection::adopt(fds[0], {});
    app = Connection::adopt(fds[1], {});
    service->setExportedSchema(echoSchema());
    service->setHandler([this](Incoming& call) { handle(call); });
    service->setInvalidationHandler([this] {
      {
        std::lock_guard lock(mutex);
        ++serviceInvalidations;
      }
      changed.notify_all();
    });
    service->resume();
    app->resume();
  }

  void handle(Incoming& call) {
    {
      std::lock_guard lock(mutex);
      ++handled;
    }
    changed.notify_all();
    if (call.selector == "Echo:withReply:" || call.selector == "SendIPC:withReply:") {
      call.reply(call.arguments);
    } else if (call.selector == "Note:") {
      std::lock_guard lock(mutex);
      notes.push_back(call.arguments[0].get<std::string>());
      changed.notify_all();
    } else if (call.selector == "Read:withReply:") {
      char buffer[16] = {};
      const int fd = call.descriptors.at(*fileHandleIndex(call.arguments[0])).get();
      const ssize_t got = ::read(fd, buffer, sizeof(buffer));
      call.reply(Value::array({std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0)}));
    }
    // "Silent:withReply:" never answers.
  }

  void waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kCallBound, done);
  }
};

TEST(XpcConnection, CallReplyOneWayAndLargeFrames) {
  Pair pair;
  const auto result = pair.app->callSync("Echo:withReply:", Value::array({Value{{"a", "b"}}}), kCallBound);
  ASSERT_EQ(result.status, CallStatus::Ok);
  EXPECT_EQ(result.arguments, Value::array({Value{{"a", "b"}}}));

  // A frame that spans many records comes back whole.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  big[12345] = 'y';
  const auto large = pair.app->callSync("Echo:withReply:", Value::array({big}), kCallBound);
  ASSERT_EQ(large.status, CallStatus::Ok);
  EXPECT_EQ(large.arguments[0].get<std::string>(), big);

  ASSERT_TRUE(pair.app->send("Note:", Value::array({"first"})));
  ASSERT_TRUE(pair.app->send("Note:", Value::array({"second"})));
  pair.waitFor([&] { return pair.notes.size() == 2; });
  EXPECT_EQ(pair.notes, (std::vector<std::string>{"first", "second"}));

  std::promise<CallResult> asyncReply;
  pair.app->callAsync("Echo:withReply:", Value::array({5}),
                      [&](CallResult r) { asyncReply.set_value(std::move(r)); });
  const auto asyncResult = asyncReply.get_future().get();
  EXPECT_EQ(asyncResult.status, CallStatus::Ok);
  EXPECT_EQ(asyncResult.arguments, Value::array({5}));
}

TEST(XpcConnection, PassesDescriptors) {
  Pair pair;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::write(pipeFds[1], "hello", 5), 5);
  ::close(pipeFds[1]);
  const auto result =
      pair.app->callSync("Read:withReply:", Value::array({fileHandleValue(0)}), kCallBound, {pipeFds[0]});
  ::close(pipeFds[0]);
  ASSERT_EQ(result.status, CallStatus::Ok);
  EXPECT_EQ(result.arguments[0], "hello");
}

TEST(XpcConnection, SchemaRefusesBeforeTheHandler) {
  Pair pair;
  struct Case {
    const char* selector;
    Value arguments;
  } cases[] = {
      {"SendIPC:withReply:", Value::array({Value{{"MessageType", 1}, {"L", Value::array({1})}}})},
      {"Unknown:withReply:", Value::array()},
      {"Echo:withReply:", Value::array({1, 2})},
      {"Read:withReply:", Value::array({fileHandleValue(0)})},  // no descriptor came along
      {"Note:", Value::array({"call to a one-way method"})},
  };
  for (const auto& c : cases) {
    const auto result = pair.app->callSync(c.selector, c.arguments, kCallBound);
    EXPECT_EQ(result.status, CallStatus::Refused) << c.selector;
  }
  // A refused one-way message is dropped; the connection stays up.
  EXPECT_TRUE(pair.app->send("Echo:withReply:", Value::array({1})));
  EXPECT_EQ(pair.app->callSync("Echo:withReply:", Value::array({1}), kCallBound).status, CallStatus::Ok);
  EXPECT_EQ(pair.handled.load(), 1);
}

TEST(XpcConnection, SilentPeerAnswersTimedOutWithinTheBound) {
  Pair pair;
  const auto result = pair.app->callSync("Silent:withReply:", Value::array(), 50ms);
  EXPECT_EQ(result.status, CallStatus::TimedOut);
  EXPECT_TRUE(pair.app->valid());
}

TEST(XpcConnection, PeerDeathFailsPendingRepliesAndInvalidatesOnce) {
  Pair pair;
  std::promise<CallResult> pending;
  pair.app->callAsync("Silent:withReply:", Value::array(),
                      [&](CallResult r) { pending.set_value(std::move(r)); });
  auto syncCall = std::async(std::launch::async, [&] {
    return pair.app->callSync("Silent:withReply:", Value::array(), 3600s);
  });
  pair.waitFor([&] { return pair.handled.load() == 2; });
  pair.service->invalidate();
  pair.service->invalidate();
  EXPECT_EQ(pending.get_future().get().status, CallStatus::Invalidated);
  EXPECT_EQ(syncCall.get().status, CallStatus::Invalidated);
  pair.waitFor([&] { return pair.serviceInvalidations.load() == 1; });
  EXPECT_EQ(pair.serviceInvalidations.load(), 1);
  EXPECT_FALSE(pair.app->send("Note:", Value::array({"x"})));
  EXPECT_EQ(pair.app->callSync("Echo:withReply:", Value::array({1}), kCallBound).status,
            CallStatus::Invalidated);
}

TEST(XpcConnection, MalformedInputClosesTheConnection) {
  struct Case {
    const char* name;
    std::function<void(int)> write;
  } cases[] = {
      {"not cbor", [](int fd) { EXPECT_TRUE(writeFrameBytes(fd, {0xFF, 0x00, 0x13}, {})); }},
      {"short first record", [](int fd) { EXPECT_EQ(::send(fd, "ab", 2, 0), 2); }},
      {"length over the cap",
       [](int fd) {
         const unsigned char header[4] = {0x01, 0x00, 0x00, 0x01};
         EXPECT_EQ(::send(fd, header, 4, 0), 4);
       }},
      {"length longer than the records",
       [](int fd) {
         const unsigned char header[6] = {0x00, 0x00, 0x00, 0x09, 0xA0, 0xA0};
         EXPECT_EQ(::send(fd, header, 6, 0), 6);
       }},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    auto service = Connection::adopt(fds[0], {});
    std::promise<void> invalidated;
    std::atomic<int> handled{0};
    service->setExportedSchema(echoSchema());
    service->setHandler([&](Incoming&) { ++handled; });
    service->setInvalidationHandler([&] { invalidated.set_value(); });
    service->resume();
    c.write(fds[1]);
    invalidated.get_future().get();
    EXPECT_FALSE(service->valid()) << c.name;
    EXPECT_EQ(handled.load(), 0) << c.name;
    char byte;
    EXPECT_EQ(::recv(fds[1], &byte, 1, 0), 0) << c.name;  // the service hung up
    ::close(fds[1]);
  }
}

// A frame one byte over the cap, sent whole (full records behind its
// length), is refused for its size before anything else is looked at; one
// at the cap is read.
TEST(XpcConnection, AFrameOneByteOverTheCapIsRefusedByTheCap) {
  for (const std::size_t length : {kXpcFrameCap + 1, kXpcFrameCap}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    const int size = 8 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    std::thread writer([&] {
      constexpr std::size_t kRecord = 32 * 1024;
      std::vector<uint8_t> record(kRecord, 0xA5);
      record[0] = static_cast<uint8_t>(length >> 24);
      record[1] = static_cast<uint8_t>(length >> 16);
      record[2] = static_cast<uint8_t>(length >> 8);
      record[3] = static_cast<uint8_t>(length);
      std::size_t left = length + 4;
      while (left > 0) {
        const std::size_t n = std::min(left, kRecord);
        if (::send(fds[1], record.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        left -= n;
        record[0] = record[1] = record[2] = record[3] = 0xA5;
      }
    });
    std::vector<uint8_t> bytes;
    std::vector<Descriptor> descriptors;
    const ReadStatus status = readFrameBytes(fds[0], bytes, descriptors);
    ::close(fds[0]);  // a writer still sending gets EPIPE
    writer.join();
    ::close(fds[1]);
    if (length > kXpcFrameCap) {
      EXPECT_EQ(status, ReadStatus::TooLarge);
    } else {
      EXPECT_EQ(status, ReadStatus::Ok);
      EXPECT_EQ(bytes.size(), kXpcFrameCap);
    }
  }
}

TEST(XpcConnection, WritingToAClosedPeerGivesAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  EXPECT_FALSE(writeFrameBytes(fds[0], encodeFrame(Frame{}), {}));
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[0]);
}

}  // namespace xpc_connection_test
}  // namespace krv::platform::xpc
