// The machine identity: the identity script in the working directory, laid
// out as on the device, and the built-in fallback.
#include "crypto/machine_id.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CoreProcess;
using test::makeTempDir;
using test::ScopedCore;
using test::StdoutCapture;

// The fallback identity as getMachineId returns it: the build's digit string plus one newline, 65
// bytes in all as the first test checks.
const std::string kFallback = std::string(kFallbackMachineIdDigits) + "\n";

// A device layout in a temp directory: <dir>/dvrcore, <dir>/scripts/get_id.sh.
class DeviceLayout {
 public:
  // dir_ is root_ with subdir appended, so the layout can sit below the temp root while the
  // destructor still removes everything from root_ down.
  explicit DeviceLayout(const std::string& subdir = "") : root_(makeTempDir()), dir_(root_ + subdir) {
    fs::create_directories(dir_);
  }
  ~DeviceLayout() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string exePath() const { return dir_ + "/dvrcore"; }
  // The identity as a core started in this directory finds it.
  std::string machineId() const {
    // getMachineId looks for the script relative to the working directory, so the process moves
    // into dir_ for the call and then moves back, leaving later tests where they began.
    const auto saved = fs::current_path();
    fs::current_path(dir_);
    std::string id = getMachineId();
    fs::current_path(saved);
    return id;
  }
  std::string dir() const { return dir_; }
  // Writes the identity script with `body` after the shell line.
  void writeScript(const std::string& body, fs::perms perms = fs::perms::owner_all) const {
    fs::create_directories(dir_ + "/scripts");
    const std::string path = dir_ + "/scripts/get_id.sh";
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions are set. Binary mode writes the bytes unchanged.
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, perms);
  }

 private:
  std::string root_;
  std::string dir_;
};

TEST(MachineId, TheFallbackIsTheBuildSetting) {
  EXPECT_EQ(kFallbackMachineIdDigits, DVRCORE_FALLBACK_MACHINE_ID);
  // 65 bytes is the digit string plus the newline kFallback adds.
  EXPECT_EQ(kFallback.size(), 65u);
}

TEST(MachineId, TheScriptsOutputIsKeptAsPrinted) {
  DeviceLayout layout;
  layout.writeScript("printf 'board-7f3a\\n\\n'");
  // Both trailing newlines survive, so getMachineId neither trims nor stops at the first line.
  EXPECT_EQ(layout.machineId(), "board-7f3a\n\n");
}

TEST(MachineId, AMissingScriptGivesTheFallback) {
  DeviceLayout layout;
  const std::string id = layout.machineId();
  EXPECT_EQ(id, kFallback);
  // usesFallbackMachineId is how callers tell the built-in identity from one a script printed.
  EXPECT_TRUE(usesFallbackMachineId(id));
}

