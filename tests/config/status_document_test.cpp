// The status document: its exact stored and published forms, plug-in
// entries, values from outside input, the round trip through the
// configuration reader, and a store that fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "config/file_store.h"
#include "config/status_document.h"
#include "config/xml.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using test::readWholeFile;
using test::ScopedCore;
using test::ScopedWorkingDirectory;
using test::StdoutCapture;
using test::writeWholeFile;

// The one queued record, which must be the published status.
std::string publishedStatus(DvrCore& core) {
  // Exactly one record must be queued; on an empty queue this returns an empty string instead of
  // reading back().
  EXPECT_EQ(TestPeer::queue(core).size(), 1u);
  if ((TestPeer::queue(core).size() == 0)) return {};
  // The last record is compared byte for byte, padding included, with a fresh ConfigEvt() that
  // takes only the source, length and data pointer from it, so every other byte must equal the
  // default.
  const EventParms e = TestPeer::queue(core).snapshot().back();
  EventParms expected = ConfigEvt();
  expected.source = DVR_ADDRESS_CORE;
  expected.dataLength = e.dataLength;
  expected.data = e.data;
  EXPECT_EQ(std::memcmp(&e, &expected, sizeof e), 0) << "a live xml config record from the core, zero elsewhere";
  // The payload is taken as dataLength bytes, not as NUL-terminated text.
  return std::string(static_cast<const char*>(e.data), e.dataLength);
}

TEST(StatusDocument, WithoutPluginsHoldsTheCoreAlone) {
  ScopedWorkingDirectory cwd;
  ScopedCore core;
  // With no plug-in lists, the document holds only the core's entry, and the core's ID prints as
  // -2147483648.
  core->writeStatus();
  EXPECT_EQ(readWholeFile("core.xml"),
            "<?xml?>\n"
            "<qDVR>\n"
            "\t<Memory ID=\"-2147483648\" Throttling=\"1\"/>\n"
            "\t<Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">\n"
            "\t\t<Module ID=\"-2147483648\" Name=\"Core\" Version=\"26.0.1.0\">\n"
            "\t\t\t<Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
            "OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>\n"
            "\t\t</Module>\n"
            "\t</Modules>\n"
            "</qDVR>\n");
  // The published form holds the same elements with no tabs or newlines between them, plus a
  // Product element after Modules that carries the product version.
  EXPECT_EQ(publishedStatus(*core),
            "<?xml?><qDVR><Memory ID=\"-2147483648\" Throttling=\"1\"/>"
            "<Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">"
            "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"26.0.1.0\">"
            "<Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
            "OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>"
            "</Module></Modules><Product Family=\"TolinSight\" Version=\"26.0.1.0\"/></qDVR>");
  EXPECT_FALSE(std::filesystem::exists("core.xml.pending"));
}

