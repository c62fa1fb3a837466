// Protection requests from a plug-in in the real binary: a blob opens on any
// core with the same machine identity, and on no other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;

// Runs a core in `layout` whose identity script prints `identity` (none when
// empty) until its plug-ins are open, then stops it.
void runWithIdentity(const test::DeviceLayout& layout, const std::string& identity) {
  if (!identity.empty()) {
    fs::create_directories(layout.dir() + "/scripts");
    test::writeWholeFile(layout.dir() + "/scripts/get_id.sh", "#!/bin/sh\necho " + identity + "\n");
    chmod((layout.dir() + "/scripts/get_id.sh").c_str(), 0700);
  }
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  ASSERT_TRUE(core.waitUntilSignalsCaught(20s));
  kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(30s), 0);
}

TEST(Protection, BlobsOpenOnlyUnderTheSameIdentity) {
  test::DeviceLayout writer;
  writer.addProbe("plugins", "vault.so", "probe_full", "id=0x00510000\nprotect=1\n");
  runWithIdentity(writer, "board-1234");
  ASSERT_THAT(writer.journal("vault"), Contains("vault Protected 0 len=32"));
  const auto blob = test::readWholeFile(writer.dir() + "/vault.blob");
  ASSERT_EQ(blob.size(), 32u);  // a header block and one block of text
  EXPECT_EQ(blob.find("secret"), std::string::npos) << "the blob does not hold the text in the clear";

  struct Case {
    std::string identity;
    bool opens;
  } cases[] = {{"board-1234", true}, {"board-9999", false}, {"", false}};
  for (const auto& c : cases) {
    test::DeviceLayout reader;
    reader.addProbe("plugins", "opener.so", "probe_full", "id=0x00520000\nunprotect=1\n");
    test::writeWholeFile(reader.dir() + "/input.blob", blob);
    runWithIdentity(reader, c.identity);
    const auto journal = reader.journal("opener");
    const bool opened = std::find(journal.begin(), journal.end(), "opener Unprotected 0 text=secret of vault") !=
                        journal.end();
    EXPECT_EQ(opened, c.opens) << "identity '" << c.identity << "': " << ::testing::PrintToString(journal);
  }
}

}  // namespace
}  // namespace tl::core
