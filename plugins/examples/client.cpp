// client: uses the services of the core the way a viewer or exporter would.
// An example plug-in, built only against the SDK headers.
//
// A few seconds after it was loaded it runs one scenario (and, when a period
// is set, again every period), on the worker thread the core lends it:
//   1. searches the last seconds of recorded video (up to half a second ago)
//      and counts the results;
//   2. searches the same window again and cancels that search after a few
//      results, then checks that the results stopped before the end;
//   3. protects a buffer with the core's key and unprotects it again, and
//      checks that the round trip gave back the same bytes;
//   4. sends a "hello" packet to the parent daemon;
//   5. with timeline cameras (see Timeline), asks the recorder for each one's
//      timeline and writes the answers to "client.timeline".
// Then it writes what it saw to "client.summary" in the working directory, and
// once more at "Close" (the daemon's answers may still come in meanwhile):
//   search window: <from ms> <to ms>
//   search complete: yes|no
//   frames found: N            results of search 1 that belong to the window
//   first result: <ms> key|other, or "none"   the first result of search 1
//   clip frames: N             results written to the clip (only with a clip)
//   result cameras: <id> ...   the camera ids in the H.264 details of search 1's
//                              results, ascending, or "none"
//   cancelled search stopped early: yes|no
//   protect round trip ok: yes|no
//   packet send result: N      the core's answer: 0 sent, 1 no daemon channel
//   packets received: N        daemon packets addressed to us
//   scenarios run: N           complete runs of the scenario
//   pings answered: N          daemon pings answered with a pong
//   deltas posted: N           configuration deltas the core took
//
// Searches. A request is an event whose destination word names the requester
// (our pluginId in bits 16..23) and, in its low 32 bits, the search identity;
// its source carries no plug-in id, which is how the core tells a request from
// a result. Results come back to "OnEvent" as stored events with the same
// destination. The request data is the recorder's window format, little-endian:
// without the camera setting, the recorder's default camera (24 bytes)
//   u32 magic "VSRQ" (0x51525356), u32 most results (0 = all),
//   u64 from, u64 to (milliseconds since 1970, inclusive);
// with camera="<id>", that camera (32 bytes)
//   u32 magic "VSRC" (0x43525356), u32 most results (0 = all),
//   u64 from, u64 to, u32 camera id, u32 0.
// The recorder ends a search with an empty result; a cancelled search ends
// without one.
//
// Daemon packets: a 16-byte header (u32 total length, u32 address with our
// pluginId in bits 20..27 so that answers are routed back to us, u32 type,
// u32 zero) and the payload. The hello is type 0x100 with the text
// "hello from client". A daemon packet of type 0x101 (ping) is answered at
// once with the same packet typed 0x102 (pong).
//
// Frames found. A result of the camera's test pattern belongs to the window
// when its header matches its time and that time lies inside the window. Any
// other frame (H.264 from the media examples, say) belongs when its time lies
// inside the window, or before it from a key frame on: a recorder answers from
// the key frame at or before the window's start, so the results decode.
//
// Clip. With clip set, the data of search 1's results is written, in order, to
// "<clip>.tmp" in the working directory, renamed to the clip's name once the
// end marker came. For the media examples' H.264 frames (Annex B, parameter
// sets in every key frame) that is an H.264 stream a player opens.
//
// Timeline. For each camera of timelineCameras (or, without it, the camera
// setting's camera; with neither, no timeline is asked for) it posts, one at a
// time, the recorder's timeline request (32 bytes, little-endian):
//   u32 magic "VTLR" (0x524C5456), u32 0, u64 from, u64 to (ms since 1970,
//   inclusive), u32 camera id, u32 0;
// from..to is the search window, or the timelineSeconds before its end. The
// answer is results whose details begin with "TMLN" (0x4E4C4D54) and whose data
// are whole text lines ("span <from> <to>", "gap <from> <to> <reason>"), then
// the end marker; a result without that magic is not part of it. The lines go,
// as received, into "client.timeline", under a line per camera:
//   camera <id> from <from ms> to <to ms> complete yes|no
// where "no" means the end marker did not come within searchTimeout, or the
// answer was longer than 1 MiB (the first lines are kept).
//
// Writing files. client.summary, client.timeline and the clip are written
// beside ("<name>.tmp"), every write, the flush, the sync and the close
// checked, and renamed into place only when all of them succeeded: otherwise
// the part is removed and the previous file stays as it was. A failure is
// logged once per episode, naming the file, the step and the system's reason,
//   <name> not updated: <step> <name>.tmp failed: <reason>; the previous <name> is kept
// (step: creating, writing, syncing, closing or renaming), and the next
// success once:
//   <name> updated again
//
// Configuration deltas: with deltaPeriod set, every deltaPeriod it posts a
// delta of the core's "Modules" section that sets the camera's (pluginId 0x0a)
// log level to 25 and 26 in turn, so the core rewrites its status document.
//
// Settings, read at "Load" from "client.xml" in the working directory (times in
// milliseconds; a missing, damaged or out-of-range value keeps its default):
//   <client delay="3000" window="2000" searchTimeout="5000" cancelAfter="3" period="0" deltaPeriod="0" clip=""
//           camera="" timelineCameras="" timelineSeconds="0"/>
//   delay 0..600000, window 1..3600000, searchTimeout 1..600000, cancelAfter 1..100000,
//   period 0..3600000 (0: the scenario runs once), deltaPeriod 0..3600000 (0: no deltas),
//   clip: a plain file name (no "/", at most 64 characters), or empty for no clip
//   camera: the camera id whose recording the searches ask for, 0..4294967295,
//   or empty (or damaged) for the recorder's default camera
//   timelineCameras: up to 16 camera ids, separated by spaces or commas, whose
//   timelines are asked for; empty (or damaged): the camera setting's camera
//   timelineSeconds 0..2592000: the timeline's length, 0 for the search window
//
// Threads:
//   main thread    Load, Open, OnEvent (the dispatcher: search results), Close, Unload
//   worker thread  IOCTL code 1, lent by the core: the scenarios and the deltas;
//                  returns after Close
//   I/O thread     OnIpcResult: daemon packets, valid only for the call; a pong
//                  is posted from there (the core copies it and returns at once)
// All shared state is under one mutex; log lines are posted without it. Results
// are never kept (OnEvent returns 0), so the recorder's next result can follow
// as soon as the call returns.
#include <dvrcore/h264_frame.h>
#include <dvrcore/plugin_util.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

