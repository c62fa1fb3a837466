/*
 * Runs the core in the checker's child process with the plug-ins under test and reports what they
 * do as notes, one line each, on a descriptor. A Checker is the core's plug-in observer and also
 * sees every post a plug-in makes, because checkedPost wraps the core's post function and calls
 * beforePost and afterPost around it. A driver thread waits until every target is loaded and
 * opened or turned away, then posts live traffic and at most one search while the core runs on the
 * calling thread. When Run returns, the driver is stopped and joined, the per-plug-in totals and
 * unreturned blocks are reported, and posts are watched a little longer. All Checker state is
 * guarded by one mutex and condition variable, shared by core threads, plug-in threads, the driver
 * and the searcher, while CallWatch polls the stall records on its own thread.
 */
#include "core_host.h"

#include <dvrcore/plugin_util.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "check_notes.h"
#include "core/crash_report.h"
#include "core/dvr_core.h"
#include "core/watchdog.h"
#include "events/data_block.h"
#include "events/post_event.h"
#include <dvrcore/h264_frame.h>
#include "plugin/call_trace.h"
#include "plugin/plugin.h"
#include "plugin/plugin_observer.h"

namespace dvrcheck {

namespace {

using namespace tl::core;
using namespace std::chrono_literals;

// Set at the start of runCoreHost, before the watch thread or the core exists, so every note goes
// to the checker's pipe.
int notesFd = -1;

// One line, one write: what was said before a crash reaches the checker.
void note(std::string_view tag, std::string_view file, std::string_view text) {
  // Fields are tab-separated; the tag and file are taken as they are and only the text is cleaned
  // below.
  std::string line;
  line.reserve(tag.size() + file.size() + text.size() + 3);
  line.append(tag).append(1, '\t').append(file).append(1, '\t').append(text);
  // Newlines are replaced only after the two tabs, in the text, so a multi-line message cannot
  // split one note into two lines the checker would parse apart.
  std::replace(line.begin() + static_cast<std::ptrdiff_t>(tag.size() + file.size() + 2), line.end(), '\n', ' ');
  // The cap keeps each note one bounded write, so lines from several threads do not interleave on
  // the pipe; the newline is added after the cut so a cut note still ends its line.
  if (line.size() > 3000) line.resize(3000);
  line += '\n';
  (void)!write(notesFd, line.data(), line.size());
}

// "1 key frame", "3 key frames".
std::string counted(uint64_t n, std::string_view thing) {
  // Only n == 1 drops the "s": 0 gives "0 key frames", 1 gives "1 key frame".
  return fmt::format("{} {}{}", n, thing, n == 1 ? "" : "s");
}

// Pairs a kind bit with a pointer to the PluginDesc member that holds that kind's bits, so loops
// can test any kind through t.desc.*word.
struct KindWord {
  uint64_t kind;
  uint64_t PluginDesc::*word;
};
// The order matters: postTraffic posts the kinds of one frame in this order, and drive takes the
// first kind here whose stored-provider bit is set as the search kind.
constexpr KindWord kKindWords[] = {
    {DVR_KIND_VIDEO, &PluginDesc::videoWord}, {DVR_KIND_AUDIO, &PluginDesc::audioWord},
    {DVR_KIND_ALARM, &PluginDesc::alarmWord}, {DVR_KIND_PTZ, &PluginDesc::ptzWord},
    {DVR_KIND_SERIAL, &PluginDesc::serialWord}, {DVR_KIND_LOG, &PluginDesc::logWord},
    {DVR_KIND_POS, &PluginDesc::posWord},     {DVR_KIND_ANALYTIC, &PluginDesc::analyticWord},
};

// The traffic's pace: video and audio at a camera's rate, a key frame a
// second, and an event of every other kind asked for five times a second.
constexpr int kFramesPerSecond = 25;
// At 25 frames a second this is five events a second per other kind: 10 s give 250 frames, and
// frames 0, 5, ..., 245 carry 50 events of each.
constexpr int kOtherEventEvery = 5;  // frames
// Written into the H.264 info of each video frame.
constexpr uint16_t kFrameWidth = 640, kFrameHeight = 360;
// How long a search call may run on after its cancel, and how long the driver
// waits for a provider to enter its search call.
constexpr auto kCancelGrace = 3s;
// Bounds search()'s wait for every provider to enter its call; kOpenWait bounds drive's wait for
// every target to be accounted for.
constexpr auto kSearchStartWait = 2s;
constexpr auto kOpenWait = 15s;
// Slow deliveries of one kind before they count as the plug-in's.
constexpr int kSlowRepeats = 3;
// How long posts are watched for once every plug-in is unloaded: a thread a
// plug-in left running shows itself within it.
constexpr auto kLateWatch = 1200ms;

// One per plug-in file the checker was given, matched to the core's plug-ins by file name; written
// by observer callbacks and read by the driver, all under the Checker's mutex.
struct Target {
  std::string file;
  PluginDesc desc{};
  // Zero until "Load" succeeds; bySource and holder() go by it.
  uint64_t address = 0;
  bool loaded = false;     // "Load" answered 0
  bool dropped = false;    // loaded, then let go before the open pass (its id was taken)
  bool accounted = false;  // opened, refused or dropped: the driver need not wait for it
  bool opened = false;
  bool provider = false;
  bool unloaded = false;
  // Raised on entry to a search call and lowered on its return; search() waits for it to come back
  // to 0 after the cancel.
  int searchCalls = 0;  // in flight
  bool searchEntered = false;
  // What it received (by kind name), kept, gave back and answered.
  std::map<std::string, uint64_t> received;
  // keyFrames and kept come from delivered, gaveBack and results from afterPost.
  uint64_t keyFrames = 0, kept = 0, gaveBack = 0, results = 0;
  // The key the block accounting uses: refsHeld by its low byte, released_ by its whole value.
  uint32_t holder() const { return holderOf(address); }
};

// What the driver posted.
struct Sent {
  // Keyed by kind bit; std::map iterates in ascending bit order, which is the order describeSent
  // lists the kinds.
  std::map<uint64_t, uint64_t> byKind;
  uint64_t keyFrames = 0;
};

// Every method that touches targets_ or the counters holds mutex_, so observer callbacks, post
// hooks, the driver and the searcher can run at once.
class Checker final : public PluginObserver {
 public:
  // targets_ grows only here, so pointers from byFile and bySource stay valid for the Checker's
  // life.
  explicit Checker(const std::vector<std::string>& files) {
    for (const auto& file : files) {
      Target t;
      t.file = file;
      targets_.push_back(std::move(t));
    }
  }