// None of these cases writes anything to standard output. Output on standard error alone does not
// count as an identity.
TEST(MachineId, AScriptThatPrintsNothingOrCannotRunGivesTheFallback) {
  struct Case {
    const char* name;
    std::string body;
    fs::perms perms;
  } cases[] = {
      {"silent", "exit 0", fs::perms::owner_all},
      {"only errors", "echo oops >&2; exit 1", fs::perms::owner_all},
      {"not executable", "echo id", fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const auto& c : cases) {
    DeviceLayout layout;
    layout.writeScript(c.body, c.perms);
    EXPECT_EQ(layout.machineId(), kFallback) << c.name;
  }
}

TEST(MachineId, BinaryOutputIsKeptByteForByte) {
  DeviceLayout layout;
  // The printf octal escapes emit a zero byte, 0xff and 0x01. The expected string is built with an
  // explicit length of 5 so its embedded zero is kept.
  layout.writeScript("printf 'a\\000b\\377\\001'");
  EXPECT_EQ(layout.machineId(), std::string("a\0b\xff\x01", 5));
}

TEST(MachineId, OutputBeyondTheLimitIsNoIdentity) {
  DeviceLayout layout;
  // head and tr produce exactly kMaxMachineIdBytes 'x' bytes, which is still accepted. One byte
  // more discards the whole output in favour of the fallback; it is not truncated.
  layout.writeScript("head -c " + std::to_string(kMaxMachineIdBytes) + " /dev/zero | tr '\\000' x");
  EXPECT_EQ(layout.machineId(), std::string(kMaxMachineIdBytes, 'x'));

  layout.writeScript("head -c " + std::to_string(kMaxMachineIdBytes + 1) + " /dev/zero | tr '\\000' x");
  EXPECT_EQ(layout.machineId(), kFallback);
}

TEST(MachineId, AScriptThatNeverStopsPrintingIsCutOff) {
  DeviceLayout layout;
  // yes never exits, so getMachineId has to stop reading on its own and return the fallback rather
  // than block.
  layout.writeScript("exec yes");
  EXPECT_EQ(layout.machineId(), kFallback);
}

TEST(MachineId, TheScriptIsFoundInTheWorkingDirectoryNotBesideTheExecutable) {
  DeviceLayout exeLayout;
  // The script sits in this layout's directory, but the working directory is moved to an empty
  // temp directory, so the fallback shows the lookup ignores any other location.
  exeLayout.writeScript("echo beside-the-executable");
  const auto saved = fs::current_path();
  fs::current_path(test::makeTempDir());
  const std::string id = getMachineId();
  fs::current_path(saved);
  EXPECT_EQ(id, kFallback);
}

TEST(CommandOutput, TheExitStatusIsNotLookedAt) {
  // A nonzero exit still returns what was printed. A command that cannot start gives an empty
  // string, not an error.
  EXPECT_EQ(getCommandOutput("printf 'partial'; exit 3"), "partial");
  EXPECT_EQ(getCommandOutput("exec /nonexistent/command 2>/dev/null"), "");
}

TEST(CommandOutput, LongOutputArrivesWhole) {
  // The whole 100000 bytes must come back, so getCommandOutput keeps reading until the output
  // ends.
  const std::string out = getCommandOutput("head -c 100000 /dev/zero | tr '\\000' y");
  EXPECT_EQ(out, std::string(100000, 'y'));
}

TEST(MachineId, RunReportsTheFallbackIdentity) {
  for (const bool fallback : {true, false}) {
    ScopedCore core;
    // TestPeer writes the core's private identity directly, so Run sees either the exact fallback
    // string or a script-style identity without running any script.
    TestPeer::machineId(*core) = fallback ? kFallback : std::string("board-7f3a\n");
    core->RequestStop();  // the dispatcher returns at once
    const auto saved = fs::current_path();
    fs::current_path(fs::path(core->exePath()).parent_path());  // Run stores its status there
    StdoutCapture capture;
    core->Run();
    const std::string out = capture.text();
    fs::current_path(saved);
    // The code D status line appears exactly when the identity is the fallback.
    EXPECT_EQ(out.find("Startup status: code D") != std::string::npos, fallback) << out;
    EXPECT_EQ(out.find("board-7f3a"), std::string::npos) << "the identity is never logged";
  }
}

// The real binary in a device layout: Init runs the script of its working directory.
TEST(MachineId, TheCoreReportsTheFallbackOnlyWithoutAnIdentity) {
  for (const bool withScript : {false, true}) {
    DeviceLayout layout;
    // A copy of the real binary inside the layout, started with the layout as its working
    // directory, is the situation Init finds on the device.
    fs::copy_file(DVRCORE_BINARY, layout.exePath());
    if (withScript) layout.writeScript("echo board-7f3a");
    test::DaemonSocket daemon;
    CoreProcess p({"3"}, layout.exePath(), layout.dir(), daemon.coreEnd());
    // SIGTERM is sent only after the core reports its signal handling is set up, so the exit
    // status 0 reflects its own orderly shutdown.
    ASSERT_TRUE(p.waitUntilSignalsCaught(10s));
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(p.out().find("Startup status: code D") != std::string::npos, !withScript) << p.out();
    EXPECT_EQ(p.out().find("board-7f3a"), std::string::npos);
    // A run with or without a script writes nothing to standard error.
    EXPECT_EQ(p.err(), "");
  }
}

}  // namespace
}  // namespace tl::core
