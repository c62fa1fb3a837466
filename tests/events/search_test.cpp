// Search requests in one process: a real core with probe plug-ins loaded by
// its own passes and the dispatcher on a thread. A "seeker" probe asks (on an
// alarm from the core) and journals the stored results it receives; providers
// answer through "OnSearch" or "Read" and journal what each post returned.
#include "events/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/stats_counters.h"
#include "events/data_block.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Written into probes' settings as the value for alarm, ptz or video; a reader given this video
// value answers no search, unlike one given kStoredProvider.
const std::string kRecv = "0x2000000";
const std::string kStoredProvider = "0x4000000";
// The seeker's own id as placed in its settings; cancels and queries are posted with it as their
// source and kSearch as their destination.
constexpr uint64_t kSeeker = 0x00070000;
constexpr uint64_t kSearch = 0x00071234;  // the seeker's address with identity 0x71234

// A snapshot of the four process-wide search counters, so a test measures only what its own steps
// added and not what earlier tests in the same binary left behind.
struct Counters {
  uint64_t requests, cancels, results, bytes;
  static Counters now() {
    return {statsCounters.searchRequests.load(), statsCounters.searchCancels.load(),
            statsCounters.searchResults.load(), statsCounters.searchResultBytes.load()};
  }
  // Field-wise difference of two snapshots; for example requests of 5 before and 6 now gives 1.
  Counters since(const Counters& before) const {
    return {requests - before.requests, cancels - before.cancels, results - before.results, bytes - before.bytes};
  }
};

// The {} value-initialises every field, so data, dataLength and anything else not set here start
// at zero; that is how the cases without data are made.
EventParms event(uint64_t kind, uint64_t source, uint64_t destination, uint64_t flags = 0) {
  EventParms e{};
  e.size = DVR_EVENT_SIZE;
  e.version = DVR_EVENT_VERSION;
  e.kind = kind;
  e.source = source;
  e.destination = destination;
  e.flags = flags;
  return e;
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plug-ins, their .cfg files, journal.txt and the gate file finder.go all live beside the core
    // binary, and the test works from that directory.
    dir = fs::path(core->exePath()).parent_path().string();
    fs::create_directory(dir + "/plugins");
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  void TearDown() override {
    // shutDown runs before the directory changes, so no dispatcher or search thread is still
    // running when the test leaves it.
    shutDown();
    ASSERT_EQ(chdir("/"), 0);
  }

  void place(const std::string& stem, const std::string& settings, const std::string& variant = "probe_full") {
    // Copying one build under several stems lets many plug-ins from the same .so coexist, each set
    // up by its own stem.cfg; variant chooses probe_full or probe_search.
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + variant + ".so", dir + "/plugins/" + stem + ".so");
    test::writeWholeFile(dir + "/" + stem + ".cfg", settings);
  }
  void start() {
    // The load and open passes run on this thread before the dispatcher starts, so every plug-in
    // is open before the first event is dispatched.
    core->loadPlugins();
    core->openPlugins();
    dispatcher = std::thread([this] { core->runDispatcher(); });
  }
  // The order Run keeps: dispatcher, close pass, search threads, unload pass.
  void shutDown() {
    // Returns at once when start never ran or shutDown already ran, so the call in TearDown is
    // harmless after a test's own shutDown.
    if (!dispatcher.joinable()) return;
    core->RequestStop();
    dispatcher.join();
    core->closePlugins();
    // Search threads are awaited after the close pass and before the unload pass, so no search
    // thread still runs plug-in code when that code is unloaded.
    TestPeer::search(*core).waitForSearchThreads();
    core->unloadPlugins();
  }
  // An event from the core without data: the seeker's cue to ask (alarm) or
  // to release the blocks it kept (ptz).
  void cue(uint64_t kind) {
    auto e = event(kind, DVR_ADDRESS_CORE, 0);
    // A result of 0 means the core took the cue.
    ASSERT_EQ(core->postEvent(e), 0u);
  }
  // One plug-in's journal entries without the stem.
  std::vector<std::string> calls(const std::string& stem) const {
    // Journal lines have the form "stem rest"; matching the stem plus a space keeps "finder" from
    // also picking up lines of a stem such as "finderX". For example, "viaread Search end" becomes
    // "Search end".
    std::vector<std::string> result;
    // The whole file is read again on each call, so polling sees lines written since the last
    // call.
    std::istringstream text(test::readWholeFile(dir + "/journal.txt"));
    for (std::string line; std::getline(text, line);)
      if (line.rfind(stem + " ", 0) == 0) result.push_back(line.substr(stem.size() + 1));
    return result;
  }
  std::vector<std::string> starting(const std::string& stem, const std::string& prefix) const {
    std::vector<std::string> result;
    for (const auto& line : calls(stem))
      if (line.rfind(prefix, 0) == 0) result.push_back(line);
    return result;
  }
  bool has(const std::string& stem, const std::string& prefix) const { return !starting(stem, prefix).empty(); }
  static bool eventually(const std::function<bool()>& done) {
    // Polls every 2 ms for up to 10 s, then checks once more after the deadline, so a condition
    // that turns true at the very end still passes. It returns false instead of failing, so
    // callers wrap it in ASSERT_TRUE.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  // Declared before dispatcher, so the thread object is destroyed before the core; by then
  // TearDown has already joined the thread.
  test::ScopedCore core;
  std::string dir;
  std::thread dispatcher;
};

