// Configuration and status through the real binary: the files it reads at
// start, the status a plug-in receives and the file it stores, a delta from a
// plug-in, and levels that survive a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the core until `file` appears in its directory (what the test waits
// for), then stops it.
std::string runUntil(const test::DeviceLayout& layout, const std::string& file) {
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  EXPECT_TRUE(core.waitUntilSignalsCaught(20s));
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !fs::exists(layout.dir() + "/" + file) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  kill(core.pid(), SIGTERM);
  EXPECT_EQ(core.wait(30s), 0);
  return core.out();
}

TEST(ConfigurationThroughPlugins, StatusPublishedToPluginsStoredAndChangedByADelta) {
  test::DeviceLayout layout;
  test::writeWholeFile(layout.dir() + "/product.xml",
                       "<?xml version=\"1.0\"?><Root><Product Family=\"Acme NVR\" Version=\"7.7\"/></Root>");
  test::writeWholeFile(layout.dir() + "/core.xml",
                       "<?xml?><qDVR><Memory Throttling=\"false\"/><Modules><Module>"
                       "<Plugin ID=\"5439488\" LogLevel=\"30\"/></Module></Modules></qDVR>");
  layout.addProbe("plugins", "listener.so", "probe_full", "id=0x00530000\ndumpconfig=1\ndelta=40\n");
  test::writeWholeFile(layout.dir() + "/plugins/broken.so", "not a library");

  const auto out = runUntil(layout, "listener.config.2");
  EXPECT_THAT(out, Not(HasSubstr("Config defaulted")));

  // What the plug-in received first: the whole document in one line, with the product.
  const auto published = test::readWholeFile(layout.dir() + "/listener.config.1");
  EXPECT_EQ(published.rfind("<?xml?><qDVR><Memory ID=\"-2147483648\" Throttling=\"0\"/>", 0), 0u) << published;
  EXPECT_EQ(published.find_first_of("\t\n"), std::string::npos);
  EXPECT_THAT(published, HasSubstr("<Plugin ID=\"5439488\" Filename=\"listener.so\" Opened=\"1\""));
  EXPECT_THAT(published, HasSubstr("LogLevel=\"30\""));
  EXPECT_THAT(published, HasSubstr("<Module ID=\"1\" Name=\"broken\" Version=\""));
  EXPECT_THAT(published, HasSubstr("<Product Family=\"Acme NVR\" Version=\"7.7\"/></qDVR>"));

  // The delta changed the level once: one more status, and no third for the
  // same delta again.
  const auto changed = test::readWholeFile(layout.dir() + "/listener.config.2");
  EXPECT_THAT(changed, HasSubstr("Filename=\"listener.so\" Opened=\"1\" LoadTimeMs="));
  EXPECT_THAT(changed, HasSubstr("LogLevel=\"40\""));
  EXPECT_FALSE(fs::exists(layout.dir() + "/listener.config.3"));

  // The stored file: indented, without the product, with the new level.
  const auto stored = test::readWholeFile(layout.dir() + "/core.xml");
  EXPECT_EQ(stored.rfind("<?xml?>\n<qDVR>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n", 0), 0u) << stored;
  EXPECT_THAT(stored, Not(HasSubstr("Product")));
  EXPECT_THAT(stored, HasSubstr("\t\t\t<Plugin ID=\"5439488\" Filename=\"listener.so\""));
  EXPECT_THAT(stored, HasSubstr("LogLevel=\"40\" LogLevelDefault=\"-1\"/>\n"));

  // A restart reads the stored level back and keeps it.
  for (int n = 1; n <= 2; ++n) fs::remove(layout.dir() + "/listener.config." + std::to_string(n));
  test::writeWholeFile(layout.dir() + "/listener.cfg", "id=0x00530000\ndumpconfig=1\n");
  runUntil(layout, "listener.config.1");
  EXPECT_THAT(test::readWholeFile(layout.dir() + "/listener.config.1"), HasSubstr("LogLevel=\"40\""));
  EXPECT_THAT(test::readWholeFile(layout.dir() + "/core.xml"), HasSubstr("Throttling=\"0\""));
}

}  // namespace
}  // namespace tl::core
