// recorder: records live video into a segment file and answers searches in it.
// An example plug-in, built only against the SDK header.
//
// Recording. It receives every live video frame (receive bit in its video
// word) and keeps each one: "OnEvent" queues the frame's data pointer and
// returns 1, so the core's block stays alive after the call. A writer thread of
// its own appends the frame to the segment file and only then posts the decref
// that gives the block back: exactly one decref per kept frame.
//
// Segment file: records one after another, little-endian, each a 24-byte
// header and the frame's data:
//   offset 0   u32  magic "SEG1" (0x31474553)
//   offset 4   u32  data length in bytes
//   offset 8   u64  media time of the frame, milliseconds since 1970
//                   (the event's timeSeconds * 1000 + timeMillis)
//   offset 16  u8   the event's frameFlags
//   offset 17  7 bytes, zero
//   offset 24  the data
//
// Searching. The stored-provider bit in its video word and "OnSearch" make it
// answer search requests. A request's data is, little-endian:
//   offset 0   u32  magic "VSRQ" (0x51525356)
//   offset 4   u32  most results wanted, 0 = no limit
//   offset 8   u64  from, milliseconds since 1970, inclusive
//   offset 16  u64  to, milliseconds since 1970, inclusive
// Each recorded frame whose media time lies in the window goes back to the
// requester as a StoredVideoEvt carrying the request's destination word (the
// requester and the search identity), the frame's data, time and frameFlags.
// After the last one an empty StoredVideoEvt (no data) marks the end. A request
// of another form is answered by the end marker alone.
//
// Settings, read at "Open" from "recorder.xml" in the working directory:
//   <recorder segment="recorder.seg" maxQueued="256" wrapBytes="0"/>
//   segment    the segment file's name: a plain file name in the working
//              directory (no "/", at most 64 characters)
//   maxQueued  frames waiting for the writer, 1..100000; a frame beyond it is
//              not kept (nor recorded) and counted as dropped
//   wrapBytes  0 (the file grows for ever) or 65536..1000000000000: once the
//              file holds at least this many bytes it is emptied and recording
//              starts again at its beginning; a search that runs meanwhile
//              stops at the cut and may miss frames of its window
// A missing, damaged or out-of-range value keeps its default.
//
// At "Close" it writes "recorder.summary" in the working directory:
//   frames recorded: N
//   frames dropped: N
//   searches answered: N
//   results posted: N
//   segment wraps: N
//
// Threads:
//   main thread     Load, Open, OnEvent (the core's dispatcher), Close, Unload
//   writer thread   ours: started in Open, drained, stopped and joined in Close
//   search threads  OnSearch, one per request, concurrent with everything
//                   else; a result post may block there until the requester
//                   has let go of the previous result (the core paces results
//                   one block at a time), which is fine on a search thread.
// The writer's queue is guarded by one mutex; searches read the file through a
// descriptor of their own and never touch the writer's state.
#include <dvrcore/plugin_util.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tl::core;  // the SDK's records and typed views

