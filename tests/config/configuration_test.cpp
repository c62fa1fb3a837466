// The core's settings: product.xml and core.xml read from the working
// directory (damaged files included), and log-level deltas carried by config
// events, applied directly and through the dispatcher and the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include "config/status_document.h"
#include "events/data_block.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using namespace std::chrono_literals;
using test::CoreProcess;
using test::readWholeFile;
using test::ScopedCore;
using test::ScopedWorkingDirectory;
using test::StdoutCapture;
using test::writeWholeFile;

// The smallest core.xml these tests use: a declaration and an empty root, which the core reads
// without printing anything, so a test can demand empty output.
constexpr const char* kMinimalCore = "<?xml?><qDVR/>";

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(Configuration, ProductFileNamesFamilyAndVersionSilently) {
  // A missing product.xml keeps the defaults, and so does a damaged one, one without the
  // declaration, or one whose Product is not a child of the first element. Once a Product is
  // found, an absent attribute reads as empty: "first Product wins" gives an empty version
  // although the second Product has one.
  struct Case {
    const char* name;
    const char* product;  // nullptr: no file
    const char* family;
    const char* version;
  } cases[] = {
      {"no file", nullptr, "TolinSight", "26.0.1.0"},
      {"any root name", R"(<?xml?><Anything><Product Family="F" Version="V"/></Anything>)", "F", "V"},
      {"only Version", R"(<?xml?><P><Product Version="V"/></P>)", "", "V"},
      {"first Product wins", R"(<?xml?><P><X/><Product Family="A"/><Product Family="B" Version="2"/></P>)", "A",
       ""},
      {"Product not a child of the first element", R"(<?xml?><P><X><Product Family="F"/></X></P>)", "TolinSight",
       "26.0.1.0"},
      {"only the first element counts", R"(<?xml?><P/><Q><Product Family="F"/></Q>)", "TolinSight", "26.0.1.0"},
      {"entities translated", R"(<?xml?><P><Product Family="A&amp;B&#x43;&#68;" Version="&lt;1&gt;"/></P>)",
       "A&BCD", "<1>"},
      {"names are case-sensitive", R"(<?xml?><P><product Family="F"/><Product family="F"/></P>)", "", ""},
      {"malformed", R"(<?xml?><P><Product Family="F")", "TolinSight", "26.0.1.0"},
      {"no declaration", R"(<P><Product Family="F"/></P>)", "TolinSight", "26.0.1.0"},
      {"numeric reference without ;", R"(<?xml?><P><Product Family="&#70"/></P>)", "TolinSight", "26.0.1.0"},
      {"empty", "", "TolinSight", "26.0.1.0"},
      {"binary", "\x7f" "ELF\x02\x01\x01\0\0\0", "TolinSight", "26.0.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh working directory and core, so no file or setting carries over to the
    // next.
    ScopedWorkingDirectory cwd;
    ScopedCore core;
    writeWholeFile("core.xml", kMinimalCore);
    if (c.product != nullptr) writeWholeFile("product.xml", c.product);
    StdoutCapture out;
    core->readConfiguration();
    EXPECT_EQ(out.text(), "") << "the product file is never reported";
    EXPECT_EQ(TestPeer::settings(*core).productName, c.family);
    EXPECT_EQ(TestPeer::settings(*core).productVersion, c.version);
  }
}

TEST(Configuration, MemoryElementSetsThrottlingByTheFlagRule) {
  // Throttling turns off only for "0" or for "false" in any case; a missing attribute, "no", an
  // empty value or "00" turns it on. Only the first Memory child of qDVR and its first Throttling
  // attribute count, and the attribute name is case-sensitive. Without a direct Memory child, the
  // setting is left as it was.
  struct Case {
    const char* memory;  // the qDVR children
    uint8_t before;
    uint8_t after;
  } cases[] = {
      {"<Memory/>", 0, 1},
      {R"(<Memory Throttling="FALSE"/>)", 1, 0},
      {R"(<Memory Throttling="fAlSe"/>)", 1, 0},
      {R"(<Memory Throttling="0"/>)", 1, 0},
      {R"(<Memory Throttling="no"/>)", 0, 1},
      {R"(<Memory Throttling=""/>)", 0, 1},
      {R"(<Memory Throttling="00"/>)", 0, 1},
      {R"(<Memory throttling="0"/>)", 0, 1},
      {R"(<Memory Throttling="1" Throttling="0"/>)", 0, 1},  // the first one counts
      {R"(<Memory Throttling="0"/><Memory Throttling="1"/>)", 1, 0},
      {"<Modules/>", 0, 0},  // no Memory: unchanged
      {R"(<X><Memory Throttling="0"/></X>)", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory);
    ScopedWorkingDirectory cwd;
    ScopedCore core;
    writeWholeFile("core.xml", std::string("<?xml?><qDVR>") + c.memory + "</qDVR>");
    // The starting value is the opposite of the expected one wherever the file must change it, so
    // a file that is ignored fails the check.
    TestPeer::settings(*core).memoryThrottlingEnabled = c.before;
    core->readConfiguration();
    EXPECT_EQ(TestPeer::settings(*core).memoryThrottlingEnabled, c.after);
  }
}

TEST(Configuration, PluginEntriesSetLogLevelsByPluginNumber) {
  ScopedWorkingDirectory cwd;
  ScopedCore core;
  // Entry 5 starts at 50 so the test shows that the ID 327680 entry, with LogLevel -5, overwrites
  // it with -1 rather than being skipped.
  core->log().setLevel(5, 50);
  // The entry is the ID divided by 65536: 131072 sets entry 2, 786432 entry 12 and 16711680 entry
  // 255, while -2147483648 sets entry 0. Entries are skipped when the ID is empty, has a leading
  // +, is not numeric or is too large for 32 bits. They are also skipped without a usable
  // LogLevel, with a lowercase id attribute or plugin element, or outside a Module element.
  writeWholeFile("core.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<qDVR>
  <Modules>
    <Module>
      <Plugin ID="65536" LogLevel="10"/>
      <Plugin ID="0" LogLevel="10"/>
      <Plugin ID="-2147483647" LogLevel="10"/>
      <Plugin ID="131072" LogLevel="20"/>
      <Plugin ID="-2147483648" LogLevel="0"/>
      <Plugin ID="262143" LogLevel="250"/>
      <Plugin ID="327680" LogLevel="-5"/>
      <Plugin ID="" LogLevel="10"/>
      <Plugin ID="+393216" LogLevel="10"/>
      <Plugin ID="abc" LogLevel="10"/>
      <Plugin ID="4295360512" LogLevel="10"/>
      <Plugin ID="393216"/>
      <Plugin ID="393216" LogLevel="x"/>
      <Plugin ID="393216" LogLevel=""/>
      <Plugin ID="458752" LogLevel="30"/>
      <Plugin ID="458752" LogLevel="31"/>
      <Plugin id="524288" LogLevel="9"/>
      <Plugin ID="786432" LogLevel="&#52;0"/>
      <Plugin ID="851968" LogLevel="&foo;"/>
      <Plugin ID="917504xyz" LogLevel="14abc"/>
      <Plugin ID="16711680" LogLevel="100"/>
    </Module>
    <Other><Plugin ID="589824" LogLevel="9"/></Other>
    <Module Name="second"><Plugin ID="655360" LogLevel="12"/></Module>
    <Module><plugin ID="720896" LogLevel="1"/></Module>
  </Modules>
</qDVR>
)");
  StdoutCapture out;
  core->readConfiguration();
  EXPECT_EQ(out.text(), "") << "unusable entries are skipped without a message";

  // 250 is stored as 100 and -5 as -1, and a later entry for the same plug-in wins (31 over 30).
  // "&#52;0" reads as 40, and "917504xyz" with "14abc" keep their leading digits, giving entry 14
  // level 14.
  const std::map<int, int32_t> expected{
      {0, 0}, {2, 20}, {3, 100}, {5, -1}, {7, 31}, {10, 12}, {12, 40}, {14, 14}, {255, 100},
  };
  // Every entry the file did not set must read -1, the value of a level never configured.
  for (int i = 0; i < 256; ++i) {
    const auto e = expected.find(i);
    EXPECT_EQ(core->log().configuredLevel(i), e == expected.end() ? -1 : e->second) << "entry " << i;
  }
}

TEST(Configuration, DamagedCoreFileIsReportedAndLeavesTheDefaults) {
  std::string deep = "<?xml?>";
  // 20000 nested qDVR elements, enough for the parser to report the nesting as too deep.
  for (int i = 0; i < 20000; ++i) deep += "<qDVR>";
  const std::string valid = R"(<?xml?><qDVR><Memory Throttling="0"/><Modules><Module>)"
                            R"(<Plugin ID="131072" LogLevel="5"/></Module></Modules></qDVR>)";
  struct Case {
    const char* name;
    std::string content;  // empty name below: no file
    bool present;
    std::string message;  // the first line of the report
  } cases[] = {
      {"missing", "", false, "Failed to open core.xml - No such file or directory"},
      {"empty", "", true, "Failed - not xml content"},
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16), true, "Failed - not xml content"},
      {"no declaration", "<qDVR/>", true, "Failed - not xml content"},
      {"truncated", valid.substr(0, 50), true, ""},
      {"numeric reference without ;", R"(<?xml?><qDVR><Memory Throttling="&#48"/></qDVR>)", true, "expected ;"},
      {"deep nesting", deep, true, "nesting too deep"},
      {"no root element before a NUL", std::string("<?xml?>\0<qDVR/>", 15), true, "expected <"},
      {"too large", "<?xml?><qDVR/>" + std::string(16 * 1024 * 1024, ' '), true,
       "Failed to read core.xml - File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkingDirectory cwd;
    ScopedCore core;
    if (c.present) writeWholeFile("core.xml", c.content);
    writeWholeFile("product.xml", R"(<?xml?><P><Product Family="F" Version="V"/></P>)");
    StdoutCapture out;
    core->readConfiguration();
    const std::string text = out.text();
    // The case's message must stand directly before the "Config defaulted" line; the truncated
    // case leaves its message unpinned, so only some preceding line is required.
    EXPECT_NE(text.find(c.message + "\nConfig defaulted\n"), std::string::npos) << text;
    // The first and last occurrences being at the same position means the line appears only once.
    EXPECT_EQ(text.find("Config defaulted"), text.rfind("Config defaulted")) << "reported once";
    // The truncated prefix, its first 50 bytes, already holds the whole Memory element with
    // Throttling="0", yet throttling stays 1: nothing from a damaged file is applied.
    EXPECT_EQ(TestPeer::settings(*core).memoryThrottlingEnabled, 1);
    EXPECT_EQ(core->log().configuredLevel(2), -1);
    EXPECT_EQ(TestPeer::settings(*core).productName, "F") << "the product file is read all the same";
  }
}

TEST(Configuration, OddButReadableCoreFilesApplyWhatTheyCan) {
  // Two 4 MiB values make this file over 8 MiB, and it is still read, while the 16 MiB file in the
  // test above is refused as too large.
  const std::string huge(4 * 1024 * 1024, 'a');
  // A huge Throttling value is neither "0" nor "false", so throttling is on; the first Plugin's
  // huge LogLevel is skipped, so the next one sets 7. A side file cut short is discarded in favour
  // of core.xml (0 and 8), and a complete one replaces it (0 and 9 instead of core.xml's 1). Bytes
  // after a NUL that follows a complete document are ignored.
  struct Case {
    const char* name;
    std::string core;
    std::string pending;  // side file, empty for none
    uint8_t throttling;
    int32_t level2;
  } cases[] = {
      {"only a declaration", "<?xml?>", "", 1, -1},
      {"huge values", R"(<?xml?><qDVR><Memory Throttling=")" + huge +
                          R"("/><Modules><Module><Plugin ID="131072" LogLevel=")" + huge + R"("/>)" +
                          R"(<Plugin ID="131072" LogLevel="7"/></Module></Modules></qDVR>)",
       "", 1, 7},
      {"side file cut short",
       R"(<?xml?><qDVR><Memory Throttling="0"/><Modules><Module><Plugin ID="131072" LogLevel="8"/></Module></Modules></qDVR>)",
       R"(<?xml?><qDVR><Memory Throttling="1"/><Modules><Module><Plugin ID="131072" LogLe)", 0, 8},
      {"bytes after a NUL",
       std::string(R"(<?xml?><qDVR><Memory Throttling="0"/><Modules><Module><Plugin ID="131072" LogLevel="6"/>)"
                   R"(</Module></Modules></qDVR>)") + std::string("\0junk", 5),
       "", 0, 6},
      {"complete side file",
       R"(<?xml?><qDVR><Memory Throttling="1"/></qDVR>)",
       R"(<?xml?><qDVR><Memory Throttling="0"/><Modules><Module><Plugin ID="131072" LogLevel="9"/></Module></Modules></qDVR>)",
       0, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkingDirectory cwd;
    ScopedCore core;
    writeWholeFile("core.xml", c.core);
    if (!c.pending.empty()) writeWholeFile("core.xml.pending", c.pending);
    StdoutCapture out;
    core->readConfiguration();
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(TestPeer::settings(*core).memoryThrottlingEnabled, c.throttling);
    EXPECT_EQ(core->log().configuredLevel(2), c.level2);
    EXPECT_FALSE(exists("core.xml.pending")) << "the side file is adopted or discarded";
  }
}

// The compact print of a delta: "<?xml?>" then the root start tag whose
// first attribute, Delta, begins at byte 13.
const std::string kDelta = R"(<?xml?><qDVR Delta="1"><Modules><Module><Plugin ID="131072" LogLevel="10"/>)"
                           R"(</Module></Modules></qDVR>)";

// The event borrows the payload's bytes without copying, so the string must outlive the event.
ConfigEvt configEvent(const std::string& payload, uint64_t source = 0x00050000) {
  ConfigEvt e;
  e.source = source;
  e.data = const_cast<char*>(payload.data());
  e.dataLength = static_cast<uint32_t>(payload.size());
  return e;
}

TEST(ConfigEvent, OnlyADeltaFromAPluginInTheCompactLayoutIsApplied) {
  // Padding that moves Delta (after "<Modules" at byte 13) or "<Modules"
  // (after Delta at byte 13) to the last byte each window test allows.
  const auto deltaAt = [](std::size_t at) {
    // The prefix before the padding is 25 bytes, so with at - 27 x's the closing quote lands at at
    // - 2, the space at at - 1 and Delta at at; deltaAt(104) puts Delta at byte 104.
    return "<?xml?><qDVR><Modules p=\"" + std::string(at - 27, 'x') +
           R"(" Delta="1"><Module><Plugin ID="131072" LogLevel="10"/></Module></Modules></qDVR>)";
  };
  const auto modulesAt = [](std::size_t at) {
    // Here the prefix is 26 bytes, so at - 28 x's leave the quote and ">" at at - 2 and at - 1,
    // and "<Modules" at at.
    return R"(<?xml?><qDVR Delta="1" p=")" + std::string(at - 28, 'x') +
           R"("><Modules><Module><Plugin ID="131072" LogLevel="10"/></Module></Modules></qDVR>)";
  };
  std::string deepDelta = R"(<?xml?><qDVR Delta="1"><Modules>)";
  // 300 nested Module elements that are never closed.
  for (int i = 0; i < 300; ++i) deepDelta += "<Module>";
  ASSERT_EQ(deltaAt(104).find("Delta"), 104u);
  ASSERT_EQ(modulesAt(32).find("<Modules"), 32u);

  // Delta is accepted at byte 104 but not at 105, and <Modules at byte 32 but not at 33. Delta at
  // byte 12 is refused, and so is the longer declaration, although it puts Delta at byte 27. The
  // other refusals come from the source, kind, flags, a length of 21, null data, Delta="0" or
  // damaged XML; bytes after a NUL are ignored.
  struct Case {
    const char* name;
    std::string payload;
    bool applied;
    uint64_t source = 0x00050000;
    uint64_t kind = DVR_KIND_CONFIG;
    uint64_t flags = DVR_FLAG_LIVE | DVR_FLAG_XML_PAYLOAD;
    uint32_t length = UINT32_MAX;  // UINT32_MAX: the payload's own
    bool nullData = false;
  } cases[] = {
      {"delta", kDelta, true},
      {"source one bit off the core's", kDelta, true, 0x80000001},
      {"from the core", kDelta, false, DVR_ADDRESS_CORE},
      {"variant kind", kDelta, false, 0x00050000, DVR_KIND_CONFIG | DVR_KIND_VARIANT},
      {"alarm kind", kDelta, false, 0x00050000, DVR_KIND_ALARM},
      {"no xml flag", kDelta, false, 0x00050000, DVR_KIND_CONFIG, DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD},
      {"21 bytes", kDelta, false, 0x00050000, DVR_KIND_CONFIG, DVR_FLAG_LIVE | DVR_FLAG_XML_PAYLOAD, 21},
      {"null data", kDelta, false, 0x00050000, DVR_KIND_CONFIG, DVR_FLAG_LIVE | DVR_FLAG_XML_PAYLOAD, 200, true},
      {"Delta before byte 13", R"(<?xml?><qDV Delta="1"><Modules><Module><Plugin ID="131072" LogLevel="10"/></Module></Modules></qDV>)",
       false},
      {"longer declaration",
       R"(<?xml version="1.0"?><qDVR Delta="1"><Modules><Module><Plugin ID="131072" LogLevel="10"/></Module></Modules></qDVR>)",
       false},
      {"Delta 0", R"(<?xml?><qDVR Delta="0"><Modules><Module><Plugin ID="131072" LogLevel="10"/></Module></Modules></qDVR>)",
       false},
      {"Delta at byte 104", deltaAt(104), true},
      {"Delta at byte 105", deltaAt(105), false},
      {"Modules at byte 32", modulesAt(32), true},
      {"Modules at byte 33", modulesAt(33), false},
      {"truncated", kDelta.substr(0, kDelta.size() - 10), false},
      {"numeric reference without ;", R"(<?xml?><qDVR Delta="1"><Modules><Module><Plugin ID="131072" LogLevel="&#49"/></Module></Modules></qDVR>)",
       false},
      {"binary after the windows", kDelta.substr(0, 40) + std::string("\xff\x00\x01\x02", 4), false},
      {"deep nesting", deepDelta, false},
      {"trailing NULs", kDelta + std::string(3, '\0'), true},
      {"leftover bytes after a NUL", kDelta + std::string("\0\0junk<qDVR/>", 14), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkingDirectory cwd;
    ScopedCore core;
    EventParms e = configEvent(c.payload, c.source);
    e.kind = c.kind;
    e.flags = c.flags;
    if (c.length != UINT32_MAX) e.dataLength = c.length;
    if (c.nullData) e.data = nullptr;
    StdoutCapture out;
    core->onConfigEvent(e);
    EXPECT_EQ(out.text(), "") << "config events are never reported";
    EXPECT_EQ(core->log().configuredLevel(2), c.applied ? 10 : -1);
    EXPECT_EQ(exists("core.xml"), c.applied) << "a change rewrites the status";
    EXPECT_EQ(TestPeer::queue(*core).size(), c.applied ? 1u : 0u) << "and publishes it";
  }
}

