// The benchmark's delaying relay: what goes in comes out unchanged both
// ways, on connections at once, and chunks sent one after another without
// waiting are each delayed by the fixed time, not one after another. The
// delay is checked on a clock the test moves by hand, never on the time
// things take.
#include "relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_folder.h"

namespace kvalt::testing {
namespace {

using bench::Relay;
using bench::RelayClock;
using namespace std::chrono_literals;

// A unix socket standing for the server, in the test's own folder.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (folder_ / "server.sock").string();
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof at.sun_path);
    std::memcpy(at.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
  }
  // The server's end of the next connection the relay makes. The relay
  // tries the far side once when it starts: that connection is skipped.
  int AcceptServer() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return fd;
      if (!probe_taken_) {
        probe_taken_ = true;
        close(fd);
        continue;
      }
      return fd;
    }
  }
  static int ConnectClient(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Reads until `n` bytes or the end; waits at most 20 s for each read, so
  // that a relay that holds bytes back fails the test instead of hanging it.
  static std::string ReadBytes(int fd, std::size_t n) {
    std::string got;
    char buf[8192];
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  static void SendAll(int fd, const std::string& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min(piece, bytes.size() - at);
      const ssize_t w = send(fd, bytes.data() + at, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      at += static_cast<std::size_t>(w);
    }
  }
  static std::string Noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
  }

  TestFolder folder_{"relay"};
  std::string path_;
  int listener_ = -1;
  bool probe_taken_ = false;
};

// Two connections at once, each carrying a megabyte each way at the same
// time in pieces of many sizes: every byte arrives, in order, on its own
// connection, and each end sees the other's end once it has closed.
TEST_F(RelayTest, BytesPassUnchangedBothWaysOnEachConnection) {
  Relay relay(path_, 250us);
  ASSERT_EQ(relay.Start(), "");
  constexpr std::size_t kBytes = 1 << 20;
  struct Link {
    int client = -1, server = -1;
    std::string up, down, got_up, got_down;
    bool client_saw_end = false, server_saw_end = false;
  } links[2];
  for (int i = 0; i < 2; ++i) {
    links[i].client = ConnectClient(relay.port());
    ASSERT_GE(links[i].client, 0);
    links[i].server = AcceptServer();
    ASSERT_GE(links[i].server, 0);
    links[i].up = Noise(kBytes, 2 * i + 1);
    links[i].down = Noise(kBytes, 2 * i + 2);
  }
  // Each end shuts its sending side only once its own sender is done: a
  // shutdown while another thread still sends on the socket cuts that send.
  std::vector<std::thread> threads;
  for (Link& l : links) {
    threads.emplace_back([&l] {
      std::thread up([&l] { SendAll(l.client, l.up, 1000); });
      l.got_up = ReadBytes(l.server, kBytes);
      up.join();
    });
    threads.emplace_back([&l] {
      std::thread down([&l] { SendAll(l.server, l.down, 7919); });
      l.got_down = ReadBytes(l.client, kBytes);
      down.join();
    });
  }
  for (std::thread& t : threads) t.join();
  threads.clear();
  for (Link& l : links) {
    threads.emplace_back([&l] {
      shutdown(l.server, SHUT_WR);
      l.server_saw_end = ReadBytes(l.server, 1).empty();
    });
    threads.emplace_back([&l] {
      shutdown(l.client, SHUT_WR);
      l.client_saw_end = ReadBytes(l.client, 1).empty();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(links[i].got_up == links[i].up) << links[i].got_up.size() << " bytes came";
    EXPECT_TRUE(links[i].got_down == links[i].down) << links[i].got_down.size() << " bytes came";
    EXPECT_TRUE(links[i].client_saw_end);
    EXPECT_TRUE(links[i].server_saw_end);
    close(links[i].client);
    close(links[i].server);
  }
  relay.Stop();
  const bench::RelayStats s = relay.stats();
  EXPECT_EQ(s.connections, 2);
  EXPECT_EQ(s.bytes[bench::kToServer], 2 * static_cast<int64_t>(kBytes));
  EXPECT_EQ(s.bytes[bench::kToClient], 2 * static_cast<int64_t>(kBytes));
  EXPECT_EQ(relay.failure(), "");
}

// On a clock that stands still until the test moves it: chunks sent one
// after another are all held, all at once (each read at the same moment),
// and all passed on together once the one delay has passed; a relay that
// delayed each after the one before would pass the last one only after N
// delays. Then the same back the other way.
TEST_F(RelayTest, ChunksSentWithoutWaitingAreDelayedOnceEachNotOneAfterAnother) {
  std::atomic<int64_t> now_ns{1'000'000'000};
  auto clock = [&now_ns] {
    return RelayClock::time_point(std::chrono::nanoseconds(now_ns.load()));
  };
  constexpr auto kDelay = 500ms;
  Relay relay(path_, kDelay, clock);
  relay.KeepLog();
  ASSERT_EQ(relay.Start(), "");
  const int client = ConnectClient(relay.port());
  ASSERT_GE(client, 0);
  const int server = AcceptServer();
  ASSERT_GE(server, 0);
  struct Way {
    bench::Direction direction;
    int from, to;
  } ways[] = {{bench::kToServer, client, server}, {bench::kToClient, server, client}};
  constexpr int kChunks = 6;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.direction == bench::kToServer ? "to the server" : "to the client");
    const RelayClock::time_point sent_at = clock();
    std::string sent;
    for (int i = 0; i < kChunks; ++i) {
      const std::string chunk = "chunk " + std::to_string(i) + std::string(100 * i, 'x');
      SendAll(way.from, chunk, chunk.size());
      sent += chunk;
      // Each goes once the relay has read the one before, so that each is
      // a chunk of its own (not merged with the next in one read).
      const int64_t want = i + 1;
      for (int spins = 0; relay.stats().chunks[way.direction] < want && spins < 20000; ++spins)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(relay.stats().chunks[way.direction], want);
    }
    EXPECT_EQ(relay.stats().most_in_flight[way.direction], kChunks);
    now_ns += std::chrono::nanoseconds(kDelay).count();
    EXPECT_TRUE(ReadBytes(way.to, sent.size()) == sent);
    std::vector<bench::RelayedChunk> passed;
    for (const bench::RelayedChunk& c : relay.log())
      if (c.direction == way.direction) passed.push_back(c);
    ASSERT_EQ(passed.size(), static_cast<std::size_t>(kChunks));
    for (const bench::RelayedChunk& c : passed) {
      EXPECT_TRUE(c.read == sent_at);
      EXPECT_TRUE(c.due == sent_at + kDelay);
      EXPECT_TRUE(c.passed == sent_at + kDelay) << "passed on after one delay, not more";
    }
  }
  close(client);
  close(server);
  relay.Stop();
  EXPECT_EQ(relay.failure(), "");
}

// A far side that is not there is told when the relay starts, by its name.
TEST_F(RelayTest, AFarSideThatIsNotThereIsToldAtStart) {
  const std::string missing = (folder_ / "no-server.sock").string();
  Relay relay(missing, 0ns);
  const std::string e = relay.Start();
  EXPECT_NE(e.find("cannot connect to " + missing), std::string::npos) << e;
  Relay bad("no-port-here", 0ns);
  EXPECT_NE(bad.Start().find("neither a socket path nor host:port"), std::string::npos);
}

}  // namespace
}  // namespace kvalt::testing