namespace {

constexpr uint64_t kAddress = 0x000B0000;  // pluginId 0x0b
constexpr uint32_t kSegmentMagic = 0x31474553;
constexpr uint32_t kRequestMagic = 0x51525356;
constexpr size_t kRecordHeaderSize = 24;
constexpr uint32_t kLargestFrame = 64u << 20;  // a larger length in the file is damage

struct Frame {
  void* data;  // the core's block, kept until our decref
  uint32_t length;
  uint64_t millis;
  uint8_t frameFlags;
};

PostEventFn post;  // from Load until Unload returns

// Settings: written in Open before any thread of ours runs, then read-only.
std::string segmentName = "recorder.seg";
size_t maxQueued = 256;
uint64_t wrapBytes = 0;

// The writer's state, guarded by `lock`.
std::mutex lock;
std::condition_variable wake;     // the writer waits here for frames
std::condition_variable written;  // searches wait here for the writer to catch up
std::deque<Frame> queued;
bool stopping = false;
std::thread writer;
int segmentFd = -1;  // the writer's; opened in Open, closed in Close after the join
uint64_t segmentBytes = 0;  // the writer's: what the file holds

std::atomic<uint64_t> framesRecorded{0}, framesDropped{0}, searchesAnswered{0}, resultsPosted{0}, segmentWraps{0};

// The value of ` name="..."` in `xml`, or "" when absent or unterminated.
std::string attribute(const std::string& xml, const char* name) {
  const std::string key = std::string(" ") + name + "=\"";
  const auto at = xml.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  const auto end = xml.find('"', start);
  return end == std::string::npos ? std::string() : xml.substr(start, end - start);
}

void readSettings() {
  segmentName = "recorder.seg";
  maxQueued = 256;
  wrapBytes = 0;
  std::string xml;
  if (FILE* in = std::fopen("recorder.xml", "rb")) {
    char buffer[4096];
    xml.assign(buffer, std::fread(buffer, 1, sizeof buffer, in));  // settings fit in 4 KiB
    std::fclose(in);
  }
  const std::string name = attribute(xml, "segment");
  if (!name.empty() && name.size() <= 64 && name.find('/') == std::string::npos && name != "." && name != "..")
    segmentName = name;
  const std::string limit = attribute(xml, "maxQueued");
  if (!limit.empty() && limit.size() <= 6 && limit.find_first_not_of("0123456789") == std::string::npos) {
    const size_t n = std::stoul(limit);
    if (n >= 1 && n <= 100000) maxQueued = n;
  }
  const std::string wrap = attribute(xml, "wrapBytes");
  if (!wrap.empty() && wrap.size() <= 13 && wrap.find_first_not_of("0123456789") == std::string::npos) {
    const uint64_t n = std::stoull(wrap);
    if (n == 0 || (n >= 65536 && n <= 1000000000000ull)) wrapBytes = n;
  }
}

// Appends one record with a single gathering write, so a search reading the
// file at the same time sees either all of it or a short tail it ignores.
void appendRecord(const Frame& frame) {
  uint8_t header[kRecordHeaderSize] = {};
  dvr_put_le32(header, kSegmentMagic);
  dvr_put_le32(header + 4, frame.length);
  dvr_put_le64(header + 8, frame.millis);
  header[16] = frame.frameFlags;
  iovec parts[2] = {{header, sizeof header}, {frame.data, frame.length}};
  const ssize_t want = static_cast<ssize_t>(sizeof header + frame.length);
  if (segmentFd < 0 || writev(segmentFd, parts, 2) != want) {
    ++framesDropped;
    return;
  }
  ++framesRecorded;
  segmentBytes += static_cast<uint64_t>(want);
  // The descriptor appends, so the next record starts at the new end.
  if (wrapBytes != 0 && segmentBytes >= wrapBytes && ftruncate(segmentFd, 0) == 0) {
    segmentBytes = 0;
    ++segmentWraps;
  }
}

// Writer thread: write, then give the block back. Drains the queue before it
// ends, so every kept frame gets its decref before "Close" returns.
// A frame leaves the queue only once written, so a search that waits for the
// queue knows the file holds everything before it.
void writeLoop() {
  std::unique_lock guard(lock);
  for (;;) {
    wake.wait(guard, [] { return stopping || !queued.empty(); });
    if (queued.empty()) return;  // stopping, and nothing left
    const Frame frame = queued.front();
    guard.unlock();
    appendRecord(frame);
    dvr_post_decref(post, kAddress, frame.data);
    guard.lock();
    queued.pop_front();
    written.notify_all();
  }
}

// ---- searching ---------------------------------------------------------------

// Posts every recorded frame inside the window, then the end marker. Returns
// early when the search is cancelled: the core refuses the post (result 1),
// or the cancel query says so between results.
void answer(uint64_t destination, uint64_t from, uint64_t to, uint32_t limit) {
  {
    // Frames of the window that are still queued would be missed: wait until
    // the writer has the file past `to` (or is gone).
    std::unique_lock guard(lock);
    written.wait(guard, [&] { return stopping || queued.empty() || queued.front().millis > to; });
  }
  const int fd = from <= to ? open(segmentName.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  uint32_t sent = 0;
  std::vector<uint8_t> data;
  off_t offset = 0;
  uint8_t header[kRecordHeaderSize];
  while (fd >= 0 && (limit == 0 || sent < limit)) {
    if (pread(fd, header, sizeof header, offset) != static_cast<ssize_t>(sizeof header)) break;
    const uint32_t length = dvr_get_le32(header + 4);
    if (dvr_get_le32(header) != kSegmentMagic || length > kLargestFrame) break;  // damaged: stop here
    const uint64_t millis = dvr_get_le64(header + 8);
    const off_t dataAt = offset + static_cast<off_t>(kRecordHeaderSize);
    offset = dataAt + length;
    if (millis < from || millis > to) continue;
    data.resize(length);
    if (pread(fd, data.data(), length, dataAt) != static_cast<ssize_t>(length)) break;  // still being written
    if (dvr_search_cancelled(post, kAddress, destination)) break;
    // A StoredVideoEvt: the core routes it to the requester alone.
    EventParms result;
    dvr_event_init(&result, DVR_KIND_VIDEO);
    result.data = data.data();  // copied by the core during the post: reused for the next one
    result.dataLength = length;
    result.timeSeconds = millis / 1000;
    result.timeMillis = static_cast<uint16_t>(millis % 1000);
    result.frameFlags = header[16];
    // May wait here until the requester released our previous result.
    if (dvr_post_search_result(post, kAddress, destination, &result) != DVR_POST_OK) break;
    ++sent;
    ++resultsPosted;
  }
  if (fd >= 0) close(fd);
  if (!dvr_search_cancelled(post, kAddress, destination)) {
    EventParms end;
    dvr_event_init(&end, DVR_KIND_VIDEO);
    dvr_post_search_result(post, kAddress, destination, &end);
  }
}

void writeSummary() {
  FILE* out = std::fopen("recorder.summary", "w");
  if (out == nullptr) return;
  std::fprintf(out, "frames recorded: %llu\nframes dropped: %llu\nsearches answered: %llu\nresults posted: %llu\n"
               "segment wraps: %llu\n",
               static_cast<unsigned long long>(framesRecorded.load()),
               static_cast<unsigned long long>(framesDropped.load()),
               static_cast<unsigned long long>(searchesAnswered.load()),
               static_cast<unsigned long long>(resultsPosted.load()),
               static_cast<unsigned long long>(segmentWraps.load()));
  std::fclose(out);
}

}  // namespace

// ---- entry points ----------------------------------------------------------------
// None of them lets an exception out: the core is C and would not survive it.

DVR_EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  post = parms->postEvent;
  desc->address = kAddress;
  desc->videoWord = DVR_RECEIVE_BIT | DVR_STORED_PROVIDER_BIT;
  return 0;
}