TEST_F(SearchTest, ARequestReachesEveryProviderAndTheResultsOnlyTheRequester) {
  // Five plug-ins take part. The seeker asks. The finder answers through OnSearch, behind a gate
  // and with a nested request. viaread answers through Read because of kStoredProvider. plainread
  // reads without that value. The bystander only receives alarms.
  place("seeker", "id=0x00070000\nalarm=" + kRecv + "\nsearch=0x00071234\n");
  place("finder", "id=0x00110000\nresults=2\nnested=1\ngate=1\n", "probe_search");
  place("viaread", "id=0x00120000\nreader=1\nvideo=" + kStoredProvider + "\nresults=2\n");
  place("plainread", "id=0x00130000\nreader=1\nvideo=" + kRecv + "\nresults=2\n");
  place("bystander", "id=0x00140000\nalarm=" + kRecv + "\n");
  // The snapshot is taken before start, so the request made on the alarm cue is included in the
  // count.
  const auto before = Counters::now();
  start();
  cue(DVR_KIND_ALARM);
  // The finder holds its call open until its gate opens; the other provider
  // answers meanwhile on a thread of its own.
  ASSERT_TRUE(eventually([&] { return has("viaread", "Search end") && has("finder", "Search kind"); }));
  // The gate is still shut, yet viaread's call has already ended, so the two providers' calls run
  // side by side.
  EXPECT_FALSE(has("finder", "Posting"));
  // Creating finder.go opens the gate; its content does not matter.
  test::writeWholeFile(dir + "/finder.go", "");
  // Four results are expected: two from each of the two answering providers, which were both set
  // to results=2.
  ASSERT_TRUE(eventually([&] { return starting("seeker", "Result").size() == 4; }));
  ASSERT_TRUE(eventually([&] { return has("finder", "Search end"); }));
  shutDown();

  // The seeker journals what its request post returned: 0 for identity 71234.
  EXPECT_THAT(starting("seeker", "Requested"), ElementsAre("Requested 71234: 0"));
  EXPECT_THAT(starting("seeker", "Result"),
              UnorderedElementsAre("Result id=71234 data=r1 finder", "Result id=71234 data=r2 finder",
                                   "Result id=71234 data=r1 viaread", "Result id=71234 data=r2 viaread"));
  EXPECT_THAT(starting("finder", "Search kind"), ElementsAre("Search kind=4 id=71234 len=4 data=find"));
  EXPECT_THAT(calls("finder"), Contains("Nested 110099: 0")) << "taken, and nothing more";
  // Read is called with mode 1, the requester's identity and no second argument.
  EXPECT_THAT(calls("viaread"), Contains("Read start mode=1 requester=71234 second=null"));
  EXPECT_THAT(starting("viaread", "Search kind"), ElementsAre("Search kind=4 id=71234 len=4 data=find"));
  EXPECT_FALSE(has("plainread", "Search")) << "Read without the stored-provider bit answers no search";
  // The bystander sees only the alarm cue, journalled with the core address as its source, and
  // never a result.
  EXPECT_THAT(starting("bystander", "OnEvent"), ElementsAre("OnEvent kind=4 src=80000000 len=0 data="))
      << "stored results go to the requester whatever the others' receive bits";

  const auto counted = Counters::now().since(before);
  EXPECT_EQ(counted.requests, 1u) << "once per request, not per provider; the nested one not at all";
  EXPECT_EQ(counted.results, 4u);
  // Bytes count each result's data: 2 × 9 + 2 × 10 = 38.
  EXPECT_EQ(counted.bytes, 2 * std::string("r1 finder").size() + 2 * std::string("r1 viaread").size());
  // Every reference-counted block was freed by the time the core had shut down.
  EXPECT_EQ(refBlockCount.load(), 0u);
}

