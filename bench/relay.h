// A relay on 127.0.0.1 that stands for a network link between a client and
// a server: each chunk it reads is passed on a fixed delay later, in each
// direction, and chunks sent one after another without waiting for an
// answer (a pipeline) are each delayed by that time, not one after another.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvalt::bench {

using RelayClock = std::chrono::steady_clock;

// One direction's schedule: a chunk read at `now` is due at now + delay,
// whatever is queued ahead of it. Due times never go back (the clock is
// steady), so the chunks leave in the order they came.
class DelayLine {
 public:
  explicit DelayLine(std::chrono::nanoseconds delay) : delay_(delay) {}
  // Queues `bytes` read at `now`; gives the time they are due.
  RelayClock::time_point Push(RelayClock::time_point now, std::string bytes);
  // Appends to `out` every chunk due by `now`, in the order they came, and
  // gives how many.
  std::size_t TakeDue(RelayClock::time_point now, std::string& out);
  bool empty() const { return queue_.empty(); }
  RelayClock::time_point next_due() const { return queue_.front().due; }
  std::size_t in_flight() const { return queue_.size(); }
  // The most chunks that were queued at once.
  std::size_t most_in_flight() const { return most_; }

 private:
  struct Chunk {
    RelayClock::time_point due;
    std::string bytes;
  };
  std::chrono::nanoseconds delay_;
  std::deque<Chunk> queue_;
  std::size_t most_ = 0;
};

enum Direction { kToServer = 0, kToClient = 1 };

// A chunk as the relay handled it, when it keeps a log (Relay::KeepLog).
struct RelayedChunk {
  Direction direction;
  std::size_t bytes;
  RelayClock::time_point read, due, passed;  // passed: handed to the far socket
};

// What the relay has passed on, over every connection so far.
struct RelayStats {
  std::array<int64_t, 2> chunks{}, bytes{};
  std::array<int64_t, 2> most_in_flight{};  // the most chunks queued at once in one connection
  int64_t late_ns = 0;                      // summed over chunks: passed on after their due time
  int64_t connections = 0;
};

class Relay {
 public:
  using Clock = std::function<RelayClock::time_point()>;
  // `far`: a unix socket's path (beginning with '/'), or host:port over TCP.
  // `clock` stands for the steady clock in tests, which move it by hand.
  Relay(std::string far, std::chrono::nanoseconds delay, Clock clock = &RelayClock::now);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Listens on 127.0.0.1 on a port of the system's choosing; gives an error
  // text, empty on success. Each connection accepted is joined to a new
  // connection to `far`.
  std::string Start();
  int port() const { return port_; }
  // Keeps a RelayedChunk for every chunk from now on.
  void KeepLog() { keep_log_ = true; }
  // Closes every connection and waits for its thread.
  void Stop();

  RelayStats stats() const;
  std::vector<RelayedChunk> log() const;
  // The first failure of a connection (a far side that refused, a read or a
  // write that failed), or empty.
  std::string failure() const;

 private:
  void Accept();
  void Serve(int client, int server);
  int ConnectFar(std::string& error) const;
  void Fail(const std::string& what);

  const std::string far_;
  const std::chrono::nanoseconds delay_;
  const Clock clock_;
  int listener_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};  // written to on Stop: every thread polls it
  std::atomic<bool> keep_log_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards what follows
  std::vector<std::thread> threads_;
  RelayStats stats_;
  std::vector<RelayedChunk> log_;
  std::string failure_;
};

}  // namespace kvalt::bench