using namespace tl::core;  // the SDK's records and typed views

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr uint64_t kAddress = 0x000C0000;  // pluginId 0x0c
constexpr uint32_t kRequestMagic = 0x51525356;        // "VSRQ": the recorder's default camera
constexpr uint32_t kCameraRequestMagic = 0x43525356;  // "VSRC": a given camera
constexpr uint32_t kTimelineMagic = 0x524C5456;        // "VTLR": a camera's spans and gaps
constexpr uint32_t kTimelineLinesMagic = 0x4E4C4D54;   // "TMLN": details of a timeline result
constexpr size_t kTimelineMost = 1 << 20;              // bytes of lines kept per camera
constexpr size_t kMostTimelineCameras = 16;
constexpr uint32_t kFrameMagic = 0x31465054;  // the camera's test-pattern header
constexpr uint32_t kHelloType = 0x100;
constexpr uint32_t kPingType = 0x101;
constexpr uint32_t kPongType = 0x102;
constexpr uint64_t kCameraId = 0x0a;  // whose log level the deltas change
constexpr Millis kQuietAfterCancel{500};  // a cancelled search is over once results pause this long
constexpr Millis kInTransit{500};         // how far behind the clock the search window ends
// The level of our lines in the core's log (and in LogPI's file): the
// default threshold, so they are written unless configured away; a file the
// client could not write is worth more attention.
constexpr int32_t kLogLevel = 25;
constexpr int32_t kFailureLevel = 50;

struct Settings {
  long delay = 3000, window = 2000, searchTimeout = 5000, cancelAfter = 3, period = 0, deltaPeriod = 0;
  std::string clip;
  bool hasCamera = false;
  uint32_t camera = 0;
  std::vector<uint32_t> timelineCameras;  // from timelineCameras, or the camera setting's one
  long timelineSeconds = 0;
};