TEST(StatusDocument, ListsLoadedAndFailedPluginsAndTheDaemon) {
  ScopedWorkingDirectory cwd;
  ScopedCore core;
  TestPeer::settings(*core).memoryThrottlingEnabled = 0;
  TestPeer::settings(*core).productVersion = "9.9";
  TestPeer::channel(*core).setDaemonIdentity("tolind-bin", "5.1");
  core->log().setLevel(0, 60);
  core->log().setLevel(3, 40);
  // Times are divided by a million and truncated per plug-in, and the totals add the truncated
  // values: 1'900'000 gives 1 and 2'900'000 gives 2, so TotalLoadTimeMs is 3, not 4; 500'999'999
  // gives 500.
  const std::vector<PluginStatus> loaded{
      {0x0003ABCD, "cam.so", 1'900'000, 500'999'999, 0, 0, ""},
      {DVR_ADDRESS_CORE, "noid.so", 2'900'000, 0, 0, -102, "missing Open()/Close()"},
  };
  const std::vector<PluginStatus> failed{
      {0, "bad.so.1", 0, 0, 79, 0, "bad.so.1: cannot open shared object file"},
      {0, "nodot", 0, 0, -101, 0, "missing Load()/Unload()"},
  };
  core->writeStatus(loaded, failed);
  // The written IDs and levels follow from the calls above. ID 0x0003ABCD is written as 196608
  // (0x00030000) and takes level entry 3, which is 40. noid.so, with the core's ID, takes the
  // core's 60. The failed plug-ins are numbered 1 and 2 in order, keep level -1, and each gets a
  // Module named by the filename up to its first dot, with the error text as Version. The daemon's
  // Library line sits between the loaded and the failed plug-ins.
  EXPECT_EQ(readWholeFile("core.xml"),
            "<?xml?>\n"
            "<qDVR>\n"
            "\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n"
            "\t<Modules TotalLoadTimeMs=\"3\" TotalOpenTimeMs=\"500\">\n"
            "\t\t<Module ID=\"-2147483648\" Name=\"Core\" Version=\"9.9\">\n"
            "\t\t\t<Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
            "OpenCode=\"0\" LogLevel=\"60\" LogLevelDefault=\"-1\"/>\n"
            "\t\t\t<Plugin ID=\"196608\" Filename=\"cam.so\" Opened=\"1\" LoadTimeMs=\"1\" OpenTimeMs=\"500\" "
            "OpenCode=\"0\" LogLevel=\"40\" LogLevelDefault=\"-1\"/>\n"
            "\t\t\t<Plugin ID=\"-2147483648\" Filename=\"noid.so\" Opened=\"1\" LoadTimeMs=\"2\" OpenTimeMs=\"0\" "
            "OpenCode=\"-102\" LogLevel=\"60\" LogLevelDefault=\"-1\"/>\n"
            "\t\t\t<Library Name=\"tolind\" Filename=\"tolind-bin\" Version=\"5.1\"/>\n"
            "\t\t\t<Plugin ID=\"1\" Filename=\"bad.so.1\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
            "OpenCode=\"79\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>\n"
            "\t\t\t<Plugin ID=\"2\" Filename=\"nodot\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
            "OpenCode=\"-101\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>\n"
            "\t\t</Module>\n"
            "\t\t<Module ID=\"1\" Name=\"bad\" Version=\"bad.so.1: cannot open shared object file\"/>\n"
            "\t\t<Module ID=\"2\" Name=\"nodot\" Version=\"missing Load()/Unload()\"/>\n"
            "\t</Modules>\n"
            "</qDVR>\n");

  // The published form is the same document in one line, with "Product".
  const std::string published = publishedStatus(*core);
  // rfind at position 0 only matches at the very start, so this checks a prefix.
  EXPECT_EQ(published.rfind("<?xml?><qDVR><Memory", 0), 0u);
  EXPECT_EQ(published.find_first_of("\t\n"), std::string::npos);
  EXPECT_NE(published.find("<Library Name=\"tolind\" Filename=\"tolind-bin\" Version=\"5.1\"/>"), std::string::npos);
  EXPECT_NE(published.find("</Modules><Product Family=\"TolinSight\" Version=\"9.9\"/></qDVR>"), std::string::npos);
}

TEST(StatusDocument, LevelsAndThrottlingSurviveARestart) {
  ScopedWorkingDirectory cwd;
  {
    ScopedCore core;
    TestPeer::settings(*core).memoryThrottlingEnabled = 0;
    core->log().setLevel(0, 0);
    core->log().setLevel(4, 100);
    core->log().setLevel(255, 30);
    core->writeStatus({{0x00040000, "a.so", 0, 0, 0, 0, ""}, {0x00FF0001, "b.so", 0, 0, 0, 0, ""}},
                      {{0, "c.so", 0, 0, 79, 0, "x"}, {0, "d.so", 0, 0, 79, 0, "y"}});
  }
  ScopedCore next;
  StdoutCapture out;
  next->readConfiguration();
  // readConfiguration prints nothing when core.xml reads back, so any output here means the stored
  // file was refused.
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(TestPeer::settings(*next).memoryThrottlingEnabled, 0);
  // Every one of the 256 level entries is checked: 0, 4 and 255 come back as set, and all others
  // are -1. That includes 1 and 2, the numbers the failed plug-ins were listed under.
  for (int i = 0; i < 256; ++i) {
    const int32_t expected = i == 0 ? 0 : i == 4 ? 100 : i == 255 ? 30 : -1;
    EXPECT_EQ(next->log().configuredLevel(i), expected) << "entry " << i << " (failed plug-ins' numbers are skipped)";
  }
}

