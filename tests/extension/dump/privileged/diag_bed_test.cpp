#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extension/diag/diag_files.h"
#include "util/dump/tcp_connections.h"
#include "tests/fixtures/netns.h"

namespace diag_bed_test {

using krv::testing::NetNamespace;

bool collect(const char* text, void* context) {
  static_cast<std::string*>(context)->append(text);
  return true;
}

struct Row {
  int version;
  unsigned sendQueue, receiveQueue;
  std::string state, local, remote;
};

std::vector<Row> rows(const std::string& table) {
  std::vector<Row> out;
  size_t at = table.find("\r\n");
  while (at != std::string::npos && at + 2 < table.size()) {
    const size_t end = table.find("\r\n", at + 2);
    const std::string line = table.substr(at + 2, end - at - 2);
    Row r{};
    char state[32], local[64], remote[64];
    if (std::sscanf(line.c_str(), "[tcp%d] %u %u %31s %63s %63s", &r.version, &r.sendQueue, &r.receiveQueue, state,
                    local, remote) == 6) {
      r.state = state;
      r.local = local;
      r.remote = remote;
      out.push_back(r);
    }
    at = end;
  }
  return out;
}

// A listener, a connection to it and five bytes the accepting side has not read.
struct LoopbackPair {
  int listener = -1, client = -1, server = -1;
  LoopbackPair(int family, uint16_t port) {
    listener = socket(family, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), length), 0);
    EXPECT_EQ(listen(listener, 4), 0);
    client = socket(family, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), length), 0);
    server = accept(listener, nullptr, nullptr);
    EXPECT_EQ(send(client, "hello", 5, 0), 5);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) close(fd);
    }
  }
};

TEST(DiagBedTest, ConnectionTableOfANamespace) {
  KRV_REQUIRE_PRIVILEGES();
  NetNamespace ns("dump");
  ASSERT_TRUE(ns.ok());
  std::string table;
  ns.runInside([&] {
    LoopbackPair v4(AF_INET, 7001);
    LoopbackPair v6(AF_INET6, 7002);
    // The unread bytes are in the accepting socket's queue once they arrive.
    for (int i = 0; i < 100; ++i) {
      int pending = 0;
      if (ioctl(v4.server, FIONREAD, &pending) == 0 && pending == 5 && ioctl(v6.server, FIONREAD, &pending) == 0 &&
          pending == 5)
        break;
      usleep(10000);
    }
    dumpTcpConnectionTable(collect, &table);
  });
  ASSERT_EQ(table.rfind("Proto  SendQ RecvQ State", 0), 0u) << table;
  const std::vector<Row> found = rows(table);
  for (int version : {4, 6}) {
    const std::string port = version == 4 ? ":7001" : ":7002";
    bool listening = false, receiving = false;
    for (const Row& r : found) {
      if (r.version != version) continue;
      const bool ours = r.local.size() > port.size() && r.local.compare(r.local.size() - port.size(), port.size(), port) == 0;
      if (ours && r.state == "LISTEN") listening = r.sendQueue == 0 && r.receiveQueue == 0;
      if (ours && r.state == "ESTABLISHED" && r.receiveQueue == 5) receiving = true;
    }
    EXPECT_TRUE(listening) << version << "\n" << table;
    EXPECT_TRUE(receiving) << version << "\n" << table;
  }
}

TEST(DiagBedTest, ANamespaceWithoutSocketsHasTheHeaderOnly) {
  KRV_REQUIRE_PRIVILEGES();
  NetNamespace ns("empty");
  ASSERT_TRUE(ns.ok());
  std::string table;
  ns.runInside([&] { dumpTcpConnectionTable(collect, &table); });
  EXPECT_EQ(table,
            "Proto  SendQ RecvQ State        Local Address            Foreign Address         \r\n");
}

TEST(DiagBedTest, AnAddedRouteIsInTheRouteTableFile) {
  KRV_REQUIRE_PRIVILEGES();
  NetNamespace ns("route");
  NetNamespace peer("rpeer");
  ASSERT_TRUE(ns.ok() && peer.ok());
  ASSERT_TRUE(ns.linkTo(peer, "krvd0", "10.9.0.1/24", "krvd1", "10.9.0.2/24"));
  ASSERT_EQ(ns.exec("ip route add 10.77.0.0/16 via 10.9.0.2"), 0);
  char pattern[] = "/tmp/krv-diagbed-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  DiagnosticSources s;
  s.sessionConnected = [] { return false; };
  s.clientStarted = [] { return false; };
  s.directory = [&]() -> std::optional<std::string> { return root; };
  s.storedPolicy = [] { return std::nullopt; };
  s.settings = [](DumpTextWriter, void*) {};
  setDiagnosticSources(s);
  std::vector<KRVDiagnosticFile> files;
  ns.runInside([&] { files = diagWriteDiagnosticFiles(); });
  setDiagnosticSources({});
  for (const KRVDiagnosticFile& f : files) {
    if (f.fileHandle >= 0) close(f.fileHandle);
  }
  std::ifstream in(root + "/routeTable.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove_all(root);
  EXPECT_NE(text.find("10.77.0.0/16 -->         10.9.0.2    krvd0 RTF_UP RTF_GATEWAY"), std::string::npos) << text;
}

}  // namespace diag_bed_test