TEST(ConfigEvent, ADeltaThatChangesNothingRewritesNothing) {
  // Each delta names the level the plug-in already has once stored (250 is stored as 100 and -5 as
  // -1), so no file is written and no event is queued.
  struct Case {
    int32_t current;
    const char* level;
  } cases[] = {{10, "10"}, {100, "250"}, {-1, "-5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ScopedWorkingDirectory cwd;
    ScopedCore core;
    core->log().setLevel(2, c.current);
    const std::string payload = std::string(R"(<?xml?><qDVR Delta="1"><Modules><Module><Plugin ID="131072" LogLevel=")") +
                                c.level + R"("/></Module></Modules></qDVR>)";
    core->onConfigEvent(configEvent(payload));
    EXPECT_EQ(core->log().configuredLevel(2), c.current);
    EXPECT_FALSE(exists("core.xml"));
    EXPECT_TRUE((TestPeer::queue(*core).size() == 0));
  }
}

TEST(ConfigEvent, AStopRequestedIgnoresDeltas) {
  ScopedWorkingDirectory cwd;
  ScopedCore core;
  core->RequestStop();
  core->onConfigEvent(configEvent(kDelta));
  EXPECT_EQ(core->log().configuredLevel(2), -1);
  EXPECT_FALSE(exists("core.xml"));
}