TEST_F(SearchTest, WhatIsTakenAsARequest) {
  place("finder", "id=0x00110000\n", "probe_search");
  // No dispatcher is started: searchRequest is called directly on this thread, and its return
  // value says whether the event was taken as a request.
  core->loadPlugins();
  core->openPlugins();
  char data[] = "find";
  struct Case {
    const char* what;
    uint64_t source, destination;
    bool withData, taken, started;
  };
  // A source of the core address or of a plug-in id makes the event a result. The destination
  // 0x7<<32 has none of the bits kSearch uses for its identity. An event without data is taken but
  // starts no search. Source 0x8000 shows that its bits do not turn a request into a result.
  const Case cases[] = {
      {"from the core: a result", DVR_ADDRESS_CORE, kSearch, true, false, false},
      {"from a plug-in with an id: a result", 0x00110000, kSearch, true, false, false},
      {"without an identity", 0, uint64_t{0x7} << 32, true, false, false},
      {"without data", 0, kSearch, false, true, false},
      {"a request", 0, kSearch, true, true, true},
      {"other bits of the source do not count", 0x8000, kSearch, true, true, true},
  };
  for (const auto& c : cases) {
    auto e = event(DVR_KIND_VIDEO, c.source, c.destination);
    if (c.withData) {
      e.data = data;
      e.dataLength = 4;
    }
    // Each case takes its own snapshot, so a search started by an earlier case is not counted
    // again.
    const auto before = Counters::now();
    EXPECT_EQ(core->searchRequest(e), c.taken) << c.what;
    EXPECT_EQ(Counters::now().since(before).requests, c.started ? 1u : 0u) << c.what;
  }
  // Waits for the two searches that were started before the journal is read; each arrives as
  // kind=1, the kind of DVR_KIND_VIDEO.
  TestPeer::search(*core).waitForSearchThreads();
  EXPECT_EQ(starting("finder", "Search kind=1").size(), 2u) << "any kind goes to an OnSearch provider";
}

TEST_F(SearchTest, ResultsFromOtherThreadsAreRefusedAndCostNothing) {
  char data[] = "r1";
  for (uint64_t source : {uint64_t{DVR_ADDRESS_CORE}, uint64_t{0x00110000}}) {
    for (bool withData : {true, false}) {
      // No plug-ins are loaded. A stored-flagged event posted from this thread, with either
      // source, is refused with 1, whether or not it carries data.
      auto result = event(DVR_KIND_ALARM, source, kSearch, DVR_FLAG_STORED);
      if (withData) {
        result.data = data;
        result.dataLength = 2;
      }
      const auto before = Counters::now();
      // Comparing the block count before and after the post shows that the copy made for it is
      // freed at once rather than queued.
      const auto blocks = refBlockCount.load();
      EXPECT_EQ(core->postEvent(result), 1u) << std::hex << source;
      EXPECT_EQ(refBlockCount.load(), blocks) << "the copy is freed";
      EXPECT_EQ(Counters::now().since(before).results, 0u);
    }
  }
}

