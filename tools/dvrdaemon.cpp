// dvrdaemon: a stand-in for the parent daemon, for the demo, the tests and
// plug-in development. It starts dvrcore on one end of a SOCK_SEQPACKET
// socketpair (descriptor 3 in the core), announces itself with an identity
// packet, turns SIGINT and SIGTERM into a stop packet, prints every packet the
// plug-ins send, and sends packets typed as commands on its standard input.
// It exits with the core's exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_packet.h"

namespace {

using tl::core::IpcHeader;

constexpr int kCoreFd = 3;  // where the core finds its end of the channel

const char* kUsage =
    "Usage: dvrdaemon [-j FILE] [-n NAME] [-v VERSION] [-b] [-I] [--] DVRCORE\n"
    "  -j FILE     write the packets plug-ins send to FILE (default: standard output)\n"
    "  -n NAME     daemon file name in the identity packet (default: dvrdaemon)\n"
    "  -v VERSION  daemon version in the identity packet (default: 1.0)\n"
    "  -b          add Background:true to the identity: the core writes nothing to the console\n"
    "  -I          send no identity packet\n"
    "Commands on standard input, one a line:\n"
    "  send ID TYPE [TEXT]       a packet of TYPE for the plug-in with id ID, TEXT as payload\n"
    "  identity FILE VERSION [OPTION]\n"
    "  stop                      the stop packet (SIGINT and SIGTERM send it too)\n"
    "  hex BYTES...              one message of raw bytes (two hex digits each)\n"
    "  sleep MS                  pause before the next command\n"
    "  close                     close the daemon's end of the channel\n";

int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
  const auto byte = static_cast<char>(signal);
  (void)!write(signalPipe[1], &byte, 1);
}

std::string packet(uint32_t address, uint32_t type, const std::string& payload) {
  const IpcHeader header{static_cast<uint32_t>(tl::core::kIpcHeaderSize + payload.size()), address, type, 0};
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  return bytes + payload;
}

std::string identity(const std::string& file, const std::string& version, const std::string& option) {
  std::string payload = file + '\0' + version + '\0';
  if (!option.empty()) payload += option + '\0';
  return packet(0, tl::core::kIpcTypeIdentity, payload);
}

class Daemon {
 public:
  Daemon(int fd, FILE* journal) : fd_(fd), journal_(journal) {}

  void send(const std::string& bytes) {
    if (fd_ < 0 || ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
      std::fprintf(stderr, "dvrdaemon: send failed: %s\n", fd_ < 0 ? "channel closed" : std::strerror(errno));
  }

  // One command line; false for a line it does not understand.
  bool command(const std::string& line) {
    try {
      return perform(line);
    } catch (const std::exception&) {  // a number that is not one
      return false;
    }
  }

  bool perform(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb) || verb[0] == '#') return true;
    if (verb == "send") {
      std::string id, type;
      if (!(in >> id >> type)) return false;
      std::string text;
      std::getline(in >> std::ws, text);
      const auto pluginId = static_cast<uint32_t>(std::stoul(id, nullptr, 0)) & 0xFF;
      send(packet(pluginId << tl::core::kIpcAddressIdShift, static_cast<uint32_t>(std::stoul(type, nullptr, 0)), text));
    } else if (verb == "identity") {
      std::string file, version, option;
      if (!(in >> file >> version)) return false;
      in >> option;
      send(identity(file, version, option));
    } else if (verb == "stop") {
      send(packet(0, tl::core::kIpcTypeStop, ""));
    } else if (verb == "hex") {
      std::string bytes;
      for (std::string pair; in >> pair;) bytes += static_cast<char>(std::stoul(pair, nullptr, 16));
      send(bytes);
    } else if (verb == "sleep") {
      int ms = 0;
      if (!(in >> ms)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (verb == "close") {
      closeChannel();
    } else {
      return false;
    }
    return true;
  }

  // Reads one message; false at the end of the channel.
  bool receive() {
    std::vector<char> message(1 << 17);
    const ssize_t n = ::recv(fd_, message.data(), message.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
      closeChannel();
      return false;
    }
    // A plug-in's packet longer than one send arrives as several messages:
    // they are put back together by the length in its header.
    pending_.append(message.data(), static_cast<size_t>(n));
    while (pending_.size() >= sizeof(IpcHeader)) {
      const IpcHeader header = tl::core::readIpcHeader(pending_.data());
      const size_t length = header.length < sizeof header ? pending_.size() : header.length;
      if (length > pending_.size()) break;
      print(header, pending_.substr(0, length));
      pending_.erase(0, length);
    }
    return true;
  }

  void closeChannel() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  void print(const IpcHeader& header, const std::string& bytes) {
    std::string hex;
    const size_t shown = std::min<size_t>(bytes.size(), sizeof header + 48);
    for (size_t i = sizeof header; i < shown; ++i) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
      hex += digits;
    }
    if (shown < bytes.size()) hex += "...";
    std::fprintf(journal_, "packet len=%zu address=0x%08x type=%u word=%u payload=%s\n", bytes.size(), header.address,
                 header.type, header.word, hex.c_str());
    std::fflush(journal_);
  }