struct Search {
  uint32_t identity = 0;
  uint64_t from = 0, to = 0;
  uint32_t results = 0;  // every result with data
  uint32_t inWindow = 0; // results that belong to the window (see Frames found)
  bool leadIn = false;   // the first result was a key frame before the window
  bool anyResult = false;
  uint64_t firstMillis = 0;
  uint8_t firstFrameFlags = 0;
  bool ended = false;    // the end marker came
  bool cancelSent = false;
  Clock::time_point lastResult{};
  std::set<uint32_t> cameras;  // in the results' H.264 details
};

// One camera's timeline search: its request and the lines of the answer.
struct Timeline {
  uint32_t identity = 0;
  uint32_t camera = 0;
  uint64_t from = 0, to = 0;
  std::string lines;  // the results' data, in order
  bool ended = false; // the end marker came
  bool cut = false;   // lines beyond kTimelineMost were left out
};

// The first step of writing a file that failed (nullptr: none) and errno then.
struct Outcome {
  const char* step = nullptr;
  int error = 0;
  void fail(const char* what) {
    if (step != nullptr) return;
    step = what;
    error = errno;
  }
};

// A file the client replaces whole; `failing` while its last write failed, so
// a failure is logged once per episode.
struct Output {
  std::string name;
  bool failing = false;
};

PostEventFn post;  // from Load until Unload returns
Settings settings;  // written in Load, read-only afterwards

std::mutex lock;  // guards everything below
std::condition_variable changed;
bool stopping = false;
Search searches[2];
Search reported[2];  // the searches of the last complete run, as the summary shows them
bool scenarioDone = false;
bool protectOk = false;
uint32_t sendResult = 0;
uint64_t packetsReceived = 0;
uint64_t scenariosRun = 0;
uint64_t pingsAnswered = 0;
uint64_t deltasPosted = 0;
FILE* clip = nullptr;    // open while search 1 of a run with a clip is under way
Outcome clipOutcome;     // of the clip being written
uint64_t clipFrames = 0; // frames written to the clip of the last complete search 1
std::vector<Timeline> timelines;          // of the run under way
std::vector<Timeline> reportedTimelines;  // of the last complete run
Output summaryFile{"client.summary"};
Output timelineFile{"client.timeline"};
Output clipFile;                      // named in readSettings
struct LogLine {
  int32_t level;
  std::string text;
};
std::vector<LogLine> pendingLog;  // lines to post once `lock` is released

void readNumber(const std::string& xml, const char* name, long low, long high, long& value) {
  const std::string key = std::string(" ") + name + "=\"";
  const auto at = xml.find(key);
  if (at == std::string::npos) return;
  const auto start = at + key.size();
  const auto end = xml.find('"', start);
  if (end == std::string::npos || end == start || end - start > 9) return;
  const std::string digits = xml.substr(start, end - start);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return;
  const long n = std::stol(digits);
  if (n >= low && n <= high) value = n;
}