TEST_F(SearchTest, ACancelRefusesLaterResultsUntilTheIdentityIsRequestedAgain) {
  place("seeker", "id=0x00070000\nalarm=" + kRecv + "\nsearch=0x00071234\n");
  place("finder", "id=0x00110000\nresults=2\ngate=1\nquery=1\n", "probe_search");
  start();
  cue(DVR_KIND_ALARM);
  ASSERT_TRUE(eventually([&] { return has("finder", "Search kind"); }));

  // The query and the cancel have the same source, destination and kind; only DVR_FLAG_QUERY tells
  // them apart.
  auto query = event(DVR_KIND_CANCEL, kSeeker, kSearch, DVR_FLAG_QUERY);
  auto cancel = event(DVR_KIND_CANCEL, kSeeker, kSearch);
  const auto before = Counters::now();
  // The query returns 0 before the cancel and 1 after it: it reports whether the identity is
  // cancelled.
  EXPECT_EQ(core->postEvent(query), 0u);
  EXPECT_EQ(core->postEvent(cancel), 0u);
  EXPECT_EQ(core->postEvent(query), 1u);
  // kSearch+1 differs from kSearch only in its lowest bit.
  auto otherQuery = event(DVR_KIND_CANCEL, kSeeker, kSearch + 1, DVR_FLAG_QUERY);
  EXPECT_EQ(core->postEvent(otherQuery), 0u) << "identities are compared whole";
  EXPECT_EQ(Counters::now().since(before).cancels, 1u) << "queries are not counted";

  // Opening the gate lets the finder post. Its first result post returns 1, refused, and it posts
  // nothing more.
  test::writeWholeFile(dir + "/finder.go", "");
  ASSERT_TRUE(eventually([&] { return has("finder", "Search end"); }));
  EXPECT_THAT(calls("finder"), Contains("Posted result 1: 1"));
  EXPECT_FALSE(has("finder", "Posting result 2")) << "the provider ends at the refusal";

  // A new request with the same identity starts afresh.
  char data[] = "again";
  // A new request from source 0 with data, like the seeker's, lifts the cancel on kSearch, so the
  // same query returns 0 again.
  auto request = event(DVR_KIND_ALARM, 0, kSearch);
  request.data = data;
  request.dataLength = 5;
  EXPECT_EQ(core->postEvent(request), 0u);
  EXPECT_EQ(core->postEvent(query), 0u);
  ASSERT_TRUE(eventually([&] { return starting("seeker", "Result").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return starting("finder", "Search end").size() == 2; }));
  shutDown();
  EXPECT_THAT(starting("seeker", "Result"),
              ElementsAre("Result id=71234 data=r1 finder", "Result id=71234 data=r2 finder"))
      << "nothing of the cancelled search arrives";
  EXPECT_THAT(starting("finder", "Query"), ElementsAre("Query 0", "Query 0"));
}

TEST_F(SearchTest, AResultWithDataWaitsUntilEveryHolderReleasedThePreviousBlock) {
  // The seeker keeps every result block until a ptz event from the core.
  place("seeker", "id=0x00070000\nalarm=" + kRecv + "\nptz=" + kRecv + "\nkeep=1\nrelease=8\nsearch=0x00071234\n");
  place("finder", "id=0x00110000\nresults=3\n", "probe_search");
  start();
  cue(DVR_KIND_ALARM);
  // In each round the seeker holds result number held. The finder's post of the next result blocks
  // until the ptz cue makes the seeker release the block.
  for (int held = 1; held <= 3; ++held) {
    ASSERT_TRUE(eventually([&] { return starting("seeker", "Result").size() == static_cast<size_t>(held); }));
    if (held < 3) {
      const auto next = std::to_string(held + 1);
      ASSERT_TRUE(eventually([&] { return has("finder", "Posting result " + next); }));
      // Not a measurement: the post would have returned long before this.
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(has("finder", "Posted result " + next)) << "held while the seeker keeps result " << held;
      EXPECT_EQ(refBlockCount.load(), 2u) << "the kept result and the waiting copy of the next, nothing queued";
      EXPECT_EQ(refsHeld[7].load(), 1u);
    }
    // In rounds 1 and 2 the release lets the waiting post go on; in round 3 it only frees the last
    // block.
    cue(DVR_KIND_PTZ);
  }
  ASSERT_TRUE(eventually([&] { return has("finder", "Search end"); }));
  // Every post returned 0 once the block before it was released.
  EXPECT_THAT(starting("finder", "Posted"), ElementsAre("Posted result 1: 0", "Posted result 2: 0", "Posted result 3: 0"));
  shutDown();
  EXPECT_EQ(refBlockCount.load(), 0u);
}

