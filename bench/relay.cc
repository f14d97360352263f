// The delaying relay: one thread accepts on 127.0.0.1, and each connection
// gets a thread of its own that reads both sockets, queues what it reads
// with its due time and writes it out once due.
#include "relay.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kvalt::bench {

RelayClock::time_point DelayLine::Push(RelayClock::time_point now, std::string bytes) {
  const RelayClock::time_point due = now + delay_;
  queue_.push_back({due, std::move(bytes)});
  most_ = std::max(most_, queue_.size());
  return due;
}

std::size_t DelayLine::TakeDue(RelayClock::time_point now, std::string& out) {
  std::size_t n = 0;
  while (!queue_.empty() && queue_.front().due <= now) {
    out += queue_.front().bytes;
    queue_.pop_front();
    ++n;
  }
  return n;
}

namespace {

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void NoDelay(int fd) {
  // Nagle's algorithm would hold a small answer back until the last one is
  // acknowledged: a delay of its own on top of the relay's.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void NonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

Relay::Relay(std::string far, std::chrono::nanoseconds delay, Clock clock)
    : far_(std::move(far)), delay_(delay), clock_(std::move(clock)) {}

Relay::~Relay() {
  Stop();
}

std::string Relay::Start() {
  if (pipe2(wake_, O_CLOEXEC) != 0) return Errno("relay: pipe");
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return Errno("relay: socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = 0;
  socklen_t len = sizeof at;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    return Errno("relay: bind to 127.0.0.1");
  if (listen(listener_, 64) != 0) return Errno("relay: listen");
  if (getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return Errno("relay: getsockname");
  port_ = ntohs(at.sin_port);
  // The far side is tried once now, so that a wrong path is told at once
  // rather than as a connection the client sees closed.
  std::string error;
  const int probe = ConnectFar(error);
  if (probe < 0) return error;
  close(probe);
  acceptor_ = std::thread([this] { Accept(); });
  return {};
}

void Relay::Stop() {
  if (wake_[1] >= 0) {
    const char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
      // The pipe cannot be full (one byte is ever written): nothing to do.
    }
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  for (int* fd : {&listener_, &wake_[0], &wake_[1]})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

RelayStats Relay::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

std::vector<RelayedChunk> Relay::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::string Relay::failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

void Relay::Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_.empty()) failure_ = what;
}

int Relay::ConnectFar(std::string& error) const {
  if (!far_.empty() && far_.front() == '/') {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    if (far_.size() >= sizeof at.sun_path) {
      error = "relay: the socket path " + far_ + " is too long";
      return -1;
    }
    std::memcpy(at.sun_path, far_.c_str(), far_.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      error = Errno(("relay: cannot connect to " + far_).c_str());
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }
  const std::size_t colon = far_.rfind(':');
  if (colon == std::string::npos) {
    error = "relay: " + far_ + " is neither a socket path nor host:port";
    return -1;
  }
  addrinfo hints{}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  const std::string host = far_.substr(0, colon), port = far_.substr(colon + 1);
  if (int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0) {
    error = "relay: cannot find " + far_ + ": " + gai_strerror(e);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    error = Errno(("relay: cannot connect to " + far_).c_str());
    return -1;
  }
  NoDelay(fd);
  return fd;
}

void Relay::Accept() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Fail(Errno("relay: poll"));
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      Fail(Errno("relay: accept"));
      return;
    }
    NoDelay(client);
    std::string error;
    const int server = ConnectFar(error);
    if (server < 0) {
      Fail(error);
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++stats_.connections;
    threads_.emplace_back([this, client, server] { Serve(client, server); });
  }
}

void Relay::Serve(int client, int server) {
  // The kernel's default slack (50 µs) on every timed wait would be a fifth
  // of a 0.25 ms delay; the relay's own lateness is counted in its stats.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  NonBlocking(client);
  NonBlocking(server);
  // Direction d reads from[d] and writes to[d].
  const int from[2] = {client, server}, to[2] = {server, client};
  DelayLine lines[2] = {DelayLine(delay_), DelayLine(delay_)};
  std::string out[2];                          // due, not yet taken by the far socket
  bool ended[2] = {};                          // from[d] has nothing more to send
  bool shut[2] = {};                           // to[d] was told so
  std::deque<RelayClock::time_point> dues[2];  // of the chunks queued, for the log and lateness
  std::deque<std::size_t> sizes[2];
  std::deque<RelayClock::time_point> reads[2];
  std::vector<char> buffer(1 << 16);
  while (!(shut[0] && shut[1])) {
    const RelayClock::time_point now = clock_();
    for (int d = 0; d < 2; ++d) {
      const std::size_t n = lines[d].TakeDue(now, out[d]);
      if (n) {
        std::lock_guard<std::mutex> lock(mu_);
        for (std::size_t i = 0; i < n; ++i) {
          stats_.late_ns += std::chrono::nanoseconds(now - dues[d].front()).count();
          if (keep_log_)
            log_.push_back({static_cast<Direction>(d), sizes[d].front(), reads[d].front(),
                            dues[d].front(), now});
          dues[d].pop_front();
          sizes[d].pop_front();
          reads[d].pop_front();
        }
      }
      while (!out[d].empty()) {
        const ssize_t w = send(to[d], out[d].data(), out[d].size(), MSG_NOSIGNAL);
        if (w > 0) {
          out[d].erase(0, static_cast<std::size_t>(w));
          continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // The far end is gone: what it would have been sent is lost, as
        // on a link whose peer closed.
        out[d].clear();
        ended[d] = true;
        break;
      }
      if (ended[d] && lines[d].empty() && out[d].empty() && !shut[d]) {
        shutdown(to[d], SHUT_WR);
        shut[d] = true;
      }
    }
    if (shut[0] && shut[1]) break;
    pollfd p[3];
    for (int d = 0; d < 2; ++d) {
      // Socket from[d] is read for direction d and written for the other.
      short events = 0;
      if (!ended[d]) events |= POLLIN;
      if (!out[1 - d].empty()) events |= POLLOUT;
      p[d] = {events ? from[d] : -1, events, 0};
    }
    p[2] = {wake_[0], POLLIN, 0};
    timespec wait{}, *timeout = nullptr;
    if (!lines[0].empty() || !lines[1].empty()) {
      RelayClock::time_point next = RelayClock::time_point::max();
      for (const DelayLine& l : lines)
        if (!l.empty()) next = std::min(next, l.next_due());
      // At most 2 ms at a time, so that a clock moved by hand is noticed.
      auto ns = std::chrono::nanoseconds(next - now).count();
      ns = std::clamp<decltype(ns)>(ns, 0, 2'000'000);
      wait.tv_sec = 0;
      wait.tv_nsec = static_cast<long>(ns);
      timeout = &wait;
    }
    if (ppoll(p, 3, timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      Fail(Errno("relay: ppoll"));
      break;
    }
    if (p[2].revents) break;
    for (int d = 0; d < 2; ++d) {
      if (ended[d] || !(p[d].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = recv(from[d], buffer.data(), buffer.size(), 0);
      if (r > 0) {
        const RelayClock::time_point read = clock_();
        const RelayClock::time_point due =
            lines[d].Push(read, std::string(buffer.data(), static_cast<std::size_t>(r)));
        dues[d].push_back(due);
        sizes[d].push_back(static_cast<std::size_t>(r));
        reads[d].push_back(read);
        std::lock_guard<std::mutex> lock(mu_);
        ++stats_.chunks[d];
        stats_.bytes[d] += r;
        stats_.most_in_flight[d] =
            std::max<int64_t>(stats_.most_in_flight[d], static_cast<int64_t>(lines[d].in_flight()));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended[d] = true;  // closed, or reset: nothing more comes this way
      }
    }
  }
  close(client);
  close(server);
}

}  // namespace kvalt::bench