void readSettings() {
  settings = Settings{};
  std::string xml;
  if (FILE* in = std::fopen("client.xml", "rb")) {
    char buffer[4096];
    xml.assign(buffer, std::fread(buffer, 1, sizeof buffer, in));
    std::fclose(in);
  }
  readNumber(xml, "delay", 0, 600000, settings.delay);
  readNumber(xml, "window", 1, 3600000, settings.window);
  readNumber(xml, "searchTimeout", 1, 600000, settings.searchTimeout);
  readNumber(xml, "cancelAfter", 1, 100000, settings.cancelAfter);
  readNumber(xml, "period", 0, 3600000, settings.period);
  readNumber(xml, "deltaPeriod", 0, 3600000, settings.deltaPeriod);
  const std::string key = " clip=\"";
  if (const auto at = xml.find(key); at != std::string::npos) {
    const auto start = at + key.size();
    const auto end = xml.find('"', start);
    const std::string name = end == std::string::npos ? std::string() : xml.substr(start, end - start);
    if (!name.empty() && name.size() <= 64 && name.find('/') == std::string::npos && name != "." && name != "..")
      settings.clip = name;
  }
  readNumber(xml, "timelineSeconds", 0, 2592000, settings.timelineSeconds);
  const std::string cameraKey = " camera=\"";
  if (const auto at = xml.find(cameraKey); at != std::string::npos) {
    const auto start = at + cameraKey.size();
    const auto end = xml.find('"', start);
    const std::string digits = end == std::string::npos ? std::string() : xml.substr(start, end - start);
    if (!digits.empty() && digits.size() <= 10 && digits.find_first_not_of("0123456789") == std::string::npos &&
        std::stoull(digits) <= UINT32_MAX) {
      settings.hasCamera = true;
      settings.camera = static_cast<uint32_t>(std::stoull(digits));
    }
  }
  const std::string timelineKey = " timelineCameras=\"";
  if (const auto at = xml.find(timelineKey); at != std::string::npos) {
    const auto start = at + timelineKey.size();
    const auto end = xml.find('"', start);
    std::string list = end == std::string::npos ? std::string() : xml.substr(start, end - start);
    std::replace(list.begin(), list.end(), ',', ' ');
    std::vector<uint32_t> ids;
    bool damaged = end == std::string::npos;
    for (size_t from = list.find_first_not_of(' '); !damaged && from != std::string::npos;
         from = list.find_first_not_of(' ', from)) {
      const size_t to = std::min(list.find(' ', from), list.size());
      const std::string digits = list.substr(from, to - from);
      damaged = digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos ||
                std::stoull(digits) > UINT32_MAX || ids.size() == kMostTimelineCameras;
      if (!damaged) ids.push_back(static_cast<uint32_t>(std::stoull(digits)));
      from = to;
    }
    if (!damaged) settings.timelineCameras = ids;
  }
  if (settings.timelineCameras.empty() && settings.hasCamera) settings.timelineCameras.push_back(settings.camera);
  clipFile.name = settings.clip;
}

uint64_t wallMillis() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Worker thread; `guard` holds `lock`. Waits until `done` or Close; false on Close.
template <typename Done>
bool waitFor(std::unique_lock<std::mutex>& guard, Clock::time_point deadline, Done done) {
  changed.wait_until(guard, deadline, [&] { return stopping || done(); });
  return !stopping;
}

void startSearch(Search& search, uint32_t identity, uint64_t from, uint64_t to) {
  {
    std::lock_guard guard(lock);
    search = Search{};
    search.identity = identity;
    search.from = from;
    search.to = to;
  }
  uint8_t request[32] = {};
  dvr_put_le32(request, settings.hasCamera ? kCameraRequestMagic : kRequestMagic);
  dvr_put_le32(request + 4, 0);
  dvr_put_le64(request + 8, from);
  dvr_put_le64(request + 16, to);
  dvr_put_le32(request + 24, settings.camera);  // the reserved word after it stays 0
  // The destination names us (kAddress's id bits) and the search; the core
  // copies the request during the call.
  dvr_post_search_request(post, identity, DVR_KIND_VIDEO, request, settings.hasCamera ? 32 : 24);
}

bool protectRoundTrip() {
  char plain[64];
  const int length = std::snprintf(plain, sizeof plain, "client secret %llu",
                                   static_cast<unsigned long long>(wallMillis()));
  uint8_t buffer[128] = {};  // room for the blob: the plain length rounded up, plus 16 bytes
  std::memcpy(buffer, plain, static_cast<size_t>(length));

  // The core works in place, in this thread: nobody else may touch the buffer meanwhile.
  EventParms e;
  dvr_event_from(&e, DVR_KIND_CRYPTO, DVR_CRYPTO_PROTECT, kAddress);
  e.data = buffer;
  e.dataLength = sizeof buffer;  // capacity
  e.param = static_cast<uint64_t>(length);
  if (static_cast<int32_t>(static_cast<uint32_t>(post(&e))) != DVR_CRYPTO_OK) return false;
  if (e.flags != DVR_CRYPTO_UNPROTECT || e.param == 0 || std::memcmp(buffer, plain, static_cast<size_t>(length)) == 0)
    return false;  // no blob, or the plain text is still there

  if (static_cast<int32_t>(static_cast<uint32_t>(post(&e))) != DVR_CRYPTO_OK) return false;
  return e.flags == DVR_CRYPTO_PROTECT && e.param == static_cast<uint64_t>(length) &&
         std::memcmp(buffer, plain, static_cast<size_t>(length)) == 0;
}