TEST_F(SearchTest, AStopEndsAPacedWaitAndRefusesTheResult) {
  // keep=1 without a ptz setting, so the seeker never releases its block while running, and the
  // post of result 2 waits.
  place("seeker", "id=0x00070000\nalarm=" + kRecv + "\nkeep=1\nsearch=0x00071234\n");
  place("finder", "id=0x00110000\nresults=3\n", "probe_search");
  start();
  cue(DVR_KIND_ALARM);
  ASSERT_TRUE(eventually([&] { return has("finder", "Posting result 2"); }));
  // The stop is requested but nothing is joined yet; the waiting post must still return, with 1.
  core->RequestStop();
  ASSERT_TRUE(eventually([&] { return has("finder", "Search end"); })) << "the stop must end the wait";
  EXPECT_THAT(starting("finder", "Posted"), ElementsAre("Posted result 1: 0", "Posted result 2: 1"));
  shutDown();
  EXPECT_EQ(refBlockCount.load(), 0u) << "the seeker released its block while closing";
}

// A requester that sets DVR_FLAG_SEARCH_END in its request gets one event more
// from the core once every provider's search call has returned: after all
// their results, to it alone, with the number of providers; one that does not
// ask gets nothing new.
struct EndCase {
  const char* name;
  bool ask;
  // With twoProviders false no provider is placed, so the end reports providers=0.
  bool twoProviders;   // else none
  bool cancel;         // the seeker cancels before the provider answers
  size_t results;
  const char* end;     // the seeker's end line, or null
};

