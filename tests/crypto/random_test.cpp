// The random source, against /dev/urandom and against files, FIFOs and
// directories standing in for it; failures run in a forked child so the real
// exit status and standard error can be checked.
#include "crypto/random.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using Guid = std::array<uint8_t, 16>;

// exited is false when the child ended by a signal; status then stays at -1.
struct ChildOutcome {
  bool exited = false;
  int status = -1;  // exit status when `exited`
  std::string stderrText;
};

// Runs `body` in a forked child whose standard error goes to a pipe; the child
// exits with 0 if `body` returns.
ChildOutcome runInChild(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::fflush(stdout);  // the child's exit would flush a copy of pending output
  std::fflush(stderr);
  const pid_t pid = ::fork();
  // In the child, standard error becomes the pipe's write end. Both original descriptors are then
  // closed so the parent's read sees end of file once the child is gone.
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // body may end the process itself, as a failing CoCreateGuid does with status 74. If it
    // returns, _exit(0) ends the child without running the test framework's exit handlers a second
    // time.
    body();
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildOutcome outcome;
  char buf[512];
  ssize_t n;
  // Reading continues until end of file, which comes only after the child has closed the write end
  // by exiting. EINTR retries; any other error stops the loop.
  while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    outcome.stderrText.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  // Reaping the child supplies the wait status that exited and status are decoded from.
  EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
  outcome.exited = WIFEXITED(wstatus);
  if (outcome.exited) outcome.status = WEXITSTATUS(wstatus);
  return outcome;
}

// A writer on the far end of a FIFO that sends `pieces` with a pause between
// them, so the reader sees short reads, then closes (end of file).
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::vector<std::string> pieces) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Opening a FIFO for writing blocks until a reader opens it, so the forked child waits for
      // CoCreateGuid while the constructor returns at once.
      const int fd = ::open(path.c_str(), O_WRONLY);
      if (fd < 0) ::_exit(1);
      for (size_t i = 0; i < pieces.size(); ++i) {
        // The 50 ms pause between pieces makes each write arrive as a separate short read.
        if (i > 0) ::usleep(50'000);
        if (::write(fd, pieces[i].data(), pieces[i].size()) != static_cast<ssize_t>(pieces[i].size())) {
          ::_exit(1);
        }
      }
      ::close(fd);
      ::_exit(0);
    }
  }
  // The destructor reaps the writer child. A writer that cannot open or write exits with status 1,
  // which is not checked.
  ~FifoWriter() {
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
  }

 private:
  pid_t pid_;
};

class RandomSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
    std::string pattern = (fs::temp_directory_path() / "random_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const char* name, const std::string& contents) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  std::string fifo(const char* name) {
    const auto path = (dir_ / name).string();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  fs::path dir_;
};

// Counts the entries in /proc/self/fd. The iterator's own descriptor is counted on every call, so
// comparing two counts still shows a leak.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

TEST_F(RandomSourceTest, UrandomGivesFreshBytesEachCall) {
  Guid a{}, b{};
  CoCreateGuid(a);
  CoCreateGuid(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Guid{});
}

// The source holds 20 bytes and only the first 16 are taken. The descriptor count stays the same
// after 50 calls, so each call closes its file.
TEST_F(RandomSourceTest, TakesTheFirst16BytesAndClosesTheSource) {
  const auto path = file("source", "0123456789abcdefXYZW");
  const size_t before = openDescriptors();
  Guid out{};
  for (int i = 0; i < 50; ++i) CoCreateGuid(out, path.c_str());
  EXPECT_EQ(std::string(out.begin(), out.end()), "0123456789abcdef");
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(RandomSourceTest, KeepsReadingAfterShortReads) {
  const auto path = fifo("trickle");
  // The pieces hold 5, 5 and 6 bytes, 16 in all, so all three reads are needed to fill the GUID.
  FifoWriter writer(path, {"abcde", "fghij", "klmnop"});
  Guid out{};
  CoCreateGuid(out, path.c_str());
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcdefghijklmnop");
}

// One case per failure point. The missing file fails at open. The directory opens but fails at
// read with EISDIR. The empty file hits end of file after 0 bytes. The FIFO hits it after 4 + 3 =
// 7 bytes once the writer closes.
TEST_F(RandomSourceTest, FailureEndsTheProcessWithOneLineAndStatus74) {
  const std::string prefix = std::string(program_invocation_name) + ": CoCreateGuid(): ";
  const auto missing = (dir_ / "missing").string();
  const auto directory = (dir_ / "subdir").string();
  fs::create_directory(directory);
  const auto empty = file("empty", "");
  const auto shortFifo = fifo("short");

  struct Case {
    std::string path;
    std::optional<std::vector<std::string>> writer;
    std::string line;
  } cases[] = {
      {missing, {}, prefix + "open: " + missing + ": " + std::strerror(ENOENT) + "\n"},
      {directory, {}, prefix + "read: " + directory + ": " + std::strerror(EISDIR) + "\n"},
      {empty, {}, prefix + "read: " + empty + ": EOF, got 0 of 16 bytes requested\n"},
      {shortFifo, std::vector<std::string>{"1234", "567"},
       prefix + "read: " + shortFifo + ": EOF, got 7 of 16 bytes requested\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The writer is started only for the FIFO case. It is destroyed, and so reaped, at the end of
    // each iteration.
    std::optional<FifoWriter> writer;
    if (c.writer) writer.emplace(c.path, *c.writer);
    const auto outcome = runInChild([&] {
      Guid out{};
      CoCreateGuid(out, c.path.c_str());
    });
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 74);
    EXPECT_EQ(outcome.stderrText, c.line);
  }
}

TEST_F(RandomSourceTest, SuccessPrintsNothing) {
  const auto outcome = runInChild([] {
    Guid out{};
    CoCreateGuid(out);
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.stderrText, "");
}

}  // namespace
}  // namespace tl::core