uint32_t sendHello() {
  static const char text[] = "hello from client";
  uint8_t packet[DVR_IPC_HEADER_SIZE + sizeof text - 1];
  dvr_ipc_header(packet, sizeof packet, kAddress, kHelloType, 0);  // our id in bits 20..27
  std::memcpy(packet + DVR_IPC_HEADER_SIZE, text, sizeof text - 1);
  return dvr_post_ipc(post, kAddress, packet, sizeof packet);  // copied by the core during the call
}

void appendf(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& text, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length > 0) text.append(line, std::min(static_cast<size_t>(length), sizeof line - 1));
}

// Finishes the part `out` of `name`: flushes, syncs and closes it, then, when
// `place` and no step failed, renames it over `name`; otherwise removes it, so
// `name` stays as it was. A reader never sees half a file.
void closeAndPlace(FILE* out, const std::string& name, bool place, Outcome& outcome) {
  const std::string part = name + ".tmp";
  if (outcome.step == nullptr && std::fflush(out) != 0) outcome.fail("writing");
  if (place && outcome.step == nullptr && fsync(fileno(out)) != 0) outcome.fail("syncing");
  if (std::fclose(out) != 0) outcome.fail("closing");
  if (place && outcome.step == nullptr && std::rename(part.c_str(), name.c_str()) != 0) outcome.fail("renaming");
  if (!place || outcome.step != nullptr) std::remove(part.c_str());
}

// Caller holds `lock`. The first failure of an episode and the first success
// after it become log lines.
void note(Output& output, const Outcome& outcome) {
  if (outcome.step != nullptr && !output.failing) {
    try {
      pendingLog.push_back({kFailureLevel, output.name + " not updated: " + outcome.step + " " + output.name +
                                               ".tmp failed: " + std::generic_category().message(outcome.error) +
                                               "; the previous " + output.name + " is kept"});
    } catch (...) {  // out of memory: the line is lost, the episode still counts
    }
  } else if (outcome.step == nullptr && output.failing) {
    try {
      pendingLog.push_back({kLogLevel, output.name + " updated again"});
    } catch (...) {
    }
  }
  output.failing = outcome.step != nullptr;
}

// Caller holds `lock`. Replaces `output` with `text` whole, or leaves it.
void writeWhole(Output& output, const std::string& text) {
  Outcome outcome;
  FILE* out = std::fopen((output.name + ".tmp").c_str(), "w");
  if (out == nullptr) {
    outcome.fail("creating");
  } else {
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) outcome.fail("writing");
    closeAndPlace(out, output.name, true, outcome);
  }
  note(output, outcome);
}

// Caller holds `lock`.
void writeSummary() {
  const Search& found = reported[0];
  const Search& cancelled = reported[1];
  const bool stoppedEarly = cancelled.cancelSent && !cancelled.ended && cancelled.results < found.results;
  std::string text;
  appendf(text, "search window: %llu %llu\nsearch complete: %s\nframes found: %u\n",
          static_cast<unsigned long long>(found.from), static_cast<unsigned long long>(found.to),
          found.ended ? "yes" : "no", found.inWindow);
  appendf(text, "cancelled search stopped early: %s\nprotect round trip ok: %s\npacket send result: %u\n",
          stoppedEarly ? "yes" : "no", protectOk ? "yes" : "no", sendResult);
  appendf(text, "packets received: %llu\nscenarios run: %llu\npings answered: %llu\ndeltas posted: %llu\n",
          static_cast<unsigned long long>(packetsReceived), static_cast<unsigned long long>(scenariosRun),
          static_cast<unsigned long long>(pingsAnswered), static_cast<unsigned long long>(deltasPosted));
  if (found.anyResult)
    appendf(text, "first result: %llu %s\n", static_cast<unsigned long long>(found.firstMillis),
            (found.firstFrameFlags & 3) == 1 ? "key" : "other");
  else
    appendf(text, "first result: none\n");
  if (!settings.clip.empty()) appendf(text, "clip frames: %llu\n", static_cast<unsigned long long>(clipFrames));
  appendf(text, "result cameras:");
  for (const uint32_t id : found.cameras) appendf(text, " %u", id);
  appendf(text, "%s\n", found.cameras.empty() ? " none" : "");
  writeWhole(summaryFile, text);
}