// Lets gtest print the case name in messages instead of the struct's raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SearchEndTest : public SearchTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SearchEndTest, ARequesterThatAsksGetsOneEndAfterEveryResult) {
  const auto& c = GetParam();
  // searchend decides whether the seeker sets DVR_FLAG_SEARCH_END in its request. The bystander
  // also receives alarm and ptz, to show that the end is not sent to others.
  place("seeker", "id=0x00070000\nalarm=" + kRecv + "\nptz=" + kRecv + "\nsearch=0x00071234\nsearchend=" +
                      (c.ask ? "1" : "0") + "\n");
  place("bystander", "id=0x00140000\nalarm=" + kRecv + "\nptz=" + kRecv + "\n");
  if (c.twoProviders) {
    place("finder", "id=0x00110000\nresults=2\ngate=1\nquery=1\n", "probe_search");
    place("viaread", "id=0x00120000\nreader=1\nvideo=" + kStoredProvider + "\nresults=2\n");
  }
  start();
  cue(DVR_KIND_ALARM);
  ASSERT_TRUE(eventually([&] { return has("seeker", "Requested"); }));
  if (c.twoProviders) {
    ASSERT_TRUE(eventually([&] { return has("finder", "Search kind") && has("viaread", "Search end"); }));
    // The cancel arrives while the finder is still gated, so the finder's two results are refused
    // and only viaread's two arrive; the end still counts both providers.
    if (c.cancel) {
      auto cancel = event(DVR_KIND_CANCEL, kSeeker, kSearch);
      ASSERT_EQ(core->postEvent(cancel), 0u);
    }
    EXPECT_FALSE(has("seeker", "End")) << "one provider's call still runs";
    test::writeWholeFile(dir + "/finder.go", "");
    ASSERT_TRUE(eventually([&] { return has("finder", "Search end"); }));
  }
  // Every search call has returned and queued what it would; a ptz event
  // queued now reaches the seeker after all of that.
  TestPeer::search(*core).waitForSearchThreads();
  // The ptz cue is only an ordering marker: everything queued before it reaches the seeker first.
  cue(DVR_KIND_PTZ);
  ASSERT_TRUE(eventually([&] { return has("seeker", "OnEvent kind=8"); }));
  shutDown();

  const auto seeker = calls("seeker");
  EXPECT_EQ(starting("seeker", "Result").size(), c.results) << ::testing::PrintToString(seeker);
  if (c.end == nullptr) {
    EXPECT_FALSE(has("seeker", "End")) << ::testing::PrintToString(seeker);
  } else {
    EXPECT_THAT(starting("seeker", "End"), ElementsAre(c.end));
    // Splits the seeker's journal at the end line: no result may follow it, and the ptz marker may
    // not come before it.
    const auto end = std::find(seeker.begin(), seeker.end(), c.end);
    EXPECT_THAT(std::vector<std::string>(end, seeker.end()), Not(Contains(::testing::StartsWith("Result"))))
        << "every result comes before the end";
    EXPECT_THAT(std::vector<std::string>(seeker.begin(), end), Not(Contains(::testing::StartsWith("OnEvent kind=8"))))
        << "the end is queued before the last search thread counts as ended";
    // The end also reaches OnEvent, as kind 1000 from the core address without data.
    EXPECT_THAT(seeker, Contains("OnEvent kind=1000 src=80000000 len=0 data="));
  }
  EXPECT_THAT(starting("bystander", "OnEvent"),
              ElementsAre("OnEvent kind=4 src=80000000 len=0 data=", "OnEvent kind=8 src=80000000 len=0 data="))
      << "the end goes to the requester alone";
}

INSTANTIATE_TEST_SUITE_P(
    Probes, SearchEndTest,
    ::testing::Values(EndCase{"TwoProviders", true, true, false, 4, "End id=71234 providers=2"},
                      EndCase{"NoProvider", true, false, false, 0, "End id=71234 providers=0"},
                      EndCase{"Cancelled", true, true, true, 2, "End id=71234 providers=2"},
                      EndCase{"NotAsked", false, true, false, 4, nullptr}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(SearchTest, NoSearchStartsWhenTheRequestCannotBeCopied) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
#else
  if (test::underEmulator()) GTEST_SKIP() << "qemu-user itself fails under an address-space limit";
  place("finder", "id=0x00110000\nresults=1\n", "probe_search");
  // Only load and open run: no dispatcher thread exists, so fork copies a single-threaded process.
  core->loadPlugins();
  core->openPlugins();
  // No thread of this process runs now, so the child may use the core freely.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The first field of statm is the program's total size in pages. The limit is that size plus
    // 64 MiB (67,108,864 bytes).
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
    const rlimit narrow{limit, limit};
    // Exit code 3 reports that the limit could not be set.
    if (setrlimit(RLIMIT_AS, &narrow) != 0) _exit(3);
    char small[] = "find";  // a length that is a lie: read only if the copy were made
    auto request = event(DVR_KIND_ALARM, 0, kSearch);
    request.data = small;
    // 1 GiB, far more than the 64 MiB of headroom, so copying it fails.
    request.dataLength = 1u << 30;
    const auto before = statsCounters.searchRequests.load();
    const bool taken = core->searchRequest(request);
    TestPeer::search(*core).waitForSearchThreads();
    // 0 means the request was taken but not counted. _exit skips the destructors and exit handlers
    // of the child's copy of the core.
    _exit(!taken ? 1 : statsCounters.searchRequests.load() != before ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not taken, 2: counted as fanned out, 3: no limit";
  // The journal file is shared with the child, so no "Search" entry from the finder shows that no
  // search thread in the child reached the plug-in.
  EXPECT_FALSE(has("finder", "Search")) << "no thread saw the request";
#endif
}

}  // namespace
}  // namespace tl::core
