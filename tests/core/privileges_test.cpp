// Process identity, tested for real: the dvrcore binary runs as the child of a
// stand-in daemon that takes another user first, and its /proc status shows
// the user, groups and capability sets it ended up with.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/privileges.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Identity {
  uid_t uid;
  gid_t gid;
};

std::optional<Identity> nobody() {
  const passwd* entry = getpwnam("nobody");
  if (entry == nullptr) return std::nullopt;
  return Identity{entry->pw_uid, entry->pw_gid};
}

// Fields of a /proc status file by name ("Uid", "CapEff", ...), values as printed.
std::map<std::string, std::string> statusFields(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

// ThreadSanitizer starts a thread of its own at the process's first thread
// creation, before that thread: the lowest thread id after the main thread's.
// It blocks every signal that can be blocked, for good, and never runs the
// core's or a plug-in's code. A blocked-signal mask alone does not tell it:
// the main thread has that mask too while it creates a thread.
constexpr bool kSanitizerThread =
#if defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

bool isSanitizerThread(bool firstAfterMain, std::map<std::string, std::string>& status) {
  return kSanitizerThread && firstAfterMain && status["SigBlk"] == "fffffffe7ffbfeff";
}

std::set<gid_t> groupsOf(const std::string& field) {
  std::set<gid_t> groups;
  std::istringstream in(field);
  for (gid_t g; in >> g;) groups.insert(g);
  return groups;
}

std::string repeated(uid_t id) {
  const auto text = std::to_string(id);
  return text + "\t" + text + "\t" + text + "\t" + text;
}

// How the stand-in daemon and the core it starts are set up.
struct DaemonSetup {
  std::optional<Identity> daemonUser;  // the daemon takes this user before the core starts; root otherwise
  std::optional<Identity> coreUser;    // the core starts as this user; root otherwise
  std::vector<gid_t> coreGroups;       // supplementary groups a root core starts with
  bool hideDaemonStatus = false;       // the daemon's /proc entry is unreadable for the core
  std::string groupFile;               // seen as /etc/group by both, when set
  bool withoutRawIo = false;           // CAP_SYS_RAWIO is not in the core's bounding set
  bool withProbe = false;              // a probe plug-in journals its capabilities at Load and Open
  // Further probe plug-ins: {stem, settings}, loaded after it in this order.
  std::vector<std::pair<std::string, std::string>> probes;
};

// A daemon process (a fork of the test) that starts the real dvrcore as its
// child and exits with the core's status. Mounts it makes are private to the
// mount namespace the two share, so the machine is left as it was.
class CoreUnderDaemon {
 public:
  explicit CoreUnderDaemon(const DaemonSetup& setup) : dir_(test::makeTempDir()) {
    chmod(dir_.c_str(), 0755);
    const std::string binary = dir_ + "/dvrcore";
    std::filesystem::copy_file(DVRCORE_BINARY, binary);  // reachable by any user
    auto probes = setup.probes;
    if (setup.withProbe) probes.insert(probes.begin(), {"capprobe", "id=0x00330000\ncaps=1\n"});
    if (!probes.empty()) {
      std::filesystem::create_directory(dir_ + "/plugins");
      for (const auto& [stem, settings] : probes) {
        std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/probe_full.so", dir_ + "/plugins/" + stem + ".so");
        test::writeWholeFile(dir_ + "/" + stem + ".cfg", settings);
        chmod((dir_ + "/" + stem + ".cfg").c_str(), 0644);
      }
      test::writeWholeFile(dir_ + "/journal.txt", "");
      chmod((dir_ + "/journal.txt").c_str(), 0666);  // the core runs as another user
      chmod(dir_.c_str(), 0777);  // and probes' release files appear here
    }
    const std::string hidden = dir_ + "/hidden";
    mkdir(hidden.c_str(), 0700);
    const std::string outPath = dir_ + "/stdout", errPath = dir_ + "/stderr";
    auto command = test::commandFor(binary, syscallLog_);
    command.push_back("3");  // the channel, inherited as descriptor 3
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    int pidPipe[2];
    if (pipe(pidPipe) != 0) throw std::runtime_error("pipe");
    // The daemon holds its end of the channel until the core has exited.
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) throw std::runtime_error("socketpair");
    daemon_ = fork();
    if (daemon_ == 0) {
      close(pidPipe[0]);
      if (setup.hideDaemonStatus || !setup.groupFile.empty()) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(120);
        if (!setup.groupFile.empty() && mount(setup.groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
          _exit(121);
        const auto own = "/proc/" + std::to_string(getpid());
        if (setup.hideDaemonStatus && mount(hidden.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(122);
      }
      int go[2];
      if (pipe(go) != 0) _exit(123);
      const pid_t corePid = fork();
      if (corePid == 0) {
        close(go[1]);
        char ready;
        if (read(go[0], &ready, 1) != 0) _exit(124);  // the daemon has taken its user
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (chdir(dir_.c_str()) != 0) _exit(125);
        if (setup.withoutRawIo && prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0) != 0) _exit(126);
        if (setgroups(setup.coreGroups.size(), setup.coreGroups.data()) != 0) _exit(126);
        if (setup.coreUser && (setgid(setup.coreUser->gid) != 0 || setuid(setup.coreUser->uid) != 0)) _exit(126);
        if (channel[1] == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(channel[1], 3) != 3) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
      }
      close(go[0]);
      if (write(pidPipe[1], &corePid, sizeof corePid) != sizeof corePid) _exit(123);
      if (setup.daemonUser) {
        const gid_t gid = setup.daemonUser->gid;
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(setup.daemonUser->uid) != 0) _exit(123);
      }
      close(go[1]);
      int status = 0;
      waitpid(corePid, &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(pidPipe[1]);
    channel_ = channel[0];  // the test may speak for the daemon too
    close(channel[1]);
    if (read(pidPipe[0], &core_, sizeof core_) != sizeof core_) core_ = -1;
    close(pidPipe[0]);
  }

  ~CoreUnderDaemon() {
    if (channel_ >= 0) close(channel_);
    if (daemon_ > 0) {
      if (core_ > 0) kill(core_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    if (!syscallLog_.empty()) std::filesystem::remove(syscallLog_, ignored);
  }

  // True once the core is in Run (it catches the stop signals from there on).
  bool waitUntilRunning() {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (test::stopSignalsCaught(core_, syscallLog_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The status of every thread of the running core, the main thread first.
  std::vector<std::map<std::string, std::string>> threads() const {
    std::vector<pid_t> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(core_) + "/task"))
      ids.push_back(std::stoi(task.path().filename().string()));
    std::sort(ids.begin(), ids.end());
    std::vector<std::map<std::string, std::string>> all;
    const pid_t firstAfterMain = ids.size() > 1 ? ids[ids[0] == core_ ? 1 : 0] : -1;
    for (const pid_t id : ids) {
      auto status = statusFields("/proc/" + std::to_string(core_) + "/task/" + std::to_string(id) + "/status");
      if (status.empty() || isSanitizerThread(id == firstAfterMain, status)) continue;
      if (id == core_)
        all.insert(all.begin(), std::move(status));
      else
        all.push_back(std::move(status));
    }
    return all;
  }

  // The core's exit status, after a SIGINT when `stop` is set; -1 on a timeout.
  int wait(bool stop) {
    if (stop) kill(core_, SIGINT);
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      int status = 0;
      if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    std::cerr << test::describeStuckProcess(core_, dir_ + "/stdout");
    return -1;
  }

  // True when the main thread and the I/O thread at least are there and every
  // thread holds network administration and raw network access only.
  bool allNarrowed() const {
    const auto all = threads();
    if (all.size() < 2) return false;
    for (auto status : all)
      if (status["CapEff"] != "0000000000003000") return false;
    return true;
  }

  // One message on the daemon's end of the channel.
  bool send(const std::string& bytes) {
    return ::send(channel_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True once the journal holds `line`.
  bool waitForJournal(const std::string& line) const {
    return test::eventually([&] {
      std::istringstream journal(test::readWholeFile(dir_ + "/journal.txt"));
      for (std::string l; std::getline(journal, l);)
        if (l == line) return true;
      return false;
    });
  }

  std::string out() const { return test::readWholeFile(dir_ + "/stdout"); }
  std::string err() const { return test::readWholeFile(dir_ + "/stderr"); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string syscallLog_ = test::makeSyscallLog();
  pid_t daemon_ = -1;
  pid_t core_ = -1;
  int channel_ = -1;
};

class PrivilegesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing users needs root";
    // qemu-user changes the user and capabilities of the calling host thread
    // only, and a guest that does so with threads running intermittently
    // crashes or stalls under it (2 runs in 12 on qemu 7.2).
    if (test::underEmulator()) GTEST_SKIP() << "user and capability changes are unreliable under qemu-user";
    const auto user = nobody();
    if (!user) GTEST_SKIP() << "no user nobody";
    nobody_ = *user;
  }

  // /etc/group as the system has it, plus `extra` lines naming nobody.
  std::string groupFile(const std::string& dir, const std::vector<gid_t>& extra) {
    const std::string path = dir + "/group";
    std::ofstream out(path);
    out << test::readWholeFile("/etc/group");
    for (const gid_t gid : extra) out << "dvrtest" << gid << ":x:" << gid << ":root,nobody\n";
    return path;
  }

  Identity nobody_{};
};

TEST_F(PrivilegesTest, ARootCoreTakesItsDaemonsUserAndGroupsAndKeepsThreeCapabilitiesUntilOpen) {
  const auto dir = test::makeTempDir();
  DaemonSetup setup;
  setup.withProbe = true;
  setup.daemonUser = nobody_;
  setup.coreGroups = {4, 27, 0};
  setup.groupFile = groupFile(dir, {47001, 47002});
  CoreUnderDaemon core(setup);
  ASSERT_TRUE(core.waitUntilRunning()) << core.out() << core.err();
  // The open pass ends with the narrowing, thread by thread: wait for it (or
  // time runs out and the checks below tell).
  test::eventually([&] { return core.allNarrowed(); }, 10s);

  const std::set<gid_t> groups{47001, 47002, nobody_.gid};
  const auto threads = core.threads();
  EXPECT_GE(threads.size(), 2u) << "the I/O thread runs by now";
  for (auto status : threads) {
    EXPECT_EQ(status["Uid"], repeated(nobody_.uid)) << status["Name"];
    EXPECT_EQ(status["Gid"], repeated(nobody_.gid));
    EXPECT_EQ(groupsOf(status["Groups"]), groups) << "the root groups it started with are gone";
    // After the open pass every thread holds network administration and raw
    // network access, and nothing else.
    EXPECT_EQ(status["CapEff"], "0000000000003000");
    EXPECT_EQ(status["CapPrm"], "0000000000003000");
    EXPECT_EQ(status["CapInh"], "0000000000000000");
  }
  // While plug-ins load and open, raw I/O is still there.
  const auto journal = test::readWholeFile(core.dir() + "/journal.txt");
  EXPECT_THAT(journal, HasSubstr("capprobe Load CapEff:\t0000000000023000\n"));
  EXPECT_THAT(journal, HasSubstr("capprobe Open CapEff:\t0000000000023000\n"));
  EXPECT_EQ(core.wait(true), 0);
  EXPECT_THAT(core.out(), Not(HasSubstr("failed")));
  std::filesystem::remove_all(dir);
}

// The I/O thread narrows its own capabilities when it is next free, before it
// next calls into a plug-in; the main thread never waits for it. A plug-in
// holding the I/O thread at the end of the open pass therefore holds up
// neither the dispatcher nor anything else on the main thread.
TEST_F(PrivilegesTest, AnIoThreadHeldInAPluginAtTheEndOfTheOpenPassHoldsUpNothingElse) {
  DaemonSetup setup;
  setup.daemonUser = nobody_;
  setup.probes = {{"a", "id=0x00120000\nipchold=1\nalarm=0x2000000\n"}, {"b", "id=0x00340000\nopenwait=1000\n"}};
  CoreUnderDaemon core(setup);
  ASSERT_TRUE(core.waitForJournal("b Open")) << core.out() << core.err();
  ASSERT_TRUE(core.send(test::ipcPacket(0x01200000, 0x100, "")));
  ASSERT_TRUE(core.waitForJournal("a OnIpcResult holding"));
  // The status document reaches a once the dispatcher runs.
  EXPECT_TRUE(test::eventually(
      [&] { return test::readWholeFile(core.dir() + "/journal.txt").find("a OnEvent kind=100 ") != std::string::npos; },
      10s))
      << "the dispatcher started while the I/O thread was held";
  test::writeWholeFile(core.dir() + "/a.release", "");
  // Freed, the I/O thread narrows itself too.
  EXPECT_TRUE(test::eventually([&] { return core.allNarrowed(); }, 10s));
  EXPECT_EQ(core.wait(true), 0);
}

TEST_F(PrivilegesTest, ARootCoreOfARootDaemonKeepsAllItsPrivileges) {
  DaemonSetup setup;
  setup.coreGroups = {4, 27};
  CoreUnderDaemon core(setup);
  ASSERT_TRUE(core.waitUntilRunning()) << core.out() << core.err();

  auto own = statusFields("/proc/self/status");
  for (auto status : core.threads()) {
    EXPECT_EQ(status["Uid"], repeated(0));
    EXPECT_EQ(status["Gid"], repeated(0));
    EXPECT_EQ(groupsOf(status["Groups"]), (std::set<gid_t>{4, 27}));
    EXPECT_EQ(status["CapEff"], own["CapPrm"]);
    EXPECT_EQ(status["CapPrm"], own["CapPrm"]);
  }
  EXPECT_EQ(core.wait(true), 0);
  EXPECT_THAT(core.out(), Not(HasSubstr("failed")));
}

TEST_F(PrivilegesTest, ACoreOfItsDaemonsOwnUserCannotGainCapabilitiesAndRunsOn) {
  DaemonSetup setup;
  setup.daemonUser = nobody_;
  setup.coreUser = nobody_;
  CoreUnderDaemon core(setup);
  ASSERT_TRUE(core.waitUntilRunning()) << core.out() << core.err();
  for (auto status : core.threads()) {
    EXPECT_EQ(status["Uid"], repeated(nobody_.uid));
    EXPECT_EQ(status["CapEff"], "0000000000000000");
    EXPECT_EQ(status["CapPrm"], "0000000000000000");
  }
  EXPECT_EQ(core.wait(true), 0);
  EXPECT_THAT(core.out(), HasSubstr("capset failed: Operation not permitted\n"));
}

// A user change with the set-uid fix-up off leaves root's whole capability set
// until the narrowing; when the system refuses the three capabilities, the
// core keeps the ones it has of them rather than everything.
TEST_F(PrivilegesTest, ARefusedNarrowingStillLeavesNoMoreThanTheThreeCapabilities) {
  DaemonSetup setup;
  setup.daemonUser = nobody_;
  setup.withoutRawIo = true;
  CoreUnderDaemon core(setup);
  ASSERT_TRUE(core.waitUntilRunning()) << core.out() << core.err();
  for (auto status : core.threads()) {
    EXPECT_EQ(status["Uid"], repeated(nobody_.uid));
    EXPECT_EQ(status["CapEff"], "0000000000003000");
    EXPECT_EQ(status["CapPrm"], "0000000000003000");
  }
  EXPECT_EQ(core.wait(true), 0);
  EXPECT_THAT(core.out(), HasSubstr("capset failed: Operation not permitted\n"));
}

// The daemon's status is made unreadable by mounting an empty root-only
// directory over its /proc entry in a private mount namespace: the core's
// read fails with a real permission error and the machine's /proc is left
// alone. The daemon runs as the core's own user, so only the failed read can
// make the core try to become root.
TEST_F(PrivilegesTest, AFailedUserOrGroupChangeStopsTheStartWithStatusTwo) {
  const auto dir = test::makeTempDir();
  DaemonSetup hiddenStatus;
  hiddenStatus.daemonUser = nobody_;
  hiddenStatus.coreUser = nobody_;
  hiddenStatus.hideDaemonStatus = true;
  DaemonSetup unknownUser;
  unknownUser.daemonUser = Identity{47999, 47999};
  DaemonSetup manyGroups;
  manyGroups.daemonUser = nobody_;
  std::vector<gid_t> groups;
  for (gid_t g = 48000; g < 48000 + 300; ++g) groups.push_back(g);
  manyGroups.groupFile = groupFile(dir, groups);
  struct Case {
    const char* what;
    const DaemonSetup& setup;
    const char* message;
  } cases[] = {
      {"unreadable daemon status", hiddenStatus, "setuid/gid failed: Operation not permitted\n"},
      {"the daemon's user has no entry", unknownUser, "getpwuid failed: No such file or directory\n"},
      {"the daemon's user is in 300 groups", manyGroups, "getgrouplist failed\n"},
  };
  for (const auto& c : cases) {
    CoreUnderDaemon core(c.setup);
    EXPECT_EQ(core.wait(false), 2) << c.what;
    EXPECT_THAT(core.out(), HasSubstr(c.message)) << c.what;
    EXPECT_EQ(core.err(), "failed to initialize core\n") << c.what;
  }
  std::filesystem::remove_all(dir);
}

TEST(ParentUid, IsTheRealUserOfTheFirstUidLine) {
  const auto dir = test::makeTempDir();
  struct Case {
    const char* content;  // null: no file
    uid_t uid;
  } cases[] = {
      {"Name:\tdvrtest\nUmask:\t0022\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t5\t5\t5\n", 1000},
      {"Uid:\tnone\nUid:\t7\t7\t7\t7\n", 7},
      {"Gid:\t5\t5\t5\t5\n", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto path = dir + "/status";
    std::remove(path.c_str());
    if (c.content != nullptr) std::ofstream(path) << c.content;
    EXPECT_EQ(readStatusUid(path), c.uid) << (c.content ? c.content : "no file");
  }
  std::filesystem::remove_all(dir);
}

// The narrowing at the end of the open pass, on a forked copy of the test so
// that the user change stays there.
TEST_F(PrivilegesTest, TheNarrowingAfterTheOpenPassLeavesTwoCapabilitiesToAnUnprivilegedCore) {
  struct Case {
    const char* what;
    bool becomeNobody;
    uint32_t before;        // the set the thread holds before the narrowing (nobody only)
    const char* effective;  // CapEff afterwards, null: unchanged
    bool capsetFails;
  } cases[] = {
      {"root keeps everything", false, 0, nullptr, false},
      {"three become two", true, kStartupCapabilities, "0000000000003000", false},
      {"raw network access alone stays", true, 1u << 13, "0000000000002000", true},
  };
  test::ScopedCore dvr;
  const auto own = statusFields("/proc/self/status");
  for (const auto& c : cases) {
    test::StdoutCapture capture;
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(result[0]);
      if (c.becomeNobody) {
        prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0);
        if (setuid(nobody_.uid) != 0 || setThreadCapabilities(c.before) != 0) _exit(1);
      }
      dvr->narrowCapabilitiesAfterOpen();
      const auto effective = statusFields("/proc/thread-self/status")["CapEff"];
      const auto permitted = statusFields("/proc/thread-self/status")["CapPrm"];
      const std::string answer = effective + " " + permitted;
      _exit(write(result[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    close(result[1]);
    char buffer[64] = {};
    const ssize_t n = read(result[0], buffer, sizeof buffer - 1);
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    ASSERT_GT(n, 0) << c.what;
    const std::string expected = c.effective ? std::string(c.effective) : own.at("CapEff");
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), expected + " " + (c.effective ? expected : own.at("CapPrm")))
        << c.what;
    const auto out = capture.text();
    EXPECT_EQ(out.find("capset failed: Operation not permitted") != std::string::npos, c.capsetFails) << c.what;
  }
}

}  // namespace
}  // namespace tl::core