// Caller holds `lock`. The lines of each camera's timeline, under its own line.
void writeTimeline() {
  std::string text;
  for (const Timeline& t : reportedTimelines) {
    appendf(text, "camera %u from %llu to %llu complete %s\n", t.camera, static_cast<unsigned long long>(t.from),
            static_cast<unsigned long long>(t.to), t.ended && !t.cut ? "yes" : "no");
    text += t.lines;
    if (!t.lines.empty() && t.lines.back() != '\n') text += '\n';
  }
  writeWhole(timelineFile, text);
}

// Posts the log lines noted under `lock`; `guard` holds it, and holds it again after.
void postPendingLog(std::unique_lock<std::mutex>& guard) {
  std::vector<LogLine> lines;
  lines.swap(pendingLog);
  guard.unlock();
  for (const LogLine& line : lines) dvr_post_logf(post, kAddress, line.level, "%s", line.text.c_str());
  guard.lock();
}

// Worker thread; `guard` holds `lock`. One camera's timeline into `t`; false on Close.
bool askTimeline(std::unique_lock<std::mutex>& guard, Timeline& t) {
  uint8_t request[32] = {};
  dvr_put_le32(request, kTimelineMagic);
  dvr_put_le64(request + 8, t.from);
  dvr_put_le64(request + 16, t.to);
  dvr_put_le32(request + 24, t.camera);  // the reserved words stay 0
  const uint32_t identity = t.identity;
  guard.unlock();
  dvr_post_search_request(post, identity, DVR_KIND_VIDEO, request, sizeof request);
  guard.lock();
  return waitFor(guard, Clock::now() + Millis(settings.searchTimeout), [&t] { return t.ended; });
}

// Worker thread; `guard` holds `lock`. One run of the scenario; false on Close.
bool runScenario(std::unique_lock<std::mutex>& guard) {
  // The window ends a little in the past: later frames may still be on their
  // way through the core's queue to the recorder.
  const uint64_t to = wallMillis() - static_cast<uint64_t>(kInTransit.count());
  const uint64_t from = to - static_cast<uint64_t>(settings.window);
  // Each run has search identities of its own, so a late result of an
  // earlier run is never taken for one of this run.
  const uint32_t first = static_cast<uint32_t>(kAddress) | ((static_cast<uint32_t>(scenariosRun) % 32767) * 2 + 1);

  // 1. The whole window, to its end marker.
  const std::string clipPart = settings.clip + ".tmp";
  clipOutcome = Outcome{};
  if (!settings.clip.empty() && (clip = std::fopen(clipPart.c_str(), "wb")) == nullptr) {
    clipOutcome.fail("creating");
    note(clipFile, clipOutcome);
  }
  guard.unlock();
  dvr_post_logf(post, kAddress, kLogLevel, "searching the last %ld ms of recording", settings.window);
  startSearch(searches[0], first, from, to);
  guard.lock();
  const bool searched = waitFor(guard, Clock::now() + Millis(settings.searchTimeout), [] { return searches[0].ended; });
  if (clip != nullptr) {
    // A clip is put in place only whole: after the end marker, never after a
    // timeout or a stop; an unfinished search is not a failure of the file.
    closeAndPlace(clip, settings.clip, searches[0].ended, clipOutcome);
    clip = nullptr;
    clipFrames = searches[0].results;
    if (clipOutcome.step != nullptr || searches[0].ended) note(clipFile, clipOutcome);
  }
  postPendingLog(guard);
  if (!searched) return false;
  const unsigned found = searches[0].results;
  guard.unlock();
  dvr_post_logf(post, kAddress, kLogLevel, "search complete: %u frames found", found);
  guard.lock();

  // 2. The same window, cancelled from OnEvent after cancelAfter results. It
  // is over when the end marker comes (not stopped early) or results pause.
  guard.unlock();
  startSearch(searches[1], first + 1, from, to);
  guard.lock();
  const auto deadline = Clock::now() + Millis(settings.searchTimeout);
  while (!stopping && !searches[1].ended && Clock::now() < deadline) {
    const Search& s = searches[1];
    if (s.cancelSent && Clock::now() - s.lastResult >= kQuietAfterCancel) break;
    changed.wait_for(guard, Millis(100));
  }
  if (stopping) return false;
  const unsigned beforeCancel = searches[1].results;

  // 3 and 4 do not depend on the searches.
  guard.unlock();
  dvr_post_logf(post, kAddress, kLogLevel, "second search cancelled after %u frames", beforeCancel);
  const bool ok = protectRoundTrip();
  dvr_post_logf(post, kAddress, kLogLevel, "%s",
                ok ? "protected buffer came back equal" : "protected buffer did NOT come back equal");
  const uint32_t sent = sendHello();
  dvr_post_logf(post, kAddress, kLogLevel, "%s",
                sent == 0 ? "hello sent to the daemon" : "hello not sent: no daemon channel");
  guard.lock();

  // 5. The timelines, one camera at a time, each with an identity of its own
  // (bits 24..31), so a late result of one is never taken for another's.
  const uint64_t span = static_cast<uint64_t>(settings.timelineSeconds) * 1000;
  const uint64_t timelineFrom = span == 0 ? from : to > span ? to - span : 0;
  timelines.clear();
  timelines.reserve(settings.timelineCameras.size());
  for (size_t i = 0; i < settings.timelineCameras.size(); ++i) {
    Timeline& t = timelines.emplace_back();
    t.identity = first | static_cast<uint32_t>(i + 1) << 24;
    t.camera = settings.timelineCameras[i];
    t.from = timelineFrom;
    t.to = to;
    if (!askTimeline(guard, t)) return false;
  }

  protectOk = ok;
  sendResult = sent;
  scenarioDone = true;
  ++scenariosRun;
  reported[0] = searches[0];
  reported[1] = searches[1];
  reportedTimelines.swap(timelines);
  timelines.clear();
  writeSummary();
  if (!reportedTimelines.empty()) writeTimeline();
  postPendingLog(guard);
  return true;
}