  // ---- PluginObserver ----------------------------------------------------
  void loaded(const Plugin& plugin) override {
    std::lock_guard lock(mutex_);
    // Remembered before the target lookup, since LogPI need not be a target; checkAddress can only
    // compare with a LogPI loaded before the target in question.
    if (plugin.fileName() == "LogPI.so" && plugin.loadCode() == 0) logPiAddress_ = plugin.address();
    Target* t = byFile(plugin.fileName());
    if (t == nullptr) return;
    note(kPhase, t->file, "loaded");
    // A refused load counts as accounted so drive does not wait for an open that never comes; load
    // code 79 with no library gets the library text, any other code the code and its text.
    if (plugin.loadCode() != 0) {
      t->accounted = true;
      fault(*t, plugin.library() == nullptr && plugin.loadCode() == 79
                    ? "the core cannot open the library: " + plugin.errorText()
                    : fmt::format("the core refused it at \"Load\": load code {} (\"{}\")", plugin.loadCode(),
                                  plugin.errorText()));
      // Wakes drive, which may be waiting for this target.
      cv_.notify_all();
      return;
    }
    t->loaded = true;
    t->desc = plugin.desc();
    t->address = plugin.address();
    // Runs only for a loaded plug-in: a refused one has no address worth checking.
    checkAddress(*t);
  }

  void opened(const Plugin& plugin) override {
    std::lock_guard lock(mutex_);
    Target* t = byFile(plugin.fileName());
    if (t == nullptr) return;
    note(kPhase, t->file, "opened");
    t->accounted = true;
    // Open code -102 accounts for the target without marking it opened, so drive ignores its
    // receive bits and search() never waits for it.
    if (plugin.openCode() == -102) {
      fault(*t, "the core did not open it: it lacks \"Open\" or \"Close\" (open code -102), so it gets no "
                "events but configuration, no searches and no reader thread");
    } else {
      t->opened = true;
      t->provider = plugin.isSearchProvider();
    }
    // The info line goes out for both outcomes, after provider is known.
    note(kInfo, t->file, describe(*t));
    cv_.notify_all();
  }

  // These three callbacks take the mutex only inside isTarget, then write their note without it.
  void closed(const Plugin& plugin) override {
    if (isTarget(plugin)) note(kPhase, plugin.fileName(), "closed");
  }
  void joiningLentThread(const Plugin& plugin, const char* which) override {
    if (isTarget(plugin)) note(kJoining, plugin.fileName(), which);
  }
  void joinedLentThread(const Plugin& plugin, const char* which) override {
    if (isTarget(plugin)) note(kJoined, plugin.fileName(), which);
  }

  void unloaded(const Plugin& plugin) override {
    std::lock_guard lock(mutex_);
    Target* t = byFile(plugin.fileName());
    if (t == nullptr) return;
    note(kPhase, t->file, "unloaded");
    // Loaded but never accounted means no open ever came for it; a refused load cannot reach here
    // because loaded stays false.
    if (t->loaded && !t->accounted) {
      // Loaded, then let go before the open pass: its id was taken.
      t->dropped = true;
      fault(*t, fmt::format("the core did not keep it: plug-in id {:02x} is already taken by a plug-in loaded "
                            "before it (the core logs \"pluginId {:02x} already loaded\")",
                            logIdOf(t->address), logIdOf(t->address)));
      t->accounted = true;
      // Wakes drive, which may be waiting on this target.
      cv_.notify_all();
    }
    t->unloaded = true;
  }

