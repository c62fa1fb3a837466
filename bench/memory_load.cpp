// Whole-process memory figures, where only the resident size of a process
// means something:
//   idle     the real dvrcore binary, started as the daemon starts it (a device
//            folder with only LogPI, the channel inherited as descriptor 3), and
//            its VmRSS read after 5 s; `runs` cores run side by side
//   queued   in a fresh child process per run: a DvrCore whose dispatcher is not
//            running takes 10,000 posted 64 KiB frames; its VmRSS growth over
//            the payload bytes
// Usage: memory_load <runs> <out.json>. Writes the median of the runs in the
// aggregate form bench/table.py reads from Google Benchmark's output.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dvr_core.h"

namespace {

using namespace tl::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kIdleTime = 5s;
constexpr int kQueuedFrames = 10'000;
constexpr uint32_t kFrameBytes = 65536;

// The value in KiB of the line that starts with `field` in a /proc file, 0
// when there is none.
uint64_t procKib(const std::string& path, const std::string& field) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);)
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

// VmRSS of `pid` ("self" for this process) in KiB.
uint64_t residentKib(const std::string& pid) { return procKib("/proc/" + pid + "/status", "VmRSS:"); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void writeWholeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// One core started from a device folder of its own, as the daemon starts it.
class IdleCore {
 public:
  IdleCore() {
    char pattern[] = "/tmp/dvrcore-footprint-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    fs::create_directories(dir_ + "/plugins");
    fs::create_directories(dir_ + "/protected-plugins");
    fs::create_directories(dir_ + "/scripts");
    fs::copy_file(DVRCORE_BINARY, dir_ + "/dvrcore");
    fs::copy_file(LOGPI_PLUGIN, dir_ + "/plugins/LogPI.so");
    writeWholeFile(dir_ + "/scripts/get_id.sh", "#!/bin/sh\necho bench-board-0001\n");
    fs::permissions(dir_ + "/scripts/get_id.sh", fs::perms::owner_all);
    writeWholeFile(dir_ + "/core.xml", "<?xml?>\n<qDVR>\n\t<Memory Throttling=\"1\"/>\n</qDVR>\n");

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    daemonFd_ = fds[0];
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // The core's end becomes descriptor 3 without close-on-exec.
      const int out = open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (chdir(dir_.c_str()) != 0 || out < 0) _exit(127);
      dup2(out, 1);
      dup2(out, 2);
      if (fds[1] == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(fds[1], 3);
      }
      execl("./dvrcore", "dvrcore", "3", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
  }

  ~IdleCore() {
    // The stop packet: the orderly stop, as the daemon asks for it.
    const uint32_t stop[4] = {16, 0, 8, 0};
    send(daemonFd_, stop, sizeof stop, MSG_NOSIGNAL);
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
      exited = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(50ms);
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    close(daemonFd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  uint64_t residentKib() const { return ::residentKib(std::to_string(pid_)); }
  // What of it is the core's own: its proportional share of shared pages, and
  // its anonymous memory (heap, stacks, library data written at start).
  uint64_t proportionalKib() const { return procKib("/proc/" + std::to_string(pid_) + "/smaps_rollup", "Pss:"); }
  uint64_t anonymousKib() const {
    return procKib("/proc/" + std::to_string(pid_) + "/smaps_rollup", "Anonymous:");
  }

 private:
  std::string dir_;
  int daemonFd_ = -1;
  pid_t pid_ = -1;
};

// In this (fresh) process: the resident growth per payload byte of
// kQueuedFrames frames waiting in the queue of a core whose dispatcher is not
// running.
double queuedGrowth() {
  const std::string dir = fs::temp_directory_path() / "dvrcore-queued";
  auto core = std::make_unique<DvrCore>(dir + "/dvrcore");
  setCore(core.get());
  core->log().setLevel(0, 100);
  std::vector<uint8_t> frame(kFrameBytes, 0x5A);
  const uint64_t before = residentKib("self");
  for (int i = 0; i < kQueuedFrames; ++i) {
    EventParms event{};
    event.size = DVR_EVENT_SIZE;
    event.version = DVR_EVENT_VERSION;
    event.kind = DVR_KIND_VIDEO;
    event.flags = DVR_FLAG_LIVE;
    event.source = 0x100000;
    event.data = frame.data();
    event.dataLength = kFrameBytes;
    if (core->postEvent(event) != 0) return -1;
  }
  const uint64_t after = residentKib("self");
  // The dispatcher drains the queue once a stop was requested: every block goes.
  core->RequestStop();
  core->runDispatcher();
  core.reset();
  setCore(nullptr);
  return static_cast<double>(after - before) * 1024.0 / (static_cast<double>(kQueuedFrames) * kFrameBytes);
}

// queuedGrowth in a child process, so every run starts from a fresh heap.
double queuedGrowthInChild() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    const double ratio = queuedGrowth();
    if (write(pipeFds[1], &ratio, sizeof ratio) != sizeof ratio) _exit(1);
    _exit(0);
  }
  close(pipeFds[1]);
  double ratio = -1;
  if (read(pipeFds[0], &ratio, sizeof ratio) != sizeof ratio) ratio = -1;
  close(pipeFds[0]);
  waitpid(pid, nullptr, 0);
  return ratio;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <runs> <out.json>\n", argv[0]);
    return 64;
  }
  const int runs = std::max(1, std::atoi(argv[1]));

  std::vector<double> idleMib, pssMib, anonMib;
  {
    std::vector<std::unique_ptr<IdleCore>> cores;
    for (int i = 0; i < runs; ++i) cores.push_back(std::make_unique<IdleCore>());
    std::this_thread::sleep_for(kIdleTime);
    for (const auto& core : cores) {
      idleMib.push_back(static_cast<double>(core->residentKib()) / 1024.0);
      pssMib.push_back(static_cast<double>(core->proportionalKib()) / 1024.0);
      anonMib.push_back(static_cast<double>(core->anonymousKib()) / 1024.0);
    }
  }

  std::vector<double> growth;
  for (int i = 0; i < runs; ++i) growth.push_back(queuedGrowthInChild());

  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) return 1;
  std::fprintf(out,
               "{\"benchmarks\": [\n"
               "  {\"run_name\": \"IdleFootprint/Ours\", \"aggregate_name\": \"median\", \"repetitions\": %d, "
               "\"rss_mib\": %.3f, \"min_rss_mib\": %.3f, \"max_rss_mib\": %.3f, \"pss_mib\": %.3f, "
               "\"anonymous_mib\": %.3f},\n"
               "  {\"run_name\": \"QueuedMemory/Ours\", \"aggregate_name\": \"median\", \"repetitions\": %d, "
               "\"growth_ratio\": %.4f, \"min_growth_ratio\": %.4f, \"max_growth_ratio\": %.4f}\n"
               "]}\n",
               runs, median(idleMib), *std::min_element(idleMib.begin(), idleMib.end()),
               *std::max_element(idleMib.begin(), idleMib.end()), median(pssMib), median(anonMib), runs, median(growth),
               *std::min_element(growth.begin(), growth.end()), *std::max_element(growth.begin(), growth.end()));
  std::fclose(out);
  return 0;
}