// Any thread: a delta setting the camera's log level to `level`. True when
// the core took it.
bool postDelta(int level) {
  char text[160];
  const int length = std::snprintf(text, sizeof text,
                                   "<?xml?><qDVR Delta=\"1\"><Modules><Module><Plugin ID=\"%d\" LogLevel=\"%d\"/>"
                                   "</Module></Modules></qDVR>",
                                   static_cast<int>(kCameraId << 16), level);
  EventParms e;
  dvr_event_from(&e, DVR_KIND_CONFIG, DVR_FLAG_LIVE | DVR_FLAG_XML_PAYLOAD, kAddress);
  e.data = text;  // copied by the core during the call
  e.dataLength = static_cast<uint32_t>(length);
  return post(&e) == 0;
}

// Worker thread: the scenario after the delay (and every period after that)
// and the deltas, until Close.
void runWorker() {
  const auto never = Clock::time_point::max();
  std::unique_lock guard(lock);
  auto nextScenario = Clock::now() + Millis(settings.delay);
  auto nextDelta = settings.deltaPeriod > 0 ? Clock::now() + Millis(settings.deltaPeriod) : never;
  while (nextScenario != never || nextDelta != never) {
    if (!waitFor(guard, std::min(nextScenario, nextDelta), [] { return false; })) return;
    if (Clock::now() >= nextDelta) {
      guard.unlock();
      const bool taken = postDelta(deltasPosted % 2 == 0 ? 26 : 25);
      guard.lock();
      deltasPosted += taken ? 1 : 0;
      nextDelta += Millis(settings.deltaPeriod);
    }
    if (Clock::now() >= nextScenario) {
      if (!runScenario(guard)) return;
      nextScenario = settings.period > 0 ? Clock::now() + Millis(settings.period) : never;
    }
  }
  changed.wait(guard, [] { return stopping; });
}

}  // namespace

// ---- entry points ----------------------------------------------------------------
// None of them lets an exception out: the core is C and would not survive it.

DVR_EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  post = parms->postEvent;
  try {
    readSettings();
  } catch (...) {
  }
  desc->address = kAddress;
  // No receive bits: search results reach us by their destination alone.
  desc->wantsWorkerThread = 1;
  return 0;
}

DVR_EMPTY_ENTRY_POINT(Unload)

DVR_EMPTY_ENTRY_POINT(Open)