TEST(StatusDocument, ValuesFromOutsideInputAlwaysGiveAReadableFile) {
  struct Case {
    const char* name;
    std::string productVersion;
    std::string daemonVersion;
    std::string storedVersion;  // as the next start reads it back
  } cases[] = {
      {"quotes, apostrophes and markup", "a\"b'c&<d>", "x'y\"z", "a\"b'c&<d>"},
      {"a NUL ends the value", std::string("1.2\0evil\"/>", 11), std::string("5\0", 2), "1.2"},
      {"control bytes and non-UTF-8", "\x01\x7f\xff\xfe", "\t\n", "\x01\x7f\xff\xfe"},
      {"huge", std::string(1024 * 1024, 'v'), "", std::string(1024 * 1024, 'v')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkingDirectory cwd;
    {
      ScopedCore core;
      TestPeer::settings(*core).productVersion = c.productVersion;
      TestPeer::channel(*core).setDaemonIdentity("", c.daemonVersion);
      // The failed plug-in's message is set to the product version as well, so outside text
      // reaches the document through three attributes.
      core->writeStatus({}, {{0, "e.so", 0, 0, 1, 0, c.productVersion}});
    }
    ScopedCore next;
    StdoutCapture out;
    next->readConfiguration();
    EXPECT_EQ(out.text(), "") << "core.xml must read back";
    const auto doc = std::make_unique<XmlDocument>();
    const std::string stored = readXmlFile("core.xml");
    parseXml(*doc, stored.data(), stored.size());
    // findXmlNode returns the first Module, which is the core's, so its Version is the stored
    // product version; a NUL ends the value there, so "1.2\0evil" is read back as "1.2".
    const XmlNode* module = findXmlNode(*doc, "qDVR/Modules/Module");
    ASSERT_NE(module, nullptr);
    const XmlAttribute* version = findAttribute(*module, "Version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version->value(), version->value_size()), c.storedVersion);
  }
}

TEST(StatusDocument, AFailedStoreIsLoggedAtSeventyFiveAndTheEventStands) {
  // The failure text shows at a core level of 75 but not at 76.
  for (const int32_t coreLevel : {75, 76}) {
    SCOPED_TRACE(coreLevel);
    ScopedWorkingDirectory cwd;
    ScopedCore core;
    core->log().setLevel(0, coreLevel);
    const std::string previous = "<?xml?><qDVR><Memory Throttling=\"0\"/></qDVR>";
    writeWholeFile("core.xml", previous);
    // A directory at the side path makes the open for writing fail with "Is a directory", while
    // the previous core.xml must stay untouched.
    ASSERT_EQ(mkdir("core.xml.pending", 0700), 0);  // the side file cannot be opened for writing
    StdoutCapture out;
    core->writeStatus();
    const std::string text = out.text();
    // The message names the side file by the same relative name the store was given.
    const bool logged = text.find("Failed to open core.xml.pending - Is a directory\n") != std::string::npos;
    EXPECT_EQ(logged, coreLevel <= 75) << text;
    EXPECT_EQ(readWholeFile("core.xml"), previous);
    // The status event is queued first; the log record may follow it.
    ASSERT_FALSE((TestPeer::queue(*core).size() == 0));
    // front() is used because the status event is queued first, with any log record after it.
    const EventParms status = TestPeer::queue(*core).snapshot().front();
    EXPECT_EQ(status.kind, DVR_KIND_CONFIG);
    EXPECT_EQ(status.source, DVR_ADDRESS_CORE);
  }
}

TEST(StatusDocument, IsPublishedEvenWhenAStopWasRequested) {
  ScopedWorkingDirectory cwd;
  ScopedCore core;
  // The stop is requested before writeStatus, yet the status is still queued and core.xml still
  // written.
  core->RequestStop();
  core->writeStatus();
  EXPECT_NE(publishedStatus(*core).find("<Product "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists("core.xml"));
}

}  // namespace
}  // namespace tl::core