  void searchCall(const Plugin& plugin, const EventParms&, bool entering) override {
    std::lock_guard lock(mutex_);
    Target* t = byFile(plugin.fileName());
    if (t == nullptr) return;
    t->searchCalls += entering ? 1 : -1;
    // Never reset: search() only needs to know that each provider has been inside its call once.
    if (entering) t->searchEntered = true;
    cv_.notify_all();
  }

  void slowDelivery(const std::string& fileName, const EventParms& event, int64_t nanos) override {
    std::lock_guard lock(mutex_);
    Target* t = byFile(fileName);
    if (t == nullptr) return;
    // One slow delivery can be the machine's (a preempted dispatcher); a
    // plug-in that is slow is slow again.
    auto& [count, longest] = slow_[t->file + '\n' + kindName(event.kind)];
    longest = std::max(longest, nanos);
    // The fault goes out exactly when the third slow delivery arrives; a fourth and later only
    // update longest. The longest is shown in whole milliseconds, truncated.
    if (++count != kSlowRepeats) return;
    fault(*t, fmt::format("{} of its deliveries of kind {} took longer than 5 ms (the longest {} ms): a delivery "
                          "must return within 5 ms, since the dispatcher and every plug-in after it wait for it "
                          "(hand long work to a thread)",
                          count, kindName(event.kind), longest / 1'000'000));
  }

  void delivered(const Plugin& plugin, const EventParms& event, bool kept) override {
    std::lock_guard lock(mutex_);
    Target* t = byFile(plugin.fileName());
    if (t == nullptr) return;
    ++t->received[kindName(event.kind)];
    // Low two flag bits 1 mark a key frame, matching the 1 postTraffic sets on key frames and the
    // 2 on the rest.
    if (kindOf(event) == DVR_KIND_VIDEO && (event.frameFlags & 3) == 1) ++t->keyFrames;
    // A delivery counts as kept only when the plug-in kept it and it carried a block.
    if (kept && event.data != nullptr) ++t->kept;
  }

  void decrefRefused(const EventParms& decref, DecrefRefusal why, uint32_t keeper) override {
    std::lock_guard lock(mutex_);
    // Read by afterPost on the thread that was cleared by beforePost, so a refusal reported during
    // that post keeps the decref out of gaveBack and released_.
    refusedHere_ = true;
    Target* from = bySource(decref.source);
    if (from == nullptr) {
      // Not the poster's own address word: whose block was it?
      Target* owner = nullptr;
      // With no valid source, the block is blamed on the kept target whose holder matches the
      // keeper the core reports.
      for (auto& t : targets_)
        if (keptByCore(t) && keeper != kNoKeeper && t.holder() == keeper) owner = &t;
      // Without a keeper match, a lone kept target is the only possible owner; with two or more
      // and no match, the refusal goes unreported.
      if (owner == nullptr && keptTargets() == 1)
        for (auto& t : targets_)
          if (keptByCore(t)) owner = &t;
      if (owner == nullptr) return;
      faultOnce(*owner, "decref source",
                fmt::format("posted a decref with source {:#x}, not its own address word {:#x}: the core "
                            "refused it and the block stays kept (dvr_post_decref sets the source)",
                            decref.source, owner->address));
      return;
    }
    // An earlier accepted decref of the same holder and pointer makes this a second one; otherwise
    // the block was never this plug-in's.
    const bool before = released_.count({from->holder(), decref.data}) != 0;
    if (before) {
      faultOnce(*from, "decref twice",
                fmt::format("gave a block back twice: the core refused a second decref of {} (each kept block "
                            "takes exactly one decref)",
                            decref.data));
    } else {
      faultOnce(*from, "decref not held",
                fmt::format("posted a decref for {}, a block it does not hold: only a block it kept (a delivery "
                            "it answered non-zero) is its to give back, once; the core refused it{}",
                            decref.data,
                            why == DecrefRefusal::notABlock
                                ? " (no live block is there: one it never kept and that is gone since, a "
                                  "pointer into or beside a block, or memory of its own)"
                                : ""));
    }
  }

  void searchResultRefused(const EventParms& result, ResultRefusal why) override {
    std::lock_guard lock(mutex_);
    Target* t = bySource(result.source);
    if (t == nullptr) return;
    // Only a result from a foreign thread is reported; other refusals are left alone.
    if (why == ResultRefusal::notSearchThread)
      faultOnce(*t, "foreign result",
                "posted a search result from a thread that is not its search call's: the core refused it "
                "(results come from inside \"OnSearch\", or \"Read\" with a request, on the thread the core "
                "called it on)");
  }

  // "an alarm", "a log": kind names are lower-case English words.
  static std::string withArticle(std::string_view noun) {
    // Only the first letter is looked at: "video" gets "a", "alarm" and "analytic" get "an".
    const bool vowel = !noun.empty() && std::string_view("aeiou").find(noun.front()) != std::string_view::npos;
    return std::string(vowel ? "an " : "a ") + std::string(noun);
  }