DVR_EXPORT int32_t Close(const CloseParms*, CloseResult*) {
  std::vector<LogLine> lines;
  {
    std::lock_guard guard(lock);
    stopping = true;
    if (scenarioDone) writeSummary();  // with the packets that came in since
    lines.swap(pendingLog);
    changed.notify_all();
  }
  for (const LogLine& line : lines) dvr_post_logf(post, kAddress, line.level, "%s", line.text.c_str());
  return 0;
}

// Worker thread, lent by the core from the end of the load pass; the core
// joins it before "Unload", so it must return once Close was called.
DVR_EXPORT int32_t IOCTL(const IoctlParms* parms, IoctlResult*) {
  if (parms->code != DVR_IOCTL_WORKER_THREAD) return 0;
  try {
    runWorker();
  } catch (...) {
  }
  return 0;
}

// Dispatcher thread: results of our searches. Nothing is kept.
DVR_EXPORT int32_t OnEvent(EventParms* e) {
  if ((e->flags & DVR_FLAG_STORED) == 0 || kindOf(*e) != DVR_KIND_VIDEO) return 0;
  std::lock_guard guard(lock);
  for (Search& s : searches) {
    if (s.identity == 0 || static_cast<uint32_t>(e->destination) != s.identity) continue;
    if (e->dataLength == 0) {
      s.ended = true;
    } else {
      s.lastResult = Clock::now();
      const auto* frame = static_cast<const uint8_t*>(e->data);
      const uint64_t millis = e->timeSeconds * 1000 + e->timeMillis;
      if (!s.anyResult) {
        s.anyResult = true;
        s.firstMillis = millis;
        s.firstFrameFlags = e->frameFlags;
        s.leadIn = (e->frameFlags & 3) == 1 && millis < s.from;
      }
      ++s.results;
      H264FrameInfo info{};
      try {
        if (h264_get_info(e->details, &info)) s.cameras.insert(info.cameraId);
      } catch (...) {  // out of memory: the camera goes unlisted
      }
      const bool testPattern = e->dataLength >= 24 && dvr_get_le32(frame) == kFrameMagic;
      if (testPattern ? dvr_get_le64(frame + 16) == millis && millis >= s.from && millis <= s.to
                      : millis <= s.to && (millis >= s.from || s.leadIn))
        ++s.inWindow;
      // Written on the dispatcher's thread: one buffered write of a frame, so
      // the next result can follow as soon as this call returns. After a
      // failed write the clip is lost: nothing more is written to it.
      if (&s == &searches[0] && clip != nullptr && clipOutcome.step == nullptr &&
          std::fwrite(e->data, 1, e->dataLength, clip) != e->dataLength)
        clipOutcome.fail("writing");
      if (&s == &searches[1] && !s.cancelSent && s.results >= static_cast<uint32_t>(settings.cancelAfter)) {
        // Posting from inside a delivery is allowed; later results are refused.
        dvr_post_cancel(post, kAddress, s.identity);
        s.cancelSent = true;
      }
    }
    changed.notify_all();
  }
  for (Timeline& t : timelines) {
    if (static_cast<uint32_t>(e->destination) != t.identity) continue;
    if (e->dataLength == 0) {
      t.ended = true;
    } else if (dvr_get_le32(e->details) == kTimelineLinesMagic && !t.cut) {
      try {
        if (t.lines.size() + e->dataLength > kTimelineMost) t.cut = true;
        else t.lines.append(static_cast<const char*>(e->data), e->dataLength);
      } catch (...) {  // out of memory: the timeline is incomplete
        t.cut = true;
      }
    }
    changed.notify_all();
  }
  return 0;
}

// I/O thread: a daemon packet addressed to us, valid only for this call.
DVR_EXPORT int32_t OnIpcResult(const void* packet, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(packet);
  const bool ping = length >= DVR_IPC_HEADER_SIZE && dvr_get_le32(bytes + 8) == kPingType;
  bool answered = false;
  if (ping) {
    try {
      std::vector<uint8_t> pong(bytes, bytes + length);
      dvr_put_le32(pong.data() + 8, kPongType);
      answered = dvr_post_ipc(post, kAddress, pong.data(), length) == DVR_POST_OK;  // copied during the call
    } catch (...) {
    }
  }
  std::lock_guard guard(lock);
  ++packetsReceived;
  pingsAnswered += answered ? 1 : 0;
  return 0;
}