TEST(ConfigEvent, ADeltaPostedByAPluginReachesTheDispatcherAndIsStored) {
  ScopedWorkingDirectory cwd;
  ScopedCore core;
  // The dispatcher runs on its own thread until RequestStop ends it, and handles what postEvent
  // queues.
  std::thread dispatcher([&] { core->runDispatcher(); });
  // The core's own level: the status lists it, so it survives a restart
  // (levels of plug-ins that are not loaded are not listed).
  const std::string delta = R"(<?xml?><qDVR Delta="1"><Modules><Module><Plugin ID="-2147483648" LogLevel="10"/>)"
                            R"(</Module></Modules></qDVR>)";
  ConfigEvt e = configEvent(delta);
  ASSERT_EQ(core->postEvent(e), 0u);
  // core.xml appearing shows the dispatcher applied the delta; after ten seconds the wait gives up
  // and the checks below fail.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!exists("core.xml") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The stop comes only after the file exists, since a stop request makes the core ignore deltas,
  // as the previous test shows.
  core->RequestStop();
  dispatcher.join();

  EXPECT_EQ(core->log().configuredLevel(0), 10);
  // A second core in the same working directory reads back the file the first one stored, so the
  // level survives a restart.
  ScopedCore next;
  next->readConfiguration();
  EXPECT_EQ(next->log().configuredLevel(0), 10);
  EXPECT_EQ(refBlockCount.load(), 0u) << "the delta and the status event were both delivered and released";
}

