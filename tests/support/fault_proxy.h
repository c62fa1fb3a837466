// A TCP proxy of the tests' own on 127.0.0.1: a thread accepts on a port of
// its own and forwards each connection to a server's port, and on demand
// misbehaves as a failing camera or network does. Every mode applies at once
// to the connections already open and to new ones:
//   pass     forwards both ways
//   freeze   keeps connections open and forwards nothing: what arrives is
//            held (so the server never blocks on it) and forwarded when the
//            proxy passes again, as a half-open link that recovers
//   drip     forwards 8 bytes every 50 ms each way: a server slow to answer
//   reset    resets every connection (RST, SO_LINGER 0), new ones as accepted
//   down     stops listening and closes every connection; any other mode
//            listens again on the same port, as a camera that restarts
//   garbage  answers whatever a client sends with a reply RTSP cannot read
//            (no status code), and forwards nothing
// Header-only: the media tests use it in-process.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tl::core::test {

class FaultProxy {
 public:
  enum class Mode { pass, freeze, drip, reset, down, garbage };

  explicit FaultProxy(int serverPort) : serverPort_(serverPort) {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    listen();
    thread_ = std::thread([this] { run(); });
  }
  ~FaultProxy() {
    {
      std::lock_guard guard(lock_);
      quit_ = true;
    }
    poke();
    thread_.join();
    for (auto& c : connections_) closeConnection(c, false);
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_);
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/test") const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // The first 64 KiB the clients sent, in the order they came.
  std::string heard() {
    std::lock_guard guard(lock_);
    return heard_;
  }

  // Returns once the proxy's thread applied the mode.
  void set(Mode mode) {
    std::unique_lock guard(lock_);
    wanted_ = mode;
    const uint64_t ticket = ++requested_;
    guard.unlock();
    poke();
    guard.lock();
    appliedChanged_.wait(guard, [&] { return applied_ >= ticket; });
  }

 private:
  struct Connection {
    int client = -1, server = -1;
    std::string toServer, toClient;
  };
  static constexpr size_t kMostHeld = 64u << 20;
  static constexpr size_t kMostHeard = 64u << 10;
  static constexpr size_t kDripBytes = 8;
  static constexpr auto kDripPeriod = std::chrono::milliseconds(50);

  void poke() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Listens on port_ (any free port the first time).
  void listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }

  static void closeWithReset(int fd) {
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
  }
  static void closeConnection(Connection& c, bool reset) {
    if (c.client >= 0) reset ? closeWithReset(c.client) : (void)::close(c.client);
    if (c.server >= 0) reset ? closeWithReset(c.server) : (void)::close(c.server);
    c.client = c.server = -1;
  }

  void accept() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    ++accepted_;
    if (mode_ == Mode::reset) return closeWithReset(client);
    Connection c;
    c.client = client;
    if (mode_ != Mode::garbage) {
      c.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(serverPort_));
      if (::connect(c.server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return closeConnection(c, false);
      fcntl(c.server, F_SETFL, fcntl(c.server, F_GETFL) | O_NONBLOCK);
    }
    connections_.push_back(std::move(c));
  }

  // Reads what `from` has into `held`; false at its end or on an error.
  static bool take(int from, std::string& held) {
    char buffer[65536];
    while (held.size() < kMostHeld) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n > 0) {
        held.append(buffer, static_cast<size_t>(n));
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
  }
  // Writes up to `most` bytes of `held` to `to`; false on an error.
  static bool give(int to, std::string& held, size_t most) {
    while (!held.empty() && most > 0) {
      const ssize_t n = ::send(to, held.data(), std::min(held.size(), most), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      held.erase(0, static_cast<size_t>(n));
      most -= static_cast<size_t>(n);
    }
    return true;
  }

  void apply(Mode mode) {
    if (mode == Mode::reset || mode == Mode::down) {
      for (auto& c : connections_) closeConnection(c, mode == Mode::reset);
      connections_.clear();
    }
    if (mode == Mode::down && listener_ >= 0) {
      ::close(listener_);
      listener_ = -1;
    }
    if (mode != Mode::down && listener_ < 0) listen();
    mode_ = mode;
  }

  void run() {
    auto lastDrip = std::chrono::steady_clock::now();
    while (true) {
      {
        std::lock_guard guard(lock_);
        if (quit_) return;
        if (applied_ != requested_) {
          apply(wanted_);
          applied_ = requested_;
          appliedChanged_.notify_all();
        }
      }
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      const size_t first = fds.size();
      const bool writing = mode_ == Mode::pass || mode_ == Mode::garbage;
      for (const auto& c : connections_) {
        fds.push_back({c.client, static_cast<short>(POLLIN | (writing && !c.toClient.empty() ? POLLOUT : 0)), 0});
        if (c.server >= 0)
          fds.push_back({c.server, static_cast<short>(POLLIN | (writing && !c.toServer.empty() ? POLLOUT : 0)), 0});
      }
      ::poll(fds.data(), fds.size(), mode_ == Mode::drip ? 10 : -1);
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      }
      if (listener_ >= 0 && (fds[1].revents & POLLIN)) accept();

      const auto now = std::chrono::steady_clock::now();
      const bool drip = mode_ == Mode::drip && now - lastDrip >= kDripPeriod;
      if (drip) lastDrip = now;
      size_t at = first;
      for (auto& c : connections_) {
        if (at >= fds.size()) break;  // accepted in this round: polled from the next one
        const short clientEvents = fds[at++].revents;
        const short serverEvents = c.server >= 0 ? fds[at++].revents : 0;
        bool open = true;
        if (clientEvents & (POLLIN | POLLHUP | POLLERR)) {
          const size_t before = c.toServer.size();
          open = take(c.client, c.toServer);
          {
            std::lock_guard guard(lock_);
            heard_.append(c.toServer, before, std::min(c.toServer.size() - before, kMostHeard - heard_.size()));
          }
          if (mode_ == Mode::garbage && !c.toServer.empty()) {
            c.toServer.clear();
            c.toClient += "RTSP/1.0 ?? this is not a camera\r\n\r\n";
          }
        }
        if (open && (serverEvents & (POLLIN | POLLHUP | POLLERR))) open = take(c.server, c.toClient);
        const size_t most = mode_ == Mode::drip ? (drip ? kDripBytes : 0) : writing ? SIZE_MAX : 0;
        if (open) open = give(c.client, c.toClient, most);
        if (open && c.server >= 0) open = give(c.server, c.toServer, most);
        if (!open) closeConnection(c, false);
      }
      std::erase_if(connections_, [](const Connection& c) { return c.client < 0; });
    }
  }

  const int serverPort_;
  int port_ = 0;
  int listener_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  Mode mode_ = Mode::pass;               // the proxy's thread's
  std::vector<Connection> connections_;  // the proxy's thread's
  std::mutex lock_;                      // guards the five below
  std::condition_variable appliedChanged_;
  Mode wanted_ = Mode::pass;
  uint64_t requested_ = 0, applied_ = 0;
  bool quit_ = false;
  std::string heard_;
};

}  // namespace tl::core::test