  int fd_;
  FILE* journal_;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string journalPath, name = "dvrdaemon", version = "1.0";
  bool background = false, announce = true;
  int opt;
  while ((opt = getopt(argc, argv, "j:n:v:bIh")) != -1) {
    switch (opt) {
      case 'j': journalPath = optarg; break;
      case 'n': name = optarg; break;
      case 'v': version = optarg; break;
      case 'b': background = true; break;
      case 'I': announce = false; break;
      default: std::fputs(kUsage, opt == 'h' ? stdout : stderr); return opt == 'h' ? 0 : 64;
    }
  }
  if (optind != argc - 1) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  FILE* journal = journalPath.empty() ? stdout : std::fopen(journalPath.c_str(), "a");
  if (journal == nullptr) {
    std::perror(journalPath.c_str());
    return 66;
  }

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 || pipe2(signalPipe, O_CLOEXEC) != 0) {
    std::perror("dvrdaemon");
    return 71;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaction(sig, &action, nullptr);
  // A mask inherited blocked would keep them from the handler; the core,
  // started below, inherits the unblocked mask.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&handled, sig);
  sigprocmask(SIG_UNBLOCK, &handled, nullptr);

  const pid_t core = fork();
  if (core == 0) {
    // dup2 clears close-on-exec on the copy; an end already at 3 needs it cleared by hand.
    if (pair[1] == kCoreFd ? fcntl(kCoreFd, F_SETFD, 0) != 0 : dup2(pair[1], kCoreFd) != kCoreFd) _exit(127);
    for (int sig : {SIGINT, SIGTERM, SIGCHLD}) std::signal(sig, SIG_DFL);
    std::string fd = std::to_string(kCoreFd);
    char* args[] = {argv[optind], fd.data(), nullptr};
    execv(args[0], args);
    std::perror(args[0]);
    _exit(127);
  }
  close(pair[1]);
  if (core < 0) {
    std::perror("fork");
    return 71;
  }

  Daemon daemon(pair[0], journal);
  if (announce) daemon.send(identity(name, version, background ? "Background:true" : ""));

  bool readInput = true;
  std::string input;  // standard input up to its last complete line
  for (;;) {
    pollfd fds[3] = {{signalPipe[0], POLLIN, 0}, {daemon.fd(), POLLIN, 0}, {readInput ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("poll");
      return 71;
    }
    if (fds[1].revents != 0) daemon.receive();
    if (fds[2].revents != 0) {
      char chunk[4096];
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno != EINTR)) readInput = false;  // the core runs on until it is stopped
      input.append(chunk, n > 0 ? static_cast<size_t>(n) : 0);
      for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
        const std::string line = input.substr(0, end);
        if (!daemon.command(line)) std::fprintf(stderr, "dvrdaemon: not understood: %s\n", line.c_str());
      }
    }
    if (fds[0].revents != 0) {
      char signal = 0;
      if (read(signalPipe[0], &signal, 1) != 1) continue;
      if (signal == SIGINT || signal == SIGTERM) daemon.command("stop");
      int status = 0;
      if (signal == SIGCHLD && waitpid(core, &status, WNOHANG) == core) {
        while (daemon.fd() >= 0 && daemon.receive()) {
          pollfd more{daemon.fd(), POLLIN, 0};
          if (poll(&more, 1, 0) <= 0) break;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
  }
}