// The real binary, started in a working directory holding the files.
TEST(ConfigurationProcess, TheCoreReadsItsFilesAndStoresItsStatusOnStart) {
  // core.xml turns throttling off and sets the core's level to 60; the cut-short side file is
  // discarded, so no default is reported and no side file is left.
  const std::string core = R"(<?xml?><qDVR><Memory Throttling="false"/><Modules><Module>)"
                           R"(<Plugin ID="-2147483648" LogLevel="60"/><Plugin ID="131072" LogLevel="70"/>)"
                           R"(</Module></Modules></qDVR>)";
  test::DaemonSocket daemon;
  CoreProcess p({"3"},
                {{"core.xml", core},
                 {"core.xml.pending", "<?xml?><qDVR><Memory Thrott"},
                 {"product.xml", R"(<?xml?><P><Product Family="Fam" Version="7.7"/></P>)"}},
                daemon.coreEnd());
  // SIGTERM is sent only once the wait succeeds, and the process must then exit with status 0.
  ASSERT_TRUE(p.waitUntilSignalsCaught(10s));
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
  EXPECT_EQ(p.out().find("Config defaulted"), std::string::npos) << p.out();

  // The stored status carries the Memory element with Throttling as "0" and the Core module with
  // product.xml's version. It also carries the level 60, but no Product element.
  const std::string stored = readWholeFile(p.dir() + "/core.xml");
  EXPECT_NE(stored.find(R"(<Memory ID="-2147483648" Throttling="0"/>)"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"(Name="Core" Version="7.7")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"(LogLevel="60")"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("Product"), std::string::npos);
  EXPECT_FALSE(exists(p.dir() + "/core.xml.pending"));
}

TEST(ConfigurationProcess, ADamagedCoreFileIsReportedAndReplacedByTheStatus) {
  test::DaemonSocket daemon;
  // Ten bytes beginning with a NUL, not XML, so the core reports it, falls back to the defaults
  // and stores its status over it.
  CoreProcess p({"3"}, {{"core.xml", std::string("\0\x01\x02garbage", 10)}}, daemon.coreEnd());
  ASSERT_TRUE(p.waitUntilSignalsCaught(10s));
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
  EXPECT_NE(p.out().find("Failed - not xml content\nConfig defaulted\n"), std::string::npos) << p.out();
  const std::string stored = readWholeFile(p.dir() + "/core.xml");
  // The replacement uses the indented layout and carries the default Throttling="1".
  EXPECT_EQ(stored.rfind("<?xml?>\n<qDVR>\n", 0), 0u) << stored;
  EXPECT_NE(stored.find(R"(Throttling="1")"), std::string::npos);
}

}  // namespace
}  // namespace tl::core
