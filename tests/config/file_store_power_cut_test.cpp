// The store under a writer killed at random points: a child process rewrites
// "core.xml" in a loop and is killed with SIGKILL; after every kill a reader
// must get the last finished version or the one being written, whole, and
// leave the side file adopted or discarded by the store's rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/file_store.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;

// Version n of the document. Versions alternate between a short and a long
// text, so a kill can land inside a write of either size.
std::string version(uint64_t n) {
  std::string text = "<?xml?>\n<qDVR Version=\"" + std::to_string(n) + "\">\n";
  const int modules = n % 2 == 0 ? 1 : 400;
  for (int i = 0; i < modules; ++i) {
    text += "\t<Module ID=\"" + std::to_string(i) + "\" Name=\"module " + std::to_string(n) + "\"/>\n";
  }
  return text + "</qDVR>\n";
}

// A killed writer leaves the page cache as it was, so what a reader finds
// does not depend on the device: a RAM file system, where there is one, makes
// the synchronous writes cheap enough for a thousand trials.
std::string makeTempDir() {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "power_cut_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::optional<std::string> contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shared with the writer: the number of the last version whose write returned.
struct WriterProgress {
  std::atomic<uint64_t> finished;
};

// Rewrites `name` with versions first, first + 1, ... until killed.
[[noreturn]] void writeForever(const std::string& name, uint64_t first, WriterProgress* progress) {
  for (uint64_t n = first;; ++n) {
    try {
      writeXmlFile(name, version(n));
    } catch (...) {
      ::_exit(3);
    }
    progress->finished.store(n, std::memory_order_release);
  }
}

TEST(FileStorePowerCut, AKilledWriterLeavesTheOldOrTheNewDocumentWhole) {
  const std::string dir = makeTempDir();
  const std::string name = dir + "/core.xml";
  const std::string pending = name + std::string(kPendingSuffix);
  auto* progress = static_cast<WriterProgress*>(
      ::mmap(nullptr, sizeof(WriterProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(progress, MAP_FAILED);
  new (progress) WriterProgress{};

  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  // Kills land from right after the first finished write up to a few of them
  // later: in the open, the write, the rename, or between versions.
  std::uniform_int_distribution<int> delayMicros(0, 1000);
  SCOPED_TRACE("random seed " + std::to_string(seed));

  uint64_t current = 0;  // the version the store holds between trials
  writeXmlFile(name, version(current));
  constexpr int kTrials = 1000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int trials = 0, adopted = 0, discarded = 0;
  for (; trials < kTrials && std::chrono::steady_clock::now() < deadline; ++trials) {
    progress->finished.store(current, std::memory_order_relaxed);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) writeForever(name, current + 1, progress);

    // Wait for the first finished write, so the kill never lands before the
    // writer has started, then a random delay.
    while (progress->finished.load(std::memory_order_acquire) == current) {
      int status = 0;
      ASSERT_NE(::waitpid(writer, &status, WNOHANG), writer) << "the writer failed on its own, status " << status;
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;

    const uint64_t finished = progress->finished.load(std::memory_order_acquire);
    const std::string older = version(finished), newer = version(finished + 1);
    const std::optional<std::string> side = contentOf(pending);
    const std::optional<std::string> main = contentOf(name);
    // A whole side file is one of the two versions; anything else is a write cut short.
    const bool sideComplete = side && (*side == older || *side == newer);

    const std::string read = readXmlFile(name);
    ASSERT_TRUE(read == older || read == newer)
        << "trial " << trials << ": version " << finished << " or " << finished + 1 << " expected, got "
        << read.substr(0, 40);
    if (sideComplete) {
      ASSERT_EQ(read, *side) << "trial " << trials << ": a complete side file is adopted";
      ++adopted;
    } else {
      ASSERT_TRUE(main.has_value());
      ASSERT_EQ(read, *main) << "trial " << trials << ": a damaged side file is discarded";
      if (side) ++discarded;
    }
    ASSERT_EQ(contentOf(name), read);
    ASSERT_FALSE(fs::exists(pending)) << "trial " << trials;
    current = read == older ? finished : finished + 1;
  }

  RecordProperty("trials", trials);
  RecordProperty("side_files_adopted", adopted);
  RecordProperty("side_files_discarded", discarded);
  std::printf("power cut: %d trials, %d side files adopted, %d discarded, seed %u\n", trials, adopted, discarded,
              seed);
  ::munmap(progress, sizeof(WriterProgress));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tl::core