DVR_EMPTY_ENTRY_POINT(Unload)

DVR_EXPORT int32_t Open(const OpenParms*, OpenResult*) {
  try {
    readSettings();
    segmentFd = open(segmentName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat status {};
    segmentBytes = segmentFd >= 0 && fstat(segmentFd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
    stopping = false;
    writer = std::thread(writeLoop);
  } catch (...) {
    // Without a writer, OnEvent keeps nothing (see below).
  }
  return 0;
}

DVR_EXPORT int32_t Close(const CloseParms*, CloseResult*) {
  {
    std::lock_guard guard(lock);
    stopping = true;
  }
  wake.notify_one();
  written.notify_all();
  if (writer.joinable()) writer.join();
  // A frame queued without a writer still owes its decref.
  for (const Frame& frame : queued) dvr_post_decref(post, kAddress, frame.data);
  queued.clear();
  if (segmentFd >= 0) close(segmentFd);
  segmentFd = -1;
  writeSummary();
  return 0;
}

// Dispatcher thread. Keeps live frames for the writer; everything else (search
// results for other plug-ins never arrive here, they are routed by address)
// is left to the core. The returned 1 is our promise of one decref later.
DVR_EXPORT int32_t OnEvent(EventParms* e) {
  if (kindOf(*e) != DVR_KIND_VIDEO || (e->flags & DVR_FLAG_LIVE) == 0 || e->data == nullptr ||
      e->dataLength == 0)
    return 0;
  try {
    std::lock_guard guard(lock);
    if (stopping || !writer.joinable() || queued.size() >= maxQueued) {
      ++framesDropped;
      return 0;
    }
    queued.push_back({e->data, e->dataLength, e->timeSeconds * 1000 + e->timeMillis, e->frameFlags});
  } catch (...) {
    ++framesDropped;
    return 0;
  }
  wake.notify_one();
  return 1;
}

// Search thread. The request record and its data stay valid for this whole call.
DVR_EXPORT int32_t OnSearch(EventParms* request) {
  try {
    ++searchesAnswered;
    const auto* bytes = static_cast<const uint8_t*>(request->data);
    if (bytes != nullptr && request->dataLength >= 24 && dvr_get_le32(bytes) == kRequestMagic)
      answer(request->destination, dvr_get_le64(bytes + 8), dvr_get_le64(bytes + 16), dvr_get_le32(bytes + 4));
    else
      answer(request->destination, 1, 0, 0);  // no window: the end marker alone
  } catch (...) {
  }
  return 0;
}