  // ---- the posts plug-ins make ---------------------------------------------
  void beforePost(const EventParms& event) {
    std::lock_guard lock(mutex_);
    // Cleared for this thread's post; decrefRefused sets it again if the core refuses.
    refusedHere_ = false;
    Target* t = bySource(event.source);
    // bySource falls back to an unloaded target only when no live one has the address, so this
    // fires for posts no remaining plug-in could have made.
    if (t != nullptr && t->unloaded)
      faultOnce(*t, "after unload",
                fmt::format("posted {} event after its \"Unload\" had returned, from a thread it left "
                            "running: the post function is valid only until \"Unload\" returns",
                            withArticle(kindName(event.kind))));
  }

  void afterPost(const EventParms& event, uint64_t result) {
    const bool decref = kindOf(event) == DVR_KIND_DECREF && event.data != nullptr;
    // A stored-flag post that the core answered 0 counts as one search result of its poster.
    const bool answer = (event.flags & DVR_FLAG_STORED) != 0 && result == 0;
    if (!decref && !answer) return;
    std::lock_guard lock(mutex_);
    Target* t = bySource(event.source);
    if (answer) {
      if (t != nullptr) ++t->results;
      return;
    }
    // A refused decref is neither counted nor recorded, so a later valid one for the same block is
    // not taken for a second.
    if (refusedHere_) return;
    if (t != nullptr) ++t->gaveBack;
    // Cleared wholesale to bound memory; after a clear, a second decref of an older block is
    // reported as not held rather than as twice.
    if (released_.size() > 200'000) released_.clear();
    // Keyed like Target::holder(), so decrefRefused finds the entry from the target it resolves.
    released_.insert({holderOf(event.source), event.data});
  }

  // ---- the traffic ---------------------------------------------------------
  void drive(int seconds, const std::string& request) {
    std::unique_lock lock(mutex_);
    // Waits at most 15 s for every target to be accounted for, or for the stop; after a timeout
    // the traffic goes to whatever has opened by then.
    cv_.wait_for(lock, kOpenWait, [&] {
      return stopping_ || std::all_of(targets_.begin(), targets_.end(), [](const Target& t) { return t.accounted; });
    });
    // An id no kept target and no LogPI uses, so the driver's posts are not taken for a plug-in's.
    const uint64_t own = driverAddress();
    uint64_t kinds = 0, searchKind = 0;
    bool anyProvider = false;
    for (const auto& t : targets_) {
      if (!t.opened) continue;
      // kinds is the union of receive bits over opened targets only; searchKind is the first
      // provider kind, in target order, then table order.
      for (const auto& [kind, word] : kKindWords) {
        if ((t.desc.*word & DVR_RECEIVE_BIT) != 0) kinds |= kind;
        if ((t.desc.*word & DVR_STORED_PROVIDER_BIT) != 0 && searchKind == 0) searchKind = kind;
      }
      anyProvider = anyProvider || t.provider;
    }
    // With no stored-provider bit anywhere, the search asks for video.
    if (searchKind == 0) searchKind = DVR_KIND_VIDEO;
    // Released before posting: each post calls back into observer methods that lock this
    // non-recursive mutex on the same thread.
    lock.unlock();

    // The search runs beside the live traffic, as on a device.
    std::thread searcher;
    // The lambda captures by reference; it is joined below, before own, searchKind and request go
    // out of scope.
    if (anyProvider) searcher = std::thread([&] { search(own, searchKind, request); });
    const Sent sent = postTraffic(own, kinds, seconds);
    if (searcher.joinable()) searcher.join();

    lock.lock();
    std::string ids;
    // Space-separated two-digit hex ids of plug-ins still loaded with a real id; a plug-in at
    // 0x80000000 has none.
    for (const auto& t : targets_)
      if (t.loaded && !t.unloaded && t.address != DVR_ADDRESS_CORE) ids += fmt::format("{:02x} ", logIdOf(t.address));
    lock.unlock();
    // sent comes before ready, so the checker has the summary when it learns the traffic is done.
    note(kSent, "", describeSent(sent, seconds, anyProvider, searchKind, request.size(), !ids.empty()));
    note(kReady, "", ids);
  }

  void stop() {
    std::lock_guard lock(mutex_);
    // Ends drive's and search's waits early and makes postTraffic stop at its next frame.
    stopping_ = true;
    cv_.notify_all();
  }

  // After the unload pass: what each plug-in received, kept, gave back and
  // answered, and the blocks it kept and never gave back.
  void reportUnloaded() {
    // Runs after Run returns and the driver is joined, so the counters no longer change from the
    // driver's side.
    std::lock_guard lock(mutex_);
    for (auto& t : targets_) {
      // A dropped target shares its survivor's address, so it is skipped and the survivor alone is
      // reported.
      if (!keptByCore(t)) continue;
      if (t.opened) note(kInfo, t.file, describeTraffic(t));
      // Indexed by the low byte of the holder; any non-zero count is blocks the core still holds
      // for this plug-in.
      const uint64_t held = refsHeld[t.holder() & 0xFF].load();
      if (held != 0)
        fault(t, fmt::format("kept {} event block(s) and never gave them back: every delivery it answers "
                             "non-zero (kept) takes one decref with its own address word as source",
                             held));
    }
  }

 private:
  bool isTarget(const Plugin& plugin) {
    std::lock_guard lock(mutex_);
    return byFile(plugin.fileName()) != nullptr;
  }
  // The first target with the name wins, so two targets with one file name share this entry.
  Target* byFile(const std::string& file) {
    for (auto& t : targets_)
      if (t.file == file) return &t;
    return nullptr;
  }
  // Loaded and kept by the core: a plug-in dropped for a taken id shares the
  // survivor's address word, but none of its posts, blocks or deliveries.
  static bool keptByCore(const Target& t) { return t.loaded && !t.dropped; }
  // Whose post this is: the loaded plug-in with that address word that is
  // not yet unloaded, else the one unloaded last (a thread it left running).
  Target* bySource(uint64_t source) {
    Target* unloaded = nullptr;
    for (auto& t : targets_) {
      if (!keptByCore(t) || !addressesMatch(source, t.address)) continue;
      if (!t.unloaded) return &t;
      unloaded = &t;
    }
    return unloaded;
  }
  size_t keptTargets() const {
    // Used by decrefRefused's fallback when the keeper matches nothing.
    return static_cast<size_t>(std::count_if(targets_.begin(), targets_.end(), keptByCore));
  }

  void fault(const Target& t, const std::string& text) { note(kFault, t.file, text); }
  void faultOnce(const Target& t, const std::string& key, const std::string& text) {
    // The key joins file and kind of fault, so each plug-in gets each such fault text once however
    // often it repeats.
    if (reported_.insert(t.file + '\n' + key).second) fault(t, text);
  }

  // The ids the core gives a meaning of its own, and ids that are no id.
  void checkAddress(const Target& t) {
    const uint64_t a = t.address;
    // 0x80000000 stands for no id and needs no check.
    if (a == DVR_ADDRESS_CORE) return;
    const uint32_t id = logIdOf(a);
    if (id == 0) {
      std::string hint;
      // The hint assumes the id was written into the low byte: 0x42 suggests 0x00420000.
      if (a != 0 && a < 0x100) hint = fmt::format(" (did you mean {:#010x}?)", a << 16);
      fault(t, fmt::format("its address word {:#x} names plug-in id 0, the core's own log id: its log lines read "
                           "as the core's, and its posts with a destination are refused or taken for search "
                           "requests; put an id of 1 to 255 in bits 16..23, or 0x80000000 for none{}",
                           a, hint));
    } else if (t.file != "LogPI.so" && logPiAddress_ != 0 && logPiAddress_ != DVR_ADDRESS_CORE &&
               id == logIdOf(logPiAddress_)) {
      fault(t, fmt::format("its id {:02x} is the log plug-in's: its log lines, thresholds and packets mix with "
                           "LogPI's",
                           id));
    } else if (id == kFirstLoadedPluginId) {
      fault(t, fmt::format("its id {:02x} is reserved: the core moves that plug-in to the front of the list", id));
    } else if (id == kClosedFirstPluginId) {
      fault(t, fmt::format("its id {:02x} is reserved: the core closes and unloads that plug-in before all others, "
                           "without a message",
                           id));
    }
    // Bits outside 0x00FF0000, such as bit 24 in 0x01420000, fault; id 0 is skipped since that
    // case has faulted above.
    if ((a & ~uint64_t{0x00FF0000}) != 0 && id != 0)
      fault(t, fmt::format("its address word {:#x} has bits set outside 16..23 (the id): the core ignores them, "
                           "but they reach every record it sends",
                           a));
  }

  std::string describe(const Target& t) const {
    // Feeds the info note that opened writes for each target.
    std::string text = t.address == DVR_ADDRESS_CORE ? std::string("no id (address word 0x80000000)")
                                                      : fmt::format("id {:02x} (address word {:#010x})",
                                                                    logIdOf(t.address), t.address);
    std::string kinds;
    for (const auto& [kind, word] : kKindWords)
      if ((t.desc.*word & DVR_RECEIVE_BIT) != 0) kinds += std::string(kinds.empty() ? "" : ", ") + kindName(kind);
    text += kinds.empty() ? "; receives no event kind" : "; receives " + kinds;
    if (t.desc.wantsWorkerThread != 0) text += "; worker thread";
    if (t.desc.wantsReader != 0) text += "; reader thread";
    if (t.provider) text += "; answers searches";
    return text;
  }

  uint64_t driverAddress() const {
    // Counts down from 0xFD to 2, skipping ids of kept targets and of LogPI; with all free the
    // result is 0x00FD0000, and with all taken 0xFD is used anyway.
    for (uint32_t id = 0xFD; id > 1; --id) {
      const bool taken = std::any_of(targets_.begin(), targets_.end(),
                                     [&](const Target& t) { return keptByCore(t) && logIdOf(t.address) == id; }) ||
                         (logPiAddress_ != 0 && logIdOf(logPiAddress_) == id);
      if (!taken) return uint64_t{id} << 16;
    }
    return uint64_t{0xFD} << 16;
  }

  // Live traffic for `seconds`: a video frame (a key frame each second, with
  // its parameter sets in front, as h264_frame.h describes) and an audio block
  // every frame period, and every kOtherEventEvery frames one event of each
  // other kind asked for.
  Sent postTraffic(uint64_t own, uint64_t kinds, int seconds) {
    // Built once; the static strings outlive every post, so the events can point into them.
    static const std::string keyFrame = annexB({{0x67, 0x42, 0xC0, 0x1E}, {0x68, 0xCE, 0x3C, 0x80}, {0x65, 0x88, 0x84}},
                                               24 * 1024);
    static const std::string otherFrame = annexB({{0x41, 0x9A, 0x02}}, 4 * 1024);
    // Static and never written, so each audio block is 2048 zero bytes.
    static char audio[2048];
    // One buffer for the text and XML events; it is rewritten before each such post.
    char text[96];
    Sent sent;
    // 1'000'000 / 25 gives 40'000 µs between frames.
    const auto period = std::chrono::microseconds(1'000'000 / kFramesPerSecond);
    // Wall-clock start for the event timestamps; pacing below uses the steady clock.
    const int64_t startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    // Sleeping until absolute deadlines keeps one late frame from delaying all later ones: when
    // behind, sleep_until returns at once and the loop catches up.
    auto next = std::chrono::steady_clock::now();
    // seconds * 25 frames in all; the stop is checked before each frame.
    for (int n = 0; n < seconds * kFramesPerSecond && !isStopping(); ++n) {
      for (const auto& [kind, word] : kKindWords) {
        if ((kinds & kind) == 0) continue;
        EventParms e;
        if (kind == DVR_KIND_VIDEO) {
          // Frames 0, 25, 50, ... are key frames, one a second.
          const bool key = n % kFramesPerSecond == 0;
          dvr_event_from(&e, kind, DVR_FLAG_LIVE, own);
          const std::string& frame = key ? keyFrame : otherFrame;
          e.data = const_cast<char*>(frame.data());
          e.dataLength = static_cast<uint32_t>(frame.size());
          // Example: frame 30 is 30 * 1000 / 25 = 1200 ms after the start, split into seconds and
          // the remaining milliseconds below.
          const int64_t ms = startMs + n * 1000 / kFramesPerSecond;  // milliseconds since 1970
          e.timeSeconds = static_cast<uint64_t>(ms / 1000);
          e.timeMillis = static_cast<uint16_t>(ms % 1000);
          e.frameFlags = key ? 1 : 2;
          const H264FrameInfo info{kFrameWidth, kFrameHeight, 1, kFramesPerSecond * 1000,
                                   static_cast<uint64_t>(n) * 90'000 / kFramesPerSecond, H264_GAP_NONE};
          h264_put_info(e.details, &info);
          if (key) ++sent.keyFrames;
        } else if (kind == DVR_KIND_AUDIO) {
          dvr_event_from(&e, kind, DVR_FLAG_LIVE, own);
          e.data = audio;
          e.dataLength = sizeof audio;
        } else {
          // Other kinds only on every fifth frame; i numbers those events 0, 1, 2, ... and appears
          // in their text.
          if (n % kOtherEventEvery != 0) continue;
          const int i = n / kOtherEventEvery;
          const bool xml = kind == DVR_KIND_ALARM || kind == DVR_KIND_ANALYTIC;
          // Alarm and analytic events carry XML, every other kind plain text.
          dvr_event_from(&e, kind, DVR_FLAG_LIVE | (xml ? DVR_FLAG_XML_PAYLOAD : DVR_FLAG_TEXT_PAYLOAD), own);
          const int length = xml ? std::snprintf(text, sizeof text, "<Check Kind=\"%s\" N=\"%d\"/>", kindName(kind), i)
                                 : std::snprintf(text, sizeof text, "dvrcore-plugin-check %s %d", kindName(kind), i);
          e.data = text;
          e.dataLength = static_cast<uint32_t>(length);
          if (kind == DVR_KIND_LOG) e.param = 25;
        }
        (void)dvrCorePostEvent(&e);
        ++sent.byKind[kind];
      }
      next += period;
      std::this_thread::sleep_until(next);
    }
    return sent;
  }

  // NAL units with start codes, the last one padded to `size` bytes in all.
  static std::string annexB(std::initializer_list<std::initializer_list<uint8_t>> units, size_t size) {
    // Each unit gets a four-byte start code before its bytes.
    std::string bytes;
    for (const auto& unit : units) {
      bytes.append("\0\0\0\1", 4);
      for (uint8_t b : unit) bytes += static_cast<char>(b);
    }
    // Padding cycles through 0x10..0x6F, never a zero byte, so no start code can appear in it; a
    // three-byte unit, 7 bytes with its start code, is padded to 4096.
    for (size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>(0x10 + i % 0x60);  // no start code
    return bytes;
  }

  static std::string describeSent(const Sent& sent, int seconds, bool searched, uint64_t searchKind,
                                  size_t requestBytes, bool packets) {
    std::string events;
    for (const auto& [kind, count] : sent.byKind) {
      // Example: "250 video frames at 25 fps (10 key frames, one a second)".
      std::string what = kind == DVR_KIND_VIDEO ? fmt::format("{} at {} fps ({}, one a second)",
                                                              counted(count, "video frame"), kFramesPerSecond,
                                                              counted(sent.keyFrames, "key frame"))
                         : kind == DVR_KIND_AUDIO
                             ? fmt::format("{} at {} a second", counted(count, "audio block"), kFramesPerSecond)
                             : counted(count, std::string(kindName(kind)) + " event");
      events += (events.empty() ? "" : ", ") + what;
    }
    std::string text = fmt::format("sent in {} s: {}", seconds, events.empty() ? "no live event" : events);
    if (searched)
      text += fmt::format("; a search for kind {} with {} bytes of request data, cancelled once every provider was "
                          "answering it",
                          kindName(searchKind), requestBytes);
    // packets says whether the ready note named any id.
    text += packets ? "; then a daemon packet to each plug-in's id, and the stop" : "; then the stop";
    return text;
  }

  static std::string describeTraffic(const Target& t) {
    std::string received;
    for (const auto& [kind, count] : t.received) {
      received += fmt::format("{}{} {}", received.empty() ? "" : ", ", count, kind);
      // Kind names are the map's keys, so video's key-frame count is joined to its entry by name.
      if (kind == "video") received += " (" + counted(t.keyFrames, "key frame") + ")";
    }
    std::string text = received.empty() ? "received no event" : "received " + received;
    text += fmt::format("; kept {} block(s), gave back {}", t.kept, t.gaveBack);
    if (t.provider) text += fmt::format("; answered searches with {} result(s)", t.results);
    return text;
  }

  // One search, cancelled once every provider is in its call: each call must
  // then end.
  void search(uint64_t own, uint64_t kind, const std::string& request) {
    // The request goes out before the lock is taken, since posting calls back into locked observer
    // methods.
    const uint64_t destination = own | 1;
    (void)dvr_post_search_request(dvrCorePostEvent, destination, kind, request.data(),
                                  static_cast<uint32_t>(request.size()));
    std::unique_lock lock(mutex_);
    // Waits at most 2 s until every provider has entered its search call at least once, or the
    // stop.
    cv_.wait_for(lock, kSearchStartWait, [&] {
      return stopping_ || std::all_of(targets_.begin(), targets_.end(),
                                      [](const Target& t) { return !t.provider || t.searchEntered; });
    });
    lock.unlock();
    // Lets some results arrive before the cancel.
    std::this_thread::sleep_for(100ms);  // some results first
    (void)dvr_post_cancel(dvrCorePostEvent, own, destination);
    lock.lock();
    // Waits at most 3 s for every in-flight search call to return; each return notifies cv_.
    const bool ended = cv_.wait_for(lock, kCancelGrace, [&] {
      return stopping_ ||
             std::all_of(targets_.begin(), targets_.end(), [](const Target& t) { return t.searchCalls == 0; });
    });
    if (ended || stopping_) return;
    // Every target still inside a call when the wait timed out gets the fault.
    for (const auto& t : targets_)
      if (t.searchCalls > 0)
        fault(t, fmt::format("its search call was still running {} s after the search was cancelled: a search "
                             "ends when a result is refused or the cancel query (dvr_search_cancelled) answers 1",
                             std::chrono::duration_cast<std::chrono::seconds>(kCancelGrace).count()));
  }

  bool isStopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Target> targets_;
  uint64_t logPiAddress_ = 0;
  bool stopping_ = false;
  std::set<std::string> reported_;
  // pair: deliveries over 5 ms so far and the longest in nanoseconds.
  std::map<std::string, std::pair<int, int64_t>> slow_;  // by file and kind: how many, the longest
  // Holder and block pointer of each decref the core accepted; looked up to tell a second decref
  // from one never held.
  std::set<std::pair<uint32_t, const void*>> released_;  // decrefs the core took, by holder
  static thread_local bool refusedHere_;
};

// Thread-local so posts on several threads at once keep their own refusal flags.
thread_local bool Checker::refusedHere_ = false;

// Set before the core exists and read by checkedPost without a lock; the Checker it points to is
// never deleted.
Checker* theChecker = nullptr;

// The post-event function the plug-ins get: the core's, watched.
extern "C" uint64_t checkedPost(EventParms* event) {
  // Read once so both hooks use the same checker.
  Checker* checker = theChecker;
  // A null event skips both hooks and goes to the core as it is.
  if (event != nullptr && checker != nullptr) checker->beforePost(*event);
  const uint64_t result = dvrCorePostEvent(event);
  if (event != nullptr && checker != nullptr) checker->afterPost(*event, result);
  return result;
}

// The main and I/O threads' call records (the stall watchdog's), looked at
// ten times a second: a call into a plug-in that has not returned within
// kStallSeconds is that plug-in's fault, named with its entry point.
class CallWatch {
 public:
  // The polling thread starts here; the destructor sets stopping_ under the mutex before
  // notifying, so the wait cannot miss it, then joins.
  CallWatch() : thread_([this] { run(); }) {}
  ~CallWatch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

 private:
  // The call last seen on one thread, and since when it has been the same call.
  struct Seen {
    PluginTrace* plugin = nullptr;
    uint64_t serial = 0;
    std::chrono::steady_clock::time_point since;
    bool stuck = false;
  };

  void run() {
    // A stop signal goes to the core's threads, never to this one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stopSignals, signal);
    // Blocked here, so a signal sent to the process is handled on one of the core's threads.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    Seen main, io;
    std::unique_lock lock(mutex_);
    // wait_for returns false on each 100 ms timeout, which triggers one look, and true once
    // stopping_ is set.
    while (!wake_.wait_for(lock, 100ms, [this] { return stopping_; })) {
      lock.unlock();
      look(ThreadRole::main, main);
      look(ThreadRole::io, io);
      lock.lock();
    }
  }

  // A call is one plugin pointer with one serial; any change starts the timer again.
  static void look(ThreadRole role, Seen& seen) {
    const ThreadCall* call = publishedCall(role);
    PluginTrace* plugin = call != nullptr ? call->plugin.load(std::memory_order_acquire) : nullptr;
    const uint64_t serial = call != nullptr ? call->serial.load(std::memory_order_relaxed) : 0;
    const auto now = std::chrono::steady_clock::now();
    if (plugin == nullptr || plugin != seen.plugin || serial != seen.serial) {
      // A stuck record always has a plugin, since stuck is set only after a non-null plugin
      // matched.
      if (seen.stuck) note(kReturned, seen.plugin->fileName, "");
      seen = Seen{plugin, serial, now, false};
      return;
    }
    // Once a call is reported, later polls stay silent until it changes; the fault and stuck note
    // go out once per call.
    if (seen.stuck || now - seen.since < std::chrono::seconds(kStallSeconds)) return;
    seen.stuck = true;
    const bool main = role == ThreadRole::main;
    std::string what;
    // Adds the event kind when the stuck call is a delivery.
    if (call->delivery.load(std::memory_order_relaxed))
      what = fmt::format(", delivering {} event",
                         Checker::withArticle(kindName(call->kind.load(std::memory_order_relaxed))));
    note(kFault, plugin->fileName,
         fmt::format("\"{}\" had not returned after {} s on the core's {} thread{}: {} until it returns; an entry "
                     "point must return promptly (hand long work to a thread of its own)",
                     call->entry.load(std::memory_order_relaxed), kStallSeconds, main ? "main" : "I/O", what,
                     main ? "no event is delivered and the core neither starts nor stops"
                          : "daemon packets and the stop wait"));
    note(kStuck, plugin->fileName, "");
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

int runCoreHost(const HostOptions& options) {
  // Set before the watch thread starts, since it may write notes.
  notesFd = options.notesFd;
  // As the core process does: the crash report (its file in the working
  // directory names the plug-in and entry point), and the main thread's call
  // record published for the watch.
  installCrashHandler();
  // Outlives the core: as a local it is joined when this function returns, after the late watch.
  CallWatch watch;
  // Left in place until the process ends: a thread a plug-in left running may still post.
  auto* checker = new Checker(options.targets);
  theChecker = checker;

  // The core gets checkedPost as the function plug-ins post with, and the Checker as its observer.
  auto* core = new DvrCore((std::filesystem::path(options.deviceDir) / "dvrcore").string(), checkedPost, checker);
  setCore(core);
  if (!core->Init(options.pipeFd)) {
    note(kFault, "", "the core did not start (see its console log)");
    // An early return leaves the core and Checker allocated; the process ends with them.
    return 2;
  }
  // Captures options by reference; it is joined before this function returns.
  std::thread driver([checker, &options] { checker->drive(options.seconds, options.searchRequest); });
  core->Run();
  // Run has returned, so the driver stops posting and any wait ends at once.
  checker->stop();
  driver.join();
  checker->reportUnloaded();
  // After the report, since reportUnloaded reads refsHeld for blocks the core still counts.
  delete core;
  setCore(nullptr);
  // Posts in this window from threads a plug-in left running still pass beforePost and raise the
  // after-unload fault.
  std::this_thread::sleep_for(kLateWatch);
  // The last note: the checker knows the process exits normally.
  note(kDone, "", "");
  return 0;
}

}  // namespace dvrcheck
