// tsrecorder: records live H.264 video into playable MPEG-TS segment files and
// answers searches in them. An example plug-in, built against the SDK headers
// and FFmpeg's libavformat.
//
// Recording. It receives every live video frame (receive bit in its video
// word) and keeps those whose details describe an H.264 access unit
// (<dvrcore/h264_frame.h>), of every camera, told apart by the camera id in
// the details (whichever plug-in posted them); up to 64 cameras a run, the
// frames of any further camera are not kept and counted as dropped (logged
// once). "OnEvent" queues the frame's data pointer in its camera's queue and
// returns 1; a writer thread of its own remuxes the frame with libavformat
// into its camera's open segment and only then posts the decref that gives the
// block back: exactly one decref per kept frame, written or not. The writer
// takes one frame of each waiting camera in turn, so a camera that sends much
// never holds another's frames back, and each camera's queue has its own cap
// (maxQueued), so one camera's backlog never costs another camera a frame.
// Each camera has its own open segment, boundaries and index, as below.
//
// Segment files, in a folder per camera, <folder>/<camera id>/ (the id in
// decimal; created with mode 0700 at the camera's first segment):
//   seg-<start>.ts   MPEG-TS, one H.264 stream (PID 0x100), one PES packet per
//                    access unit. <start> is the media time of its first frame
//                    in milliseconds since 1970 (one more when that name is
//                    taken); a camera's segments never overlap, so their
//                    names sort as their times. pts = dts, 1/90000 s,
//                    counted from <start>: a frame's media time is
//                    <start> + pts / 90. Every packet is
//                    flushed to the file as it is written, so after a crash
//                    the open segment is readable up to its last packet; a
//                    closed segment has its trailer written and is fsynced.
//   seg-<start>.idx  text, one line each, appended and flushed as written:
//                      video <width> <height> <frames per 1000 s> <camera id>
//                      <media ms> <byte offset>     one per key frame, in order;
//                                                   the offset in the .ts where
//                                                   its TS packets begin
//                      end <media ms> <frames>      once the segment is closed:
//                                                   its last frame's time and
//                                                   its number of frames
//                    A segment without an "end" line was left open by a crash;
//                    it is searched all the same. A line without its newline
//                    is ignored.
// From "Open" on the folder is read again, on a thread of its own (recording
// starts at once): every seg-<start>.ts found in a camera's folder is
// searchable as that camera's. Once all is read, level 25:
//   recordings read: <N> segments in <T> ms
// At "Close" (after a whole reading) each camera's folder gets a catalog file,
// <folder>/<id>/catalog, written beside and renamed into place, text:
//   tsrecorder catalog 1
//   <start> <.ts bytes> <last frame ms> <width> <height> <frames per 1000 s> <n> [<ms after start>:<offset>]*n
//                                     one per closed segment, its key frames after the first
//   end <entries>
// The next start reads it instead of the index of each segment it lists, as
// long as a segment file of that name and size is there; a segment it does not
// list, or whose size differs, is read as below, and a catalog file that is
// torn or does not read is ignored whole. One that cannot be written (a full
// disk) leaves no .tmp behind and is logged at level 50:
//   catalog file <folder>/<id>/catalog not written: <step>: <reason>; the next start reads every index of camera <id>
// The segment file is the truth. A segment whose index has no "end" line was
// left open by a crash: a partial TS packet or a partial frame at its end is
// cut off (a frame is whole when its last TS packet carries the muxer's
// stuffing, so at worst one whole frame more goes), and its index is written
// anew from the segment, "end" line included (level 50):
//   segment <id>/seg-<start>.ts was left open: <B> bytes of an unfinished frame cut, index rebuilt|made
// one with no whole frame left is removed with its index. Damage is logged
// once per file (level 75) and passed by, everything intact stays searchable:
//   segment <id>/seg-<start>.ts is damaged: <what>; <outcome>
// what: "not MPEG-TS" (no TS sync byte: skipped, left as it is), "not
// readable as MPEG-TS" (found by a search: skipped), "a TS packet without
// its sync byte" (left as it is, searched as far as it reads), "its index
// names a key frame beyond the end of the file" (searched from its key frames
// within the file). Segments directly in <folder>/ (where
// earlier versions recorded their one camera) stay searchable where they are,
// as the camera that their index's "video" line names (one without that line:
// the camera of the nearest earlier such segment, else of the first one, else
// camera 0); nothing stored is moved or rewritten.
//
// Gaps and clock steps. A break of max(1 s, 3 frame intervals) or more in a
// camera's recorded times is a gap: it ends the open segment, and once the
// first frame after it is in a segment it is appended (and synced) to
//   <folder>/<id>/gaps.log   text, "gap <from ms> <to ms> <reason>" a line;
//                            from: the end of the last frame recorded before
//                            it (its time + one frame interval), to: the time
//                            of the first frame recorded after it. A line
//                            without its newline is ignored.
// Its reason: "core not running" for the camera's first frame of a run after
// its last stored frame; else "camera lost" or "camera stalled" from the gap
// reason in that frame's details; else "queue full" when frames of the camera
// were dropped before it (logged at level 75 when an episode begins, "camera
// <id>: recorder queue full: frames are dropped", and when it ends, "camera <id>: recorder queue has room again: <n> frames dropped");
// else "clock step" when the frame is more than max(2 s, 3 frame intervals)
// ahead of the one before it (logged at level 50, "camera <id>: clock stepped
// ahead by <s> s"). A shorter break with none of these is not journaled. A
// camera's frames keep their own (wall clock) times, except that no frame is
// recorded at a time the camera's stored footage already covers (a segment of
// it, of any run, from its start to its last frame's end). A frame stamped
// before the camera's last recorded frame (its wall clock was set back) ends
// the open segment, is logged at level 50, "camera <id>: clock stepped back by
// <s> s; recording goes on at <ms> (<date> UTC)", and is journaled as a gap
// "clock step" of no length at the last frame's end; recording goes on at the
// frame's own time in a new segment. A frame whose time falls in stored
// footage is moved, with every later frame of the camera, just after that
// footage (logged at level 50, "camera <id>: <s> s of its recordings already
// cover these times; its frames are recorded after them"); that offset only
// grows while it lasts, more when the moved frames reach the next stored
// segment, and a step ahead first gives back as much of it as it can without
// going before the last recorded frame. It does not outlive the run: at the
// next start the same rule applies afresh. So segments of a camera never
// overlap, and names sort in the order of their times (not necessarily the
// order they were written in); a search by wall clock time finds the frames
// stamped then unless they had to be moved.
//
// Searching. The stored-provider bit in its video word and "OnSearch" make it
// answer search requests of one camera. A request's data is, little-endian,
// one of:
//   offset 0   u32  magic "VSRQ" (0x51525356)     24 bytes: the recorder's
//   offset 4   u32  most results wanted, 0 = no limit      default camera
//   offset 8   u64  from, milliseconds since 1970, inclusive
//   offset 16  u64  to, milliseconds since 1970, inclusive
// or
//   offset 0   u32  magic "VSRC" (0x43525356)     32 bytes: a given camera
//   offset 4   u32  most results wanted, 0 = no limit
//   offset 8   u64  from, as above
//   offset 16  u64  to, as above
//   offset 24  u32  camera id
//   offset 28  u32  reserved, 0 (a request with another value is refused)
// or, for the camera's timeline,
//   offset 0   u32  magic "VTLR" (0x524C5456)     32 bytes
//   offset 4   u32  reserved, 0
//   offset 8   u64  from, as above
//   offset 16  u64  to, as above
//   offset 24  u32  camera id
//   offset 28  u32  reserved, 0 (a request with another value in either
//                   reserved word is refused)
// The default camera of a "VSRQ" request is the camera whose frame was kept
// first this run; before any frame was kept, the lowest camera id with stored
// segments. For a recorder of one camera that is that camera, as it always was.
// Results are the camera's frames, from the key frame at or before `from` in
// its segment that holds `from` (one whose last frame is at or after `from`;
// when none holds it, as during a camera's outage: the first key frame after
// it) through the last frame whose time is at most `to`, each a StoredVideoEvt
// carrying the request's destination word:
//   data         the access unit in Annex B form, as read back from the
//                segment, less the access unit delimiter the muxer puts in
//                front of each access unit
//   time         the frame's media time; frameFlags 1 key frame, 2 other
//   details      <dvrcore/h264_frame.h>: width, height, frame rate and camera
//                id of the segment; pts90k counts from the search's first
//                result
// A timeline request's results are StoredVideoEvts whose details begin with
// the magic "TMLN" (0x4E4C4D54, the rest zero) and whose data are whole lines,
// at most 64 KiB a result, in time order, clipped to [from, to]:
//   span <from ms> <to ms>           recorded without a break: adjacent segments
//                                    (the open one included) less the
//                                    journal's gaps inside them; to is the end
//                                    of its last frame
//   gap <from ms> <to ms> <reason>   between spans, or between `from` and the
//                                    first, the last and `to`: the reason of the
//                                    journal line covering most of it (lines
//                                    that ended before the oldest segment
//                                    kept are ignored); without one, a gap
//                                    the start of this run falls in is
//                                    "core not running" up to that start
//                                    when the camera was recorded before it
//                                    ("unknown" when not) and "unknown"
//                                    after it (unless its frames came within
//                                    a gap's length of the start); any
//                                    other, "unknown". A gap after the
//                                    camera's last frame ends at min(to, now),
//                                    "queue full" while its frames are dropped
// After the last one an empty StoredVideoEvt (no data) marks the end, unless
// the search was cancelled. A request of another form gets the end marker
// alone, and so does a request for a camera with nothing stored. Before
// reading, a search waits until the writer has written every frame of the
// camera queued up to `to`, and until the camera's folder is read (a "VSRQ"
// request before any frame was kept: until all of it is). At most maxSearches
// searches read at once; the others wait in "OnSearch", and one cancelled
// while it waits ends without reading (without the end marker).
//
// Settings, read at "Open" from "tsrecorder.xml" in the working directory:
//   <tsrecorder folder="recordings" segmentSeconds="4" maxQueued="512" maxSearches="8"/>
//   folder          a path relative to the working directory without ".." (its
//                   last part made with mode 0700 when missing: its parent must
//                   exist), or an absolute one (a card's
//                   mount point) that must be a writable directory already; at
//                   most 1024 characters. A folder that cannot be used is
//                   logged at level 75 and nothing is recorded:
//                     recordings folder "<folder>" cannot be used (<why>): nothing is recorded
//   segmentSeconds  1..3600, media time per segment
//   maxQueued       frames of one camera waiting for the writer, 1..100000
//                   (each camera has this many places of its own); a frame
//                   beyond it is not kept (nor recorded) and counted as dropped
//   maxBytes        bytes the recordings' files may take on the disk (their
//                   allocated blocks, .ts and .idx), 1..2^63; absent: no limit
//   minFreeBytes    bytes to keep free on the folder's filesystem; absent: none
//   maxSearches     searches read at once, 1..1000; each holds a demuxer and
//                   its buffers, so 400 at once would cost hundreds of MB
// A value that is not a number in its range keeps its default, with a line
// at level 75 (the value cut at 32 characters), e.g.
//   tsrecorder.xml: maxBytes "12x" is not a number of bytes (1..2^63); no limit is used
// A file without a whole <tsrecorder> element (not closed, an attribute without
// its quoted value, not XML at all) keeps every default, folder included, with
//   tsrecorder.xml is damaged (<why>): the defaults are used
// A missing file is silent. Limits the folder's filesystem can never meet
// (minFreeBytes as large as it, or maxBytes beyond it less minFreeBytes) are
// logged once at "Open", "storage budget: maxBytes|minFreeBytes <n> can never
// be ...", saying what the recorder does instead; each pass still does what
// it can (with minFreeBytes beyond the disk: only the open segments stay).
//
// Storage budget. When maxBytes or minFreeBytes is reached (checked on the
// writer thread at the start and whenever a segment closes), the oldest
// closed segments of all cameras go, each with its index, until both hold
// again: never a camera's open segment, nor a segment a search has planned to
// read (pinned until it has read it; it goes in a later pass). The catalog
// counts every segment's bytes, so a pass costs what it deletes and never
// reads the folder. Each pass is one line at level 50:
//   storage budget: deleted <n> segment(s) (<bytes> bytes) in <ms> ms; oldest kept: <start ms> (<UTC>)
// A write that fails (a full disk, an I/O error, a read-only filesystem)
// cuts its segment back to its last whole frame and closes it; its frame and
// those that follow are given back unwritten while the episode lasts, each
// camera trying again at its next key frame (with a budget set, a full disk
// first deletes the oldest segments, at most once a second, to make room for
// each camera's next segment). One line when it begins (level 75), one when
// every camera it stopped has written a frame again (level 50):
//   recording stopped: writing in "<folder>" failed: <strerror>; retrying
//   recording resumed in "<folder>" after <s.s> s
// and each camera's gap goes to <folder>/<id>/gaps.log as it records again,
// reason "disk full" (ENOSPC, EDQUOT) or "write error" (any other). Segments
// begin at key frames, so a camera resumes at its first key frame written. An
// episode still going on at "Close" is logged (level 75), "recording stopped
// at close with writes failing since <s.s> s", and each camera's gap is
// journaled up to the end of its last frame taken.
//
// At "Close" the writer drains the queues, closes the open segments and then
// "tsrecorder.summary" is written in the working directory (beside, then
// renamed into place; when a write fails, as on a full disk, the .tmp goes,
// the previous summary stays, and a line at level 75 says
// "tsrecorder.summary not written (<step>: <reason>); the previous one is
// kept", step: creating, writing, syncing, closing or renaming):
//   frames recorded: N                 frames written into segments
//   frames dropped: N                  frames not recorded: their camera's
//                                      queue full, a camera beyond the 64th,
//                                      before a key frame, or not written
//   segments closed: N
//   searches answered: N
//   results posted: N
//   first search result key frame: yes|no|none
//                                      whether every search's first result
//                                      was a key frame; none: no results
//   (the lines above count every camera)
//   camera <id>: frames N segments N   one per camera recorded this run (of
//                                      the first 64 whose frames came), by
//                                      id: frames written into its segments,
//                                      its segments closed
//   segment: <id>/seg-<start>.ts frames N duration-ms N
//                                      one per segment written this run, as
//                                      they were closed, named in the folder;
//                                      the duration is from its first frame to
//                                      its last plus the mean frame interval
// Beyond 64 cameras, level 75, once a run:
//   camera <id> is not recorded: 64 cameras already are
// libavformat errors are logged at level 75, each kind once.
//
// Threads:
//   main thread     Load, Open, OnEvent (the core's dispatcher), Close, Unload
//   writer thread   ours: started in Open, drained, stopped and joined in Close;
//                   the only one that touches the open segments' muxers, and
//                   the one that deletes segments for the storage budget. One
//                   writer serves every camera: remuxing is little work next
//                   to a thread's stack and switches per camera on a small
//                   device, and the cameras' files share one disk anyway.
//                   While frames come more often than once per 20 ms (a few
//                   cameras), it writes them in rounds: a pause of 20 ms,
//                   then every frame queued meanwhile, each with its own
//                   write() and flush; a search waiting for it ends the pause.
//   catalog reader  ours: started in Open, reads the folder into the catalog,
//                   one camera's folder at a time; stopped and joined in Close
//   search threads  OnSearch, one per request, concurrent with everything
//                   else; each opens the segment files with a demuxer of its
//                   own. A result post may block there until the requester
//                   has let go of the previous result, which is fine there.
// The writer's queues are guarded by one mutex, the catalog of segments (what
// searches read) by another; neither is held during file I/O.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dvrcore/h264_frame.h>

#include "tsrecorder_gaps.h"
#include "tsrecorder_storage.h"
#include "tsrecorder_recovery.h"
#include "tsrecorder_settings.h"
#include "replace_file.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

using namespace tl::core;  // the SDK's records and typed views
using tsrecorder::appendGap;

namespace {

constexpr uint64_t kAddress = 0x000E0000;  // pluginId 0x0e
constexpr uint32_t kRequestMagic = 0x51525356;        // "VSRQ": the default camera
constexpr uint32_t kCameraRequestMagic = 0x43525356;  // "VSRC": a given camera
constexpr uint32_t kTimelineMagic = 0x524C5456;       // "VTLR": a camera's timeline
constexpr uint32_t kTimelineResultMagic = 0x4E4C4D54; // "TMLN": a result carrying timeline lines
constexpr size_t kMostTimelineBytes = 64 * 1024;      // of whole lines per result
constexpr int32_t kNoticeLevel = 50;
constexpr size_t kMostCameras = 64;
constexpr int32_t kErrorLevel = 75;
constexpr int32_t kRecoveredLevel = 50;  // a segment left open by a crash, recovered
constexpr int32_t kReadLevel = 25;       // the stored segments are read
constexpr AVRational kTimeBase{1, 90000};
constexpr AVRational kMillis{1, 1000};
constexpr int kIoBufferSize = 64 * 1024;
constexpr uint32_t kLargestFrame = 64u << 20;  // larger is no access unit of ours
constexpr size_t kLargestIndex = 16u << 20;  // a longer index file is damage: read no further
// While frames come, the writer wakes once per round and writes what each
// camera queued meanwhile: with 16 cameras, at most 50 wake-ups a second
// instead of 400. A frame waits at most this long for its write().
constexpr std::chrono::milliseconds kRound{20};

struct Frame {
  void* data;  // the core's block, kept until our decref
  uint32_t length;
  uint64_t millis;  // media time
  bool key;
  H264FrameInfo info;
  bool afterDrop;  // frames of its camera were dropped (queue full) just before it
};

// A key frame of a segment after its first, in 8 bytes: the catalog keeps
// every one. A segment's key frames come within its first hour and 1 TiB;
// one read from an index beyond that is damage.
struct KeyFrame {
  uint64_t after : 24;   // milliseconds after the segment's start
  uint64_t offset : 40;  // in the .ts, where its TS packets begin
};
constexpr uint64_t kMostKeyAfter = (uint64_t{1} << 24) - 1;
constexpr uint64_t kMostKeyOffset = (uint64_t{1} << 40) - 1;

// A segment as searches see it; the catalog keeps one for every segment
// stored, so it is small: 120 bytes with its place in the catalog, and 8 a
// key frame after the first. Its file is named by the catalog's folder, its
// camera and its start.
struct SegmentFacts {
  uint64_t start = 0;
  uint64_t lastMillis = 0;  // its last frame; of the open segment, the last one written in full
  uint16_t width = 0, height = 0;
  uint32_t millifps = 0, cameraId = 0;
  bool growing = false;     // the writer's open segment
  bool lastKnown = false;   // lastMillis is known
  bool described = false;   // its index has a "video" line
  bool flat = false;        // stored directly in the folder, as earlier versions did
  uint16_t pins = 0;        // searches reading it: it is not deleted meanwhile
  uint64_t bytes = 0;       // its .ts and .idx take on the disk; of the open segment, 0 until closed
  bool damaged = false;     // found unreadable by a search: searches pass it by
};
struct Segment : SegmentFacts {
  // Made in the catalog, it takes the catalog's pool for its key frames too.
  using allocator_type = std::pmr::polymorphic_allocator<>;
  std::pmr::vector<KeyFrame> keys;  // ascending, after the first frame: a key frame at the start, at offset 0
  Segment() = default;
  Segment(const Segment&) = default;
  Segment(Segment&&) = default;
  Segment& operator=(const Segment&) = default;
  Segment& operator=(Segment&&) = default;
  explicit Segment(const allocator_type& memory) : keys(memory) {}
  Segment(const Segment& other, const allocator_type& memory) : SegmentFacts(other), keys(other.keys, memory) {}
  Segment(Segment&& other, const allocator_type& memory) : SegmentFacts(other), keys(std::move(other.keys), memory) {}
};

struct Written {  // a segment of this run, for the summary: <camera>/seg-<start>.ts
  uint64_t start, durationMillis;
  uint32_t camera, frames;
};

PostEventFn post;  // from Load until Unload returns

// Settings: written in Open before the writer runs, then read-only.
std::string folder = "recordings";
uint64_t segmentMillis = 4000;
size_t maxQueued = 512;
tsrecorder_storage::Limits limits;
bool folderCreated = false;  // the folder did not exist and is made at "Open"
size_t maxSearches = 8;

// The open segment of a camera: the writer's alone.
struct OpenSegment {
  AVFormatContext* muxer = nullptr;
  AVIOContext* io = nullptr;
  int fd = -1, indexFd = -1;
  uint64_t bytes = 0;  // written to fd so far
  bool headerWritten = false;
  bool failed = false;  // a write failed: cut back to its last whole frame, no trailer
  uint64_t start = 0, firstMillis = 0, lastMillis = 0, frames = 0;
  int64_t lastPts = -1;
  uint16_t width = 0, height = 0;
  std::string name;
  Segment* entry = nullptr;  // its catalog entry, from its first frame; guarded by `catalogLock`
};

// A camera recorded this run. Made by the dispatcher at its first frame and
// kept until the next "Open", so the writer and searches may hold a pointer.
struct Camera {
  uint32_t id = 0;
  std::string folder;           // folder/<id>
  std::deque<Frame> queued;     // guarded by `lock`
  OpenSegment current;          // the writer's
  // The muxer's output buffer, the writer's: one for all the camera's
  // segments. A buffer made and freed per segment is not found again by the
  // next one's aligned allocation while the catalog entries made in between
  // hold its neighbours, so every segment left a hole in the heap behind.
  // While a segment is open, its muxer's output holds it.
  unsigned char* ioBuffer = nullptr;
  int ioBufferSize = 0;
  bool folderMade = false;      // the writer's
  uint64_t framesRecorded = 0;  // the writer's; read in Close after the join
  uint64_t segments = 0;        // likewise
  tsrecorder::CameraTimes times;  // the writer's: recorded times, breaks and their reasons
  bool timesLoaded = false;       // the writer's: the last stored frame is known (its folder was read)
  uint64_t firstThisRun = 0;      // the writer's: recorded time of its first frame recorded this run
  uint64_t takenMillis = 0;       // the writer's: recorded time of the frame being written, 0 before it has one
  bool dropping = false;          // guarded by `lock`: its queue is full, frames are dropped
  uint64_t droppedNow = 0;        // guarded by `lock`: dropped in this episode
  // The writer's: the end of its last frame written (time + one interval),
  // and the reason of the gap it is in since a write failed (null: none).
  uint64_t writtenUntil = 0, gapFrom = 0;
  const char* gapReason = nullptr;
  uint64_t failedUntil = 0;  // the writer's: the end of the last frame taken in that gap
  ~Camera() { av_free(ioBuffer); }
};

// The writer's queues, guarded by `lock`.
std::mutex lock;
std::condition_variable wake;     // the writer waits here for frames
std::condition_variable written;  // searches wait here for the writer to catch up
std::map<uint32_t, std::unique_ptr<Camera>> cameras;  // by id
std::vector<Camera*> turns;  // in the order they came: the writer serves them in turn
size_t pending = 0;          // frames queued over all cameras
bool stopping = false;
bool writerIdle = false;  // the writer waits for a first frame: the next one queued wakes it
size_t hurry = 0;         // searches waiting for the writer: it takes no pause between rounds
std::thread writer;
std::atomic<uint64_t> runStart{0};  // wall clock at "Open", ms: the recorder was not running before it
bool firstChosen = false;  // a frame was kept this run; firstCamera is its camera
uint32_t firstCamera = 0;
bool tooManyLogged = false;

// What searches read, guarded by `catalogLock`.
std::mutex catalogLock;
// The catalog's entries, and the summary's, come from this pool in chunks:
// kept one by one among the writer's short-lived muxer allocations, each
// would split a hole that the next muxer's aligned allocations cannot use.
std::pmr::unsynchronized_pool_resource catalogMemory;
std::map<uint32_t, std::pmr::map<uint64_t, Segment>> catalog;  // by camera id, then start
std::string catalogFolder;  // where the catalog's files are: the folder of the "Open" that read it
bool firstResultsAllKey = true;
uint64_t storedBytes = 0;  // of the catalog's segments but the open ones
// A segment closed, or the catalog was read whole: the writer checks the
// storage budget at its next frame.
std::atomic<bool> budgetDue{false};
// The folder is read by a thread of its own, started in "Open": flat segments
// first, then one camera's folder after the other. A search waits until its
// camera's folder is read (or all of them are).
std::thread catalogReader;
std::condition_variable catalogRead;  // with catalogLock: a camera's folder, or the whole, was read
std::set<uint32_t> camerasRead;       // cameras whose folder is read
bool catalogComplete = false;         // every folder is read (or the reading was stopped by Close)
bool catalogWhole = false;            // every folder was read to its end: the catalog files may be written
std::set<std::pair<uint32_t, uint64_t>> madeThisRun;  // segments the writer created: the reader passes them by

tsrecorder::SearchGate searchGate;  // at most maxSearches searches read at once

std::atomic<bool> closing{false};
std::atomic<uint64_t> framesRecorded{0}, framesDropped{0}, segmentsClosed{0}, searchesAnswered{0},
    resultsPosted{0}, searchesWithResults{0};
std::pmr::deque<Written> writtenSegments{&catalogMemory};  // the writer's, under catalogLock; read in Close

// ---- logging ---------------------------------------------------------------------

std::mutex loggedLock;
std::set<std::string> logged;  // "where/code" already logged

// Logs a libavformat (or system, as AVERROR(errno)) error once per place and code.
void logError(const char* where, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_make_error_string(text, sizeof text, code);
  try {
    std::lock_guard guard(loggedLock);
    if (logged.size() >= 256 || !logged.insert(std::string(where) + "/" + std::to_string(code)).second) return;
  } catch (...) {
    return;
  }
  dvr_post_logf(post, kAddress, kErrorLevel, "%s: %s", where, text);
}

// ---- settings --------------------------------------------------------------------

bool number(const std::string& text, uint64_t low, uint64_t high, uint64_t& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const uint64_t n = std::stoull(text);
  if (n < low || n > high) return false;
  value = n;
  return true;
}

// The settings; false when the folder named cannot be used (logged): then
// nothing is recorded.
bool readSettings() {
  folder = "recordings";
  segmentMillis = 4000;
  maxQueued = 512;
  limits = {};
  maxSearches = 8;
  // A value or a file that cannot be used is said, and the default is kept.
  std::map<std::string, std::string> values;
  if (FILE* in = std::fopen("tsrecorder.xml", "rb")) {
    std::string buffer(65536, '\0');  // settings fit in a few hundred bytes
    const size_t length = std::fread(buffer.data(), 1, buffer.size(), in);
    const bool whole = length < buffer.size() && std::ferror(in) == 0;
    std::fclose(in);
    std::string why;
    if (!whole)
      dvr_post_logf(post, kAddress, kErrorLevel, "tsrecorder.xml is damaged (%s): the defaults are used",
                    length == buffer.size() ? "larger than 64 KiB" : "not readable");
    else if (!tsrecorder_settings::parse(buffer.substr(0, length), values, why))
      dvr_post_logf(post, kAddress, kErrorLevel, "tsrecorder.xml is damaged (%s): the defaults are used", why.c_str());
  } else if (errno != ENOENT) {
    dvr_post_logf(post, kAddress, kErrorLevel, "tsrecorder.xml cannot be read (%s): the defaults are used",
                  std::strerror(errno));
  }
  const auto refused = [&](const char* name, const std::string& value, const char* what, const std::string& kept) {
    dvr_post_logf(post, kAddress, kErrorLevel, "tsrecorder.xml: %s \"%s\" is not %s; %s", name,
                  tsrecorder_settings::shown(value).c_str(), what, kept.c_str());
  };
  const auto count = [&](const char* name, uint64_t low, uint64_t high, const char* what, uint64_t& value) {
    const auto it = values.find(name);
    if (it == values.end()) return false;
    uint64_t n = 0;
    if (number(it->second, low, high, n)) {
      value = n;
      return true;
    }
    refused(name, it->second, what, std::to_string(value) + " is used");
    return false;
  };
  const auto bytes = [&](const char* name, const char* kept, uint64_t& value) {
    const auto it = values.find(name);
    if (it == values.end()) return;
    if (!tsrecorder_storage::parseBytes(it->second, value)) refused(name, it->second, "a number of bytes (1..2^63)", kept);
  };
  uint64_t seconds = segmentMillis / 1000, queued = maxQueued, searches = maxSearches;
  if (count("segmentSeconds", 1, 3600, "a number of seconds (1..3600)", seconds)) segmentMillis = seconds * 1000;
  if (count("maxQueued", 1, 100000, "a number of frames (1..100000)", queued)) maxQueued = queued;
  if (count("maxSearches", 1, 1000, "a number of searches (1..1000)", searches)) maxSearches = searches;
  bytes("maxBytes", "no limit is used", limits.maxBytes);
  bytes("minFreeBytes", "no free space is kept", limits.minFreeBytes);
  // A folder the operator named that cannot be used is said, and nothing is
  // recorded: never somewhere else than configured.
  if (const auto it = values.find("folder"); it != values.end()) folder = it->second;
  const std::string problem = tsrecorder_storage::folderProblem(folder, folderCreated);
  if (problem.empty()) return true;
  dvr_post_logf(post, kAddress, kErrorLevel, "recordings folder \"%.256s\" cannot be used (%s): nothing is recorded",
                folder.c_str(), problem.c_str());
  return false;
}

// ---- files -----------------------------------------------------------------------

bool writeLine(int fd, const std::string& line) {
  return media_files::writeAll(fd, line.data(), line.size());
}

std::string segmentName(uint64_t start) { return "seg-" + std::to_string(start) + ".ts"; }
std::string indexName(uint64_t start) { return "seg-" + std::to_string(start) + ".idx"; }

// The file of a catalog's segment, in the folder `dir`.
std::string segmentPath(const std::string& dir, uint32_t camera, const Segment& segment) {
  return (segment.flat ? dir : dir + "/" + std::to_string(camera)) + "/" + segmentName(segment.start);
}

// The start of "seg-<start>.ts" as segmentName spells it, or false for any other name.
bool parseSegmentName(const char* name, uint64_t& start) {
  const size_t length = std::strlen(name);
  if (length < 8 || length > 27 || std::strncmp(name, "seg-", 4) != 0 || std::strcmp(name + length - 3, ".ts") != 0)
    return false;
  const std::string digits(name + 4, length - 7);
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos ||
      (digits[0] == '0' && digits.size() > 1))
    return false;
  start = std::stoull(digits);
  return true;
}

// Reads "seg-<start>.idx" into `segment`; true when it has an "end" line.
bool readIndex(const std::string& path, Segment& segment) {
  std::string text;
  if (FILE* in = std::fopen(path.c_str(), "rb")) {
    char buffer[8192];
    size_t n;
    while (text.size() < kLargestIndex && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    std::fclose(in);
  }
  bool ended = false;
  size_t at = 0;
  for (size_t eol; !ended && (eol = text.find('\n', at)) != std::string::npos; at = eol + 1) {
    const std::string line = text.substr(at, eol - at);
    unsigned long long a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(line.c_str(), "video %llu %llu %llu %llu%c", &a, &b, &c, &d, &tail) == 4) {
      segment.width = static_cast<uint16_t>(a);
      segment.height = static_cast<uint16_t>(b);
      segment.millifps = static_cast<uint32_t>(c);
      segment.cameraId = static_cast<uint32_t>(d);
      segment.described = true;
    } else if (std::sscanf(line.c_str(), "end %llu %llu%c", &a, &b, &tail) == 2 && a >= segment.start) {
      segment.lastKnown = true;
      segment.lastMillis = a;
      ended = true;
    } else if (line[0] >= '0' && line[0] <= '9' && std::sscanf(line.c_str(), "%llu %llu%c", &a, &b, &tail) == 2) {
      // Key frames come in order; one that does not is damage and left out.
      // The first, at the start, is implied.
      const uint64_t after = a - segment.start;
      if (a > segment.start && after <= kMostKeyAfter && b <= kMostKeyOffset &&
          (segment.keys.empty() || (after > segment.keys.back().after && b > segment.keys.back().offset)))
        segment.keys.push_back({after, b});
    }
  }
  return ended;
}

AVFormatContext* openForReading(const std::string& path) {
  AVFormatContext* input = avformat_alloc_context();
  if (input == nullptr) return nullptr;
  // No parser: one PES packet comes back as one packet, as it was written.
  input->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
  const int result = avformat_open_input(&input, path.c_str(), av_find_input_format("mpegts"), nullptr);
  if (result < 0) {
    logError("opening a segment for reading", result);
    return nullptr;  // avformat_open_input freed it
  }
  return input;
}

int videoStream(const AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  return -1;
}

// Media time of a packet read back from a segment starting at `start`; false
// for a packet without a time.
bool packetMillis(const AVPacket* packet, const AVStream* stream, uint64_t start, uint64_t& millis) {
  const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (pts == AV_NOPTS_VALUE || pts < 0) return false;
  millis = start + static_cast<uint64_t>(av_rescale_q(pts, stream->time_base, kMillis));
  return true;
}

bool containsIdr(const uint8_t* b, size_t n);
void syncFolder(const std::string& dir);

// "<camera>/seg-<start>.ts", or "seg-<start>.ts" for a segment directly in the folder.
std::string segmentLabel(uint32_t camera, const Segment& segment) {
  return (segment.flat ? std::string() : std::to_string(camera) + "/") + segmentName(segment.start);
}

// Logs a damaged segment, once per file and run.
void logDamaged(const std::string& label, const char* what, const char* outcome) {
  try {
    std::lock_guard guard(loggedLock);
    if (!logged.insert("damaged/" + label).second) return;
  } catch (...) {
    return;
  }
  dvr_post_logf(post, kAddress, kErrorLevel, "segment %s is damaged: %s; %s", label.c_str(), what, outcome);
}

// Writes the index of a segment from the segment itself: its "video" line,
// a line per key frame and its "end" line; `segment` takes what it says.
// False when the segment holds no frame.
bool rebuildIndex(const std::string& dir, Segment& segment, uint32_t camera) {
  const std::string path = dir + "/" + segmentName(segment.start);
  AVFormatContext* input = openForReading(path);
  if (input == nullptr) return false;
  const int index = videoStream(input);
  AVPacket* packet = av_packet_alloc();
  uint64_t frames = 0, last = segment.start;
  std::string keys;
  segment.keys.clear();
  while (index >= 0 && packet != nullptr && av_read_frame(input, packet) >= 0) {
    uint64_t millis = 0;
    if (packet->stream_index == index && packet->size > 0 &&
        packetMillis(packet, input->streams[index], segment.start, millis)) {
      ++frames;
      last = std::max(last, millis);
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0 ||
                       containsIdr(packet->data, static_cast<size_t>(std::min(packet->size, 4096)));
      if (key && packet->pos >= 0) {
        const uint64_t after = millis - segment.start, offset = static_cast<uint64_t>(packet->pos);
        keys += std::to_string(millis) + " " + std::to_string(offset) + "\n";
        if (after > 0 && after <= kMostKeyAfter && offset <= kMostKeyOffset &&
            (segment.keys.empty() || (after > segment.keys.back().after && offset > segment.keys.back().offset)))
          segment.keys.push_back({after, offset});
      }
    }
    av_packet_unref(packet);
  }
  if (index >= 0 && !segment.described) {
    const AVCodecParameters* codec = input->streams[index]->codecpar;
    const AVRational rate = input->streams[index]->avg_frame_rate;
    segment.width = static_cast<uint16_t>(codec->width);
    segment.height = static_cast<uint16_t>(codec->height);
    segment.millifps = rate.den > 0 ? static_cast<uint32_t>(av_rescale(rate.num, 1000, rate.den)) : 0;
    segment.cameraId = camera;
  }
  av_packet_free(&packet);
  avformat_close_input(&input);
  if (frames == 0) return false;
  segment.lastMillis = last;
  segment.lastKnown = true;
  const std::string text = "video " + std::to_string(segment.width) + " " + std::to_string(segment.height) + " " +
                           std::to_string(segment.millifps) + " " + std::to_string(segment.cameraId) + "\n" + keys +
                           "end " + std::to_string(last) + " " + std::to_string(frames) + "\n";
  const std::string indexPath = dir + "/" + indexName(segment.start);
  if (media_files::replaceWhole(indexPath, text, 0600).empty()) syncFolder(dir);
  return true;
}

// A segment left open by a crash (its index has no "end" line): the segment
// file is the truth. A tail that is a partial TS packet or a partial frame is
// cut back to the last whole frame, and the index is written anew from the
// segment. False when the segment is not to be searched: not MPEG-TS (left
// as it is, logged), or without a whole frame (removed, as the writer removes
// a segment that got none).
bool recoverSegment(const std::string& dir, Segment& segment, uint32_t camera, uint64_t size) {
  const std::string path = dir + "/" + segmentName(segment.start);
  const std::string label = segmentLabel(camera, segment);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t first = 0;
  if (pread(fd, &first, 1, 0) != 1 || first != 0x47) {
    close(fd);
    logDamaged(label, "not MPEG-TS", "skipped");
    return false;
  }
  const tsrecorder::Tail tail = tsrecorder::wholeFramesEnd(fd, size, 0);
  uint64_t cut = 0;
  if (tail.damaged) {
    // Not a crash's doing: left as it is, searched as far as it reads.
    logDamaged(label, "a TS packet without its sync byte", "searched as far as it reads");
  } else if (tail.keep < size) {
    cut = size - tail.keep;
    if (ftruncate(fd, static_cast<off_t>(tail.keep)) != 0 || fsync(fd) != 0)
      logError("cutting a segment back to its last whole frame", AVERROR(errno));
  }
  close(fd);
  const bool described = segment.described;
  if (!rebuildIndex(dir, segment, camera)) {
    if (!tail.damaged) {
      unlink(path.c_str());
      unlink((dir + "/" + indexName(segment.start)).c_str());
    }
    return false;
  }
  dvr_post_logf(post, kAddress, kRecoveredLevel, "segment %s was left open: %llu bytes of an unfinished frame cut, index %s",
                label.c_str(), static_cast<unsigned long long>(cut), described ? "rebuilt" : "made");
  return true;
}

constexpr const char* kCatalogFile = "catalog";
constexpr const char* kCatalogHeader = "tsrecorder catalog 1\n";

struct CatalogEntry {
  Segment segment;
  uint64_t size = 0;  // of its segment file
};

// The catalog file of a camera's folder, written at "Close": its closed
// segments as the catalog had them, each with its file's size, so that the
// next start reads one file instead of an index per segment. The segment
// files stay the truth: an entry stands for a segment's index only while a
// segment file of that name and size is there, and a catalog file that is
// torn or damaged (no header, a line that does not read, no "end" line that
// counts the entries) is ignored whole.
std::map<uint64_t, CatalogEntry> readCatalogFile(const std::string& dir, uint32_t camera) {
  std::map<uint64_t, CatalogEntry> entries;
  std::string text;
  if (FILE* in = std::fopen((dir + "/" + kCatalogFile).c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    std::fclose(in);
  }
  if (text.compare(0, std::strlen(kCatalogHeader), kCatalogHeader) != 0) return {};
  const char* p = text.c_str() + std::strlen(kCatalogHeader);
  const char* const end = text.c_str() + text.size();  // *end is the string's NUL
  const auto number = [&](uint64_t& value) {
    if (p >= end || *p < '0' || *p > '9') return false;
    char* next = nullptr;
    value = std::strtoull(p, &next, 10);
    p = next;
    return true;
  };
  const auto space = [&](char c) { return p < end && *p++ == c; };
  while (p < end) {
    if (std::strncmp(p, "end ", 4) == 0) {
      p += 4;
      uint64_t count = 0;
      if (number(count) && count == entries.size() && space('\n') && p == end) return entries;
      return {};
    }
    CatalogEntry entry;
    Segment& segment = entry.segment;
    uint64_t width = 0, height = 0, millifps = 0, keys = 0;
    if (!(number(segment.start) && space(' ') && number(entry.size) && space(' ') && number(segment.lastMillis) &&
          space(' ') && number(width) && space(' ') && number(height) && space(' ') && number(millifps) &&
          space(' ') && number(keys) && segment.lastMillis >= segment.start && width <= UINT16_MAX &&
          height <= UINT16_MAX && millifps <= UINT32_MAX))
      return {};
    for (uint64_t i = 0; i < keys; ++i) {
      uint64_t after = 0, offset = 0;
      if (!(space(' ') && number(after) && space(':') && number(offset)) || after > kMostKeyAfter ||
          offset >= entry.size)
        return {};
      segment.keys.push_back({after, offset});
    }
    if (!space('\n')) return {};
    segment.width = static_cast<uint16_t>(width);
    segment.height = static_cast<uint16_t>(height);
    segment.millifps = static_cast<uint32_t>(millifps);
    segment.cameraId = camera;
    segment.described = segment.lastKnown = true;
    entries.emplace(segment.start, std::move(entry));
  }
  return {};  // no "end" line: torn
}

// The segments stored in `dir` (directly in the folder: `flat`), their indexes
// read; those of `camera` (for flat ones, the camera their index names, else
// `camera`). Segments left open by a crash are recovered; damaged ones are
// logged and skipped.
std::vector<Segment> scanSegments(const std::string& dir, bool flat, uint32_t camera) {
  std::vector<std::pair<Segment, uint64_t>> found;  // with its size
  std::map<uint64_t, CatalogEntry> listed;
  if (!flat) listed = readCatalogFile(dir, camera);
  std::vector<Segment> kept;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return {};
  while (const dirent* entry = readdir(listing)) {
    Segment segment;
    if (!parseSegmentName(entry->d_name, segment.start)) continue;
    segment.flat = flat;
    struct stat status {};
    if (stat((dir + "/" + entry->d_name).c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0)
      continue;
    segment.bytes = tsrecorder_storage::allocatedBytes(status);
    // Closed and of this size when the catalog file was written: its entry
    // stands for its index (a few lines: counted as one block rather than
    // read with a second stat per segment).
    if (const auto it = listed.find(segment.start);
        it != listed.end() && it->second.size == static_cast<uint64_t>(status.st_size)) {
      it->second.segment.bytes = segment.bytes + 4096;
      kept.push_back(std::move(it->second.segment));
      continue;
    }
    struct stat index {};
    if (stat((dir + "/" + indexName(segment.start)).c_str(), &index) == 0)
      segment.bytes += tsrecorder_storage::allocatedBytes(index);
    found.emplace_back(std::move(segment), static_cast<uint64_t>(status.st_size));
  }
  closedir(listing);
  for (auto& [segment, size] : found) {
    if (closing) break;
    if (!flat) {  // the writer's own segment of this run is not to be recovered under its feet
      std::lock_guard guard(catalogLock);
      if (madeThisRun.count({camera, segment.start}) != 0) continue;
    }
    const bool ended = readIndex(dir + "/" + indexName(segment.start), segment);
    const uint32_t id = flat && segment.described ? segment.cameraId : camera;
    if (!ended) {
      if (!recoverSegment(dir, segment, id, size)) continue;
    } else if (!segment.keys.empty() && segment.keys.back().offset >= size) {
      // A key frame the file does not reach: seeking there would find nothing.
      while (!segment.keys.empty() && segment.keys.back().offset >= size) segment.keys.pop_back();
      logDamaged(segmentLabel(id, segment), "its index names a key frame beyond the end of the file",
                 "searched from its key frames within the file");
    }
    kept.push_back(std::move(segment));
  }
  std::sort(kept.begin(), kept.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  return kept;
}

// The camera id a camera folder's name spells: decimal, without leading zeros.
bool parseCameraFolder(const char* name, uint32_t& id) {
  const size_t length = std::strlen(name);
  if (length == 0 || length > 10 || (name[0] == '0' && length > 1)) return false;
  for (size_t i = 0; i < length; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  const uint64_t n = std::stoull(name);
  if (n > UINT32_MAX) return false;
  id = static_cast<uint32_t>(n);
  return true;
}

// Adds a folder's segments to the catalog, with `camera` as their camera
// (nullptr: the camera their index names, as flat segments are), and marks
// `camera` read.
void addToCatalog(const uint32_t* camera, std::vector<Segment>&& segments) {
  std::lock_guard guard(catalogLock);
  for (Segment& segment : segments) {
    if (camera != nullptr) segment.cameraId = *camera;  // what its results carry
    // The writer's segments of this run are its own; otherwise a segment in a
    // camera's folder comes before a flat one of the same camera and start.
    if (madeThisRun.count({segment.cameraId, segment.start}) != 0) continue;
    auto& stored = catalog.try_emplace(segment.cameraId, &catalogMemory).first->second;
    const uint64_t bytes = segment.bytes;
    if (const auto it = stored.find(segment.start); it != stored.end()) {
      if (camera == nullptr) continue;
      storedBytes -= std::min(storedBytes, it->second.bytes);
      it->second = std::move(segment);
    } else {
      stored.emplace(segment.start, std::move(segment));
    }
    storedBytes += bytes;
  }
  if (camera != nullptr) camerasRead.insert(*camera);
  catalogRead.notify_all();
}

void keepLimits(uint64_t room);

// The catalog reader: finds the segments earlier runs left, directly in the
// folder as earlier versions stored their one camera, then in the cameras'
// folders, one after the other; logs once it is done.
void scanFolder() {
  const auto began = std::chrono::steady_clock::now();
  std::vector<uint32_t> ids;
  if (DIR* listing = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      uint32_t id = 0;
      struct stat status {};
      if (parseCameraFolder(entry->d_name, id) && stat((folder + "/" + entry->d_name).c_str(), &status) == 0 &&
          S_ISDIR(status.st_mode))
        ids.push_back(id);
    }
    closedir(listing);
  }
  std::sort(ids.begin(), ids.end());
  // A flat segment without a "video" line is the camera of the nearest earlier
  // one with it, else of the first one, else camera 0.
  std::vector<Segment> flat = scanSegments(folder, true, 0);
  uint32_t camera = 0;
  for (const Segment& segment : flat)
    if (segment.described) {
      camera = segment.cameraId;
      break;
    }
  for (Segment& segment : flat) {
    if (segment.described) camera = segment.cameraId;
    segment.cameraId = camera;
  }
  size_t count = flat.size();
  addToCatalog(nullptr, std::move(flat));
  for (const uint32_t id : ids) {
    if (closing) break;
    std::vector<Segment> segments = scanSegments(folder + "/" + std::to_string(id), false, id);
    count += segments.size();
    addToCatalog(&id, std::move(segments));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  {
    std::lock_guard guard(catalogLock);
    catalogWhole = !closing;
    catalogComplete = true;
    catalogRead.notify_all();
  }
  // What earlier runs left may exceed the limits already: a pass now, on
  // this thread, as the writer may have no frame to take for a while.
  if (!closing) {
    try {
      keepLimits(0);
    } catch (...) {
    }
  }
  if (!closing)
    dvr_post_logf(post, kAddress, kReadLevel, "recordings read: %zu segments in %lld ms", count,
                  static_cast<long long>(took.count()));
}

// ---- the writer --------------------------------------------------------------------

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using IoBytes = const uint8_t*;
#else
using IoBytes = uint8_t*;
#endif

// The writer's: the errno of the last file operation of a frame that failed
// (0: it failed for another reason, or did not).
int ioError = 0;
uint64_t largestSegment = 0;  // of those closed this run, bytes

// libavformat's output: straight into the segment's file, counting its bytes
// so the index knows where each key frame begins.
int writeToSegment(void* opaque, IoBytes bytes, int length) {
  auto* segment = static_cast<OpenSegment*>(opaque);
  if (!media_files::writeAll(segment->fd, bytes, static_cast<size_t>(length))) {
    ioError = errno != 0 ? errno : EIO;
    return AVERROR(ioError);
  }
  segment->bytes += static_cast<uint64_t>(length);
  return length;
}

void releaseSegment(Camera& camera) {
  OpenSegment& segment = camera.current;
  if (segment.muxer != nullptr) avformat_free_context(segment.muxer);
  if (segment.io != nullptr) {
    // The buffer it ends with (libavformat may have replaced ours) is kept for the next segment.
    camera.ioBuffer = segment.io->buffer;
    camera.ioBufferSize = segment.io->buffer_size;
    segment.io->buffer = nullptr;
    avio_context_free(&segment.io);
  }
  if (segment.fd >= 0) close(segment.fd);
  if (segment.indexFd >= 0) close(segment.indexFd);
  segment = OpenSegment{};
}

void syncFolder(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Writes the trailer and syncs the file; only then is the segment closed and
// its "end" line written. A segment that got no frame is removed.
void closeSegment(Camera& camera) {
  OpenSegment& s = camera.current;
  if (s.fd < 0) return;
  if (s.frames == 0) {
    const std::string path = camera.folder + "/" + s.name;
    releaseSegment(camera);
    unlink(path.c_str());
    unlink((path.substr(0, path.size() - 3) + ".idx").c_str());
    return;
  }
  // A segment whose write failed was cut back to its last whole frame; its
  // muxer's output is broken and writes nothing more, so it gets no trailer
  // (an MPEG-TS needs none).
  int result = s.headerWritten && !s.failed ? av_write_trailer(s.muxer) : 0;
  if (result < 0) logError("writing a segment's trailer", result);
  if (!s.failed) {
    avio_flush(s.io);
    if (s.io->error < 0) logError("writing a segment", s.io->error);
  }
  if (fsync(s.fd) != 0 && !s.failed) logError("syncing a segment", AVERROR(errno));
  writeLine(s.indexFd, "end " + std::to_string(s.lastMillis) + " " + std::to_string(s.frames) + "\n");
  fsync(s.indexFd);
  uint64_t bytes = 0;
  struct stat status {};
  if (fstat(s.fd, &status) == 0) bytes += tsrecorder_storage::allocatedBytes(status);
  if (s.indexFd >= 0 && fstat(s.indexFd, &status) == 0) bytes += tsrecorder_storage::allocatedBytes(status);
  largestSegment = std::max(largestSegment, bytes);
  budgetDue = true;
  const uint64_t span = s.lastMillis - s.firstMillis;
  const uint64_t interval = s.frames > 1 ? (span + (s.frames - 1) / 2) / (s.frames - 1) : 0;
  ++camera.segments;
  {
    std::lock_guard guard(catalogLock);
    writtenSegments.push_back({s.start, span + interval, camera.id, static_cast<uint32_t>(s.frames)});
    auto& segments = catalog.try_emplace(camera.id, &catalogMemory).first->second;
    auto it = segments.find(s.start);
    if (it != segments.end()) {
      it->second.growing = false;
      it->second.lastKnown = true;
      it->second.lastMillis = s.lastMillis;
      it->second.bytes = bytes;
      storedBytes += bytes;
    }
  }
  releaseSegment(camera);
  syncFolder(camera.folder);
  ++segmentsClosed;
}

// Makes the camera's folder, once; true when it is there.
bool makeCameraFolder(Camera& camera) {
  if (camera.folderMade) return true;
  struct stat status {};
  if (mkdir(camera.folder.c_str(), 0700) != 0 &&
      (stat(camera.folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))) {
    ioError = errno == 0 || errno == EEXIST ? ENOTDIR : errno;  // the writer logs it
    return false;
  }
  syncFolder(folder);
  camera.folderMade = true;
  return true;
}

// Opens a new segment of the camera named by `frame`'s time (or the next free
// millisecond: also free of the camera's segments stored directly in the folder).
bool openSegment(Camera& camera, const Frame& frame) {
  OpenSegment& s = camera.current;
  if (!makeCameraFolder(camera)) return false;
  uint64_t start = frame.millis;
  for (int tries = 0; tries < 1000; ++tries, ++start) {
    // Created and marked as this run's under one lock: the catalog reader,
    // should it list the file, passes it by.
    std::lock_guard guard(catalogLock);
    const auto it = catalog.find(camera.id);
    if (it != catalog.end() && it->second.count(start) != 0) continue;
    s.fd = open((camera.folder + "/" + segmentName(start)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (s.fd >= 0) madeThisRun.emplace(camera.id, start);
    if (s.fd >= 0 || errno != EEXIST) break;
  }
  if (s.fd < 0) {
    ioError = errno;  // the writer logs it
    return false;
  }
  s.start = start;
  s.name = segmentName(start);
  s.indexFd = open((camera.folder + "/" + indexName(start)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (s.indexFd < 0) logError("creating a segment's index", AVERROR(errno));
  int result = avformat_alloc_output_context2(&s.muxer, nullptr, "mpegts", nullptr);
  if (result < 0 || s.muxer == nullptr) {
    logError("making a muxer", result < 0 ? result : AVERROR(ENOMEM));
    return false;
  }
  if (camera.ioBuffer == nullptr) {
    camera.ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    camera.ioBufferSize = camera.ioBuffer != nullptr ? kIoBufferSize : 0;
  }
  s.io = camera.ioBuffer != nullptr
             ? avio_alloc_context(camera.ioBuffer, camera.ioBufferSize, 1, &s, nullptr, writeToSegment, nullptr)
             : nullptr;
  if (s.io == nullptr) {
    logError("making a muxer", AVERROR(ENOMEM));
    return false;
  }
  s.muxer->pb = s.io;
  s.muxer->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
  AVStream* stream = avformat_new_stream(s.muxer, nullptr);
  if (stream == nullptr) {
    logError("making a muxer", AVERROR(ENOMEM));
    return false;
  }
  stream->time_base = kTimeBase;
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_H264;
  stream->codecpar->width = frame.info.width;
  stream->codecpar->height = frame.info.height;
  if (frame.info.millifps != 0) stream->avg_frame_rate = AVRational{static_cast<int>(frame.info.millifps), 1000};
  result = avformat_write_header(s.muxer, nullptr);
  if (result < 0) {
    if (ioError == 0) logError("writing a segment's header", result);
    return false;
  }
  s.headerWritten = true;
  avio_flush(s.io);
  s.firstMillis = std::max(frame.millis, start);  // the first frame's time as read back
  s.width = frame.info.width;
  s.height = frame.info.height;
  if (s.indexFd >= 0)
    writeLine(s.indexFd, "video " + std::to_string(frame.info.width) + " " + std::to_string(frame.info.height) + " " +
                             std::to_string(frame.info.millifps) + " " + std::to_string(frame.info.cameraId) + "\n");
  return true;
}

bool startsWithStartCode(const Frame& frame) {
  const auto* b = static_cast<const uint8_t*>(frame.data);
  return frame.length >= 5 && frame.length <= kLargestFrame && b[0] == 0 && b[1] == 0 && (b[2] == 1 || (b[2] == 0 && b[3] == 1));
}

// Writes one frame of the camera; true when it is in a segment.
bool writeFrame(Camera& camera, const Frame& frame, AVPacket* packet) {
  OpenSegment& s = camera.current;
  if (!startsWithStartCode(frame)) {
    logError("a frame that is not an Annex B access unit", AVERROR_INVALIDDATA);
    return false;
  }
  // A camera clock running a little fast or slow spaces frames a little
  // closer or wider in media time: a key frame within half a frame of the
  // segment's length still ends it.
  const uint64_t halfFrame = frame.info.millifps > 0 ? 500000u / frame.info.millifps : 20;
  if (s.fd >= 0 && frame.key &&
      (frame.millis + halfFrame >= s.firstMillis + segmentMillis || frame.millis < s.lastMillis ||
       frame.info.width != s.width || frame.info.height != s.height))
    closeSegment(camera);
  // Key frames that stop coming do not stretch a segment without bound (nor
  // its 33-bit timestamps): it ends, and the next key frame starts anew.
  if (s.fd >= 0 && !frame.key && frame.millis > s.start + 2 * segmentMillis + 60000) closeSegment(camera);
  if (s.fd < 0) {
    if (!frame.key) return false;  // a segment starts at a key frame
    if (!openSegment(camera, frame)) {
      closeSegment(camera);
      return false;
    }
  }
  // Timestamps never go back in a segment: the muxer refuses that.
  int64_t pts = frame.millis > s.start ? static_cast<int64_t>(frame.millis - s.start) * 90 : 0;
  if (pts <= s.lastPts) pts = s.lastPts + 1;
  const uint64_t offset = s.bytes;  // everything before is flushed
  packet->data = static_cast<uint8_t*>(frame.data);  // read only by the muxer
  packet->size = static_cast<int>(frame.length);
  packet->pts = packet->dts = pts;
  packet->duration = 0;
  packet->stream_index = 0;
  packet->flags = frame.key ? AV_PKT_FLAG_KEY : 0;
  av_packet_rescale_ts(packet, kTimeBase, s.muxer->streams[0]->time_base);
  int result = av_write_frame(s.muxer, packet);
  if (result >= 0) {
    avio_flush(s.io);
    result = s.io->error;
  }
  packet->data = nullptr;
  packet->size = 0;
  if (result < 0) {
    // What the file holds up to this frame stays readable: the frame's part
    // that reached the file is cut off, and the next key frame starts anew.
    if (ioError == 0) logError("writing a frame", result);
    s.failed = true;
    if (ftruncate(s.fd, static_cast<off_t>(offset)) == 0) s.bytes = offset;
    closeSegment(camera);
    return false;
  }
  const uint64_t millis = s.start + static_cast<uint64_t>(pts / 90);  // what a search reads back
  s.lastPts = pts;
  s.lastMillis = millis;
  ++s.frames;
  if (frame.key && s.indexFd >= 0)
    writeLine(s.indexFd, std::to_string(millis) + " " + std::to_string(offset) + "\n");
  ++camera.framesRecorded;
  std::lock_guard guard(catalogLock);
  if (s.frames == 1) {
    auto& segments = catalog.try_emplace(camera.id, &catalogMemory).first->second;
    Segment segment;
    segment.start = s.start;
    segment.width = frame.info.width;
    segment.height = frame.info.height;
    segment.millifps = frame.info.millifps;
    segment.cameraId = frame.info.cameraId;
    segment.described = true;
    segment.growing = true;
    s.entry = &(segments[s.start] = std::move(segment));
  }
  Segment& segment = *s.entry;  // a map's entries stay where they are
  if (frame.key && s.frames > 1 && millis - s.start <= kMostKeyAfter && offset <= kMostKeyOffset)
    segment.keys.push_back({millis - s.start, offset});
  segment.lastMillis = millis;
  return true;
}

uint64_t wallMillis() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The time of the camera's last stored frame, as the catalog has it; 0 when
// nothing is stored. Segments never overlap, so the latest segment holds it.
std::optional<uint64_t> lastStored(uint32_t cameraId) {
  std::lock_guard guard(catalogLock);
  if (!catalogComplete && camerasRead.count(cameraId) == 0) return std::nullopt;
  const auto found = catalog.find(cameraId);
  if (found == catalog.end()) return 0;
  for (auto it = found->second.rbegin(); it != found->second.rend(); ++it)
    if (madeThisRun.count({cameraId, it->first}) == 0) return std::max(it->second.start, it->second.lastMillis);
  return 0;
}

std::string utcText(uint64_t millis);

// The camera's stored footage around `t` (this run's included), from the
// catalog: each segment from its start to its last frame's end, segments
// touching or overlapping the next one joined. While the camera's folder is
// not read yet, t is taken as free and looked up again at the next frame.
tsrecorder::Stretch storedAround(uint32_t cameraId, uint64_t t) {
  std::lock_guard guard(catalogLock);
  if (!catalogComplete && camerasRead.count(cameraId) == 0) return {t, 0};
  tsrecorder::Stretch out{t, UINT64_MAX};
  const auto found = catalog.find(cameraId);
  if (found == catalog.end()) return out;
  const auto end = [](const Segment& s) {
    return std::max(s.start, s.lastMillis) + std::max<uint64_t>(1, tsrecorder::frameInterval(s.millifps));
  };
  auto it = found->second.upper_bound(t);
  if (it != found->second.begin() && !std::prev(it)->second.damaged) out.end = std::max(t, end(std::prev(it)->second));
  for (; it != found->second.end() && out.end > t && it->first <= out.end; ++it)
    if (!it->second.damaged) out.end = std::max(out.end, end(it->second));
  if (it != found->second.end()) out.next = it->first;
  return out;
}

// Writes one frame at its recorded time: a gap before it ends the open
// segment, a clock step is logged, and a gap with a known reason is journaled
// once the frame after it is in a segment.
bool recordFrame(Camera& camera, Frame frame, AVPacket* packet) {
  // The catalog is read on a thread of its own: until the camera's folder is
  // read, frames are recorded at once and the gap since the last run is
  // journaled when its end is known.
  if (!camera.timesLoaded) {
    if (const std::optional<uint64_t> last = lastStored(camera.id)) {
      camera.timesLoaded = true;
      if (*last != 0 && camera.firstThisRun == 0) {
        camera.times.stored(*last);
      } else if (*last != 0 && *last < camera.firstThisRun) {
        const uint64_t from = *last + tsrecorder::frameInterval(frame.info.millifps);
        if (from < camera.firstThisRun && !appendGap(camera.folder, from, camera.firstThisRun, "core not running"))
          logError("writing the gap journal", AVERROR(errno != 0 ? errno : EIO));
      }
    }
  }
  const auto taken = camera.times.take(frame.millis, frame.info.millifps, frame.info.gapReason, frame.afterDrop,
                                       [&](uint64_t t) { return storedAround(camera.id, t); });
  camera.takenMillis = taken.millis;
  if (taken.stepBack != 0)
    dvr_post_logf(post, kAddress, kNoticeLevel,
                  "camera %u: clock stepped back by %.3f s; recording goes on at %llu (%s UTC)", camera.id,
                  static_cast<double>(taken.stepBack) / 1000, static_cast<unsigned long long>(taken.millis),
                  utcText(taken.millis).c_str());
  if (taken.covered != 0)
    dvr_post_logf(post, kAddress, kNoticeLevel,
                  "camera %u: %.3f s of its recordings already cover these times; its frames are recorded after them",
                  camera.id, static_cast<double>(taken.covered) / 1000);
  if (taken.stepAhead != 0)
    dvr_post_logf(post, kAddress, kNoticeLevel, "camera %u: clock stepped ahead by %.3f s", camera.id,
                  static_cast<double>(taken.stepAhead) / 1000);
  if (taken.cut) closeSegment(camera);
  frame.millis = taken.millis;
  if (!writeFrame(camera, frame, packet)) return false;
  if (camera.firstThisRun == 0) camera.firstThisRun = frame.millis;
  tsrecorder::GapLine gap;
  if (camera.times.recorded(camera.current.lastMillis, gap) &&
      !appendGap(camera.folder, gap.from, gap.to, gap.reason.c_str()))
    logError("writing the gap journal", AVERROR(errno != 0 ? errno : EIO));
  return true;
}

// ---- the storage budget and failed writes ------------------------------------------

// The writer's: writes fail since `failingSince` (an episode, logged once),
// until every camera whose write failed has written a frame again, so that a
// camera still writing meanwhile does not end it.
bool writesFailing = false;
size_t camerasFailing = 0;  // cameras in a gap for a failed write
std::chrono::steady_clock::time_point failingSince, roomMadeAt;

// Bytes in the cameras' open segments, which the catalog does not count yet.
uint64_t openBytes() {
  std::lock_guard guard(lock);
  uint64_t bytes = 0;
  for (const Camera* camera : turns) bytes += camera->current.bytes;
  return bytes;
}

std::string utcText(uint64_t millis) {
  const time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm parts {};
  char text[32] = "?";
  if (gmtime_r(&seconds, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Writer thread. Deletes the oldest closed segments across cameras (with
// their indexes) until the recordings fit `maxBytes` and the filesystem keeps
// `minFreeBytes`, and, after a write failed for want of space, until `room`
// more bytes are free. Decides from the catalog alone; a segment a search is
// reading stays, and goes in a later pass once the search let go of it.
void keepLimits(uint64_t room) {
  if (!limits.any()) return;
  {
    // Which segments are the oldest is known once every folder was read.
    std::lock_guard guard(catalogLock);
    if (!catalogComplete) return;
  }
  const auto began = std::chrono::steady_clock::now();
  uint64_t need = room;
  if (limits.maxBytes != 0) {
    uint64_t used = openBytes();
    {
      std::lock_guard guard(catalogLock);
      used += storedBytes;
    }
    if (used > limits.maxBytes) need = std::max(need, used - limits.maxBytes);
  }
  if (limits.minFreeBytes != 0) {
    const uint64_t free = tsrecorder_storage::freeBytes(folder);
    if (free < limits.minFreeBytes) need = std::max(need, limits.minFreeBytes - free);
  }
  if (need == 0) return;
  std::vector<std::string> doomed;
  uint64_t freed = 0, oldest = UINT64_MAX;
  {
    std::lock_guard guard(catalogLock);
    const auto chosen = tsrecorder_storage::oldestFirst(
        catalog, need, [](const Segment& s) { return s.growing || s.pins != 0; }, freed);
    for (const auto& [camera, start] : chosen) {
      auto& segments = catalog[camera];
      const auto it = segments.find(start);
      doomed.push_back(segmentPath(catalogFolder, camera, it->second));
      storedBytes -= std::min(storedBytes, it->second.bytes);
      segments.erase(it);
    }
    for (const auto& [camera, segments] : catalog)
      if (!segments.empty()) oldest = std::min(oldest, segments.begin()->first);
  }
  if (doomed.empty()) return;
  // Searches no longer find them: the files go, the segment first, so that a
  // crash in between leaves an index without its segment, which is ignored.
  for (const std::string& path : doomed) {
    unlink(path.c_str());
    unlink((path.substr(0, path.size() - 3) + ".idx").c_str());
  }
  const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  const std::string kept = oldest == UINT64_MAX ? "none" : std::to_string(oldest) + " (" + utcText(oldest) + " UTC)";
  dvr_post_logf(post, kAddress, kNoticeLevel,
                "storage budget: deleted %zu segment%s (%llu bytes) in %.1f ms; oldest kept: %s", doomed.size(),
                doomed.size() == 1 ? "" : "s", static_cast<unsigned long long>(freed), millis, kept.c_str());
}

// Writer thread, after each frame: a write that failed starts an episode
// (logged once, with its reason) and a gap of the camera; the camera's next
// frame written ends its gap (it goes to the camera's journal), and the last
// camera's the episode.
void noteWrite(Camera& camera, const Frame& frame, bool ok, int error) {
  if (ok) {
    if (camera.gapReason != nullptr) {
      appendGap(camera.folder, camera.gapFrom, frame.millis, camera.gapReason);
      camera.gapReason = nullptr;
      --camerasFailing;
    }
    if (writesFailing && camerasFailing == 0) {
      writesFailing = false;
      const auto lasted = std::chrono::steady_clock::now() - failingSince;
      dvr_post_logf(post, kAddress, kNoticeLevel, "recording resumed in \"%.256s\" after %.1f s", folder.c_str(),
                    std::chrono::duration<double>(lasted).count());
    }
    camera.writtenUntil = frame.millis + tsrecorder::frameInterval(frame.info.millifps);
    return;
  }
  const uint64_t frameEnd = frame.millis + tsrecorder::frameInterval(frame.info.millifps);
  if (camera.gapReason != nullptr) camera.failedUntil = frameEnd;
  if (error == 0) return;  // not written for another reason: no episode
  if (!writesFailing) {
    writesFailing = true;
    failingSince = std::chrono::steady_clock::now();
    dvr_post_logf(post, kAddress, kErrorLevel, "recording stopped: writing in \"%.256s\" failed: %s; retrying",
                  folder.c_str(), std::strerror(error));
  }
  if (camera.gapReason == nullptr) {
    camera.gapReason = tsrecorder_storage::gapReason(error);
    camera.gapFrom = camera.writtenUntil != 0 ? camera.writtenUntil : frame.millis;
    ++camerasFailing;
  }
  camera.failedUntil = frameEnd;
  // Out of space with a budget set: the oldest go (at most once a second),
  // so that every camera's next segment fits.
  const auto now = std::chrono::steady_clock::now();
  if ((error == ENOSPC || error == EDQUOT) && limits.any() && now - roomMadeAt >= std::chrono::seconds(1)) {
    roomMadeAt = now;
    size_t recording;
    {
      std::lock_guard guard(lock);
      recording = turns.size();
    }
    keepLimits((largestSegment != 0 ? largestSegment : uint64_t{1} << 20) * std::max<size_t>(recording, 1));
  }
}

// At "Open": limits that the folder's filesystem can never meet are said
// once. Every pass still does what it can, and logs its line.
void checkLimits() {
  const uint64_t capacity = tsrecorder_settings::capacityBytes(folder);
  if (capacity == 0 || !limits.any()) return;
  const auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  if (limits.minFreeBytes >= capacity) {
    dvr_post_logf(post, kAddress, kErrorLevel,
                  "storage budget: minFreeBytes %llu can never be met: the filesystem of \"%.256s\" holds %llu "
                  "bytes; every closed segment is deleted, only the open segments are kept",
                  n(limits.minFreeBytes), folder.c_str(), n(capacity));
  } else if (limits.maxBytes != 0 && limits.maxBytes > capacity - limits.minFreeBytes) {
    if (limits.minFreeBytes != 0)
      dvr_post_logf(post, kAddress, kNoticeLevel,
                    "storage budget: maxBytes %llu can never be reached: the filesystem of \"%.256s\" holds %llu "
                    "bytes and minFreeBytes %llu stay free; minFreeBytes decides what is deleted",
                    n(limits.maxBytes), folder.c_str(), n(capacity), n(limits.minFreeBytes));
    else
      dvr_post_logf(post, kAddress, kErrorLevel,
                    "storage budget: maxBytes %llu can never be reached: the filesystem of \"%.256s\" holds %llu "
                    "bytes; the disk fills first and recording stops each time until the oldest segments go (set "
                    "minFreeBytes)",
                    n(limits.maxBytes), folder.c_str(), n(capacity));
  }
}

// Writer thread: write, then give the block back. Takes the next waiting
// camera's oldest frame, the cameras in turn. Drains every queue before it
// ends, so every kept frame gets its decref before "Close" returns. A frame
// leaves its queue only once written and flushed, so a search that waits for
// the camera's queue knows the files hold everything before it.
void writeLoop() {
  writesFailing = false;
  camerasFailing = 0;
  largestSegment = 0;
  AVPacket* packet = av_packet_alloc();
  size_t turn = 0;
  std::chrono::steady_clock::time_point lastWake{};  // when the last frame woke the idle writer
  bool inRounds = false;  // frames came within a round of each other
  std::unique_lock guard(lock);
  for (;;) {
    if (pending == 0) {
      // Nothing queued (nor, after a pause, came meanwhile): the next frame
      // queued wakes the writer.
      writerIdle = true;
      wake.wait(guard, [] { return stopping || pending > 0; });
      writerIdle = false;
      if (pending == 0) break;  // stopping, and nothing left
      const auto now = std::chrono::steady_clock::now();
      inRounds = now - lastWake < kRound;
      lastWake = now;
    }
    Camera* camera = nullptr;
    for (size_t i = 0; i < turns.size() && camera == nullptr; ++i, ++turn)
      if (!turns[turn % turns.size()]->queued.empty()) camera = turns[turn % turns.size()];
    if (camera == nullptr) break;  // cannot be: pending counts the queues' frames
    const Frame frame = camera->queued.front();
    guard.unlock();
    bool ok = false;
    ioError = 0;
    try {
      camera->takenMillis = 0;
      ok = packet != nullptr && recordFrame(*camera, frame, packet);
    } catch (...) {
    }
    ++(ok ? framesRecorded : framesDropped);
    dvr_post_decref(post, kAddress, frame.data);
    try {
      // A failed write's gap is in recorded times, as the timeline's are.
      Frame noted = frame;
      if (camera->takenMillis != 0) noted.millis = camera->takenMillis;
      noteWrite(*camera, noted, ok, ioError);
      if (budgetDue) {
        budgetDue = false;
        keepLimits(0);
      }
    } catch (...) {
    }
    guard.lock();
    camera->queued.pop_front();
    --pending;
    written.notify_all();
    // Every queue written. Frames that come more often than once a round
    // are taken in rounds: a pause, then all that came meanwhile.
    if (pending == 0 && inRounds) wake.wait_for(guard, kRound, [] { return stopping || hurry > 0; });
  }
  const std::vector<Camera*> all = turns;
  guard.unlock();
  for (Camera* camera : all) {
    try {
      closeSegment(*camera);
    } catch (...) {
    }
    if (camera->current.io == nullptr) av_freep(&camera->ioBuffer);
  }
  av_packet_free(&packet);
}

// At "Close", after the writer stopped: a failed-writes episode still going
// on is logged, and each camera's gap in it is journaled up to its last frame
// taken, so the next run's timeline names it.
void journalFailedWrites() {
  if (!writesFailing) return;
  const auto lasted = std::chrono::steady_clock::now() - failingSince;
  dvr_post_logf(post, kAddress, kErrorLevel, "recording stopped at close with writes failing since %.1f s",
                std::chrono::duration<double>(lasted).count());
  writesFailing = false;
  camerasFailing = 0;
  std::lock_guard guard(lock);  // the writer is joined
  for (Camera* camera : turns) {
    if (camera->gapReason == nullptr) continue;
    if (camera->failedUntil > camera->gapFrom &&
        !appendGap(camera->folder, camera->gapFrom, camera->failedUntil, camera->gapReason))
      logError("writing the gap journal", AVERROR(errno != 0 ? errno : EIO));
    camera->gapReason = nullptr;
  }
}

// ---- searching ---------------------------------------------------------------

struct Piece {  // a part of a segment to read
  std::string path;
  uint64_t start;
  uint64_t offset;     // where to start reading, 0: from the beginning
  uint64_t firstMillis;  // frames before it are not results
  uint64_t lastMillis;   // nor those after it: the open segment's end may be half written
  H264FrameInfo info;
};

// The camera's segments a window covers, in order. The first starts at the
// key frame at or before `from` of the segment holding `from`, or when none
// holds it, at the first segment starting inside the window. Each is pinned
// (the storage budget leaves it) until unpin().
std::vector<Piece> plan(uint32_t cameraId, uint64_t from, uint64_t to) {
  std::vector<Piece> pieces;
  std::lock_guard guard(catalogLock);
  const auto found = catalog.find(cameraId);
  if (found == catalog.end()) return pieces;
  std::pmr::map<uint64_t, Segment>& segments = found->second;
  auto it = segments.upper_bound(from);
  uint64_t firstMillis = 0, firstOffset = 0;  // the first piece's key frame
  bool held = false;
  auto holder = it;  // the last readable segment starting at or before `from`
  while (holder != segments.begin() && std::prev(holder)->second.damaged) --holder;
  if (holder != segments.begin()) {
    --holder;
    const Segment& s = holder->second;
    // It holds `from` only when it reaches it: an open segment whose camera
    // has been silent since does not, and its key frames are of another stretch.
    if ((s.growing || s.lastKnown) && s.lastMillis >= from) {
      held = true;
      firstMillis = s.start;
      for (const KeyFrame& key : s.keys)
        if (s.start + key.after <= from) {
          firstMillis = s.start + key.after;
          firstOffset = key.offset;
        }
      it = holder;
    }
  }
  while (!held && it != segments.end() && it->second.damaged) ++it;
  if (!held && it != segments.end()) firstMillis = it->second.start;
  for (; it != segments.end() && it->first <= to; ++it) {
    const Segment& s = it->second;
    if (s.damaged) continue;
    H264FrameInfo info{s.width, s.height, s.cameraId, s.millifps, 0, 0};
    const uint64_t last = s.growing ? s.lastMillis : UINT64_MAX;
    const std::string path = segmentPath(catalogFolder, cameraId, s);
    pieces.push_back(pieces.empty() ? Piece{path, s.start, firstOffset, firstMillis, last, info}
                                    : Piece{path, s.start, 0, s.start, last, info});
    ++it->second.pins;
  }
  return pieces;
}

// A piece read (or not to be read): its segment may be deleted again.
void unpin(uint32_t cameraId, const Piece& piece) {
  std::lock_guard guard(catalogLock);
  const auto found = catalog.find(cameraId);
  if (found == catalog.end()) return;
  const auto it = found->second.find(piece.start);
  if (it != found->second.end() && it->second.pins > 0) --it->second.pins;
}

bool containsIdr(const uint8_t* b, size_t n) {
  for (size_t i = 0; i + 3 < n; ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 5) return true;
  return false;
}

// The access unit less the delimiter the muxer put in front of it.
void stripDelimiter(const uint8_t*& data, uint32_t& length) {
  static const uint8_t kDelimiter[] = {0, 0, 0, 1, 9};
  if (length > 9 && std::memcmp(data, kDelimiter, sizeof kDelimiter) == 0 && data[6] == 0 && data[7] == 0 &&
      (data[8] == 1 || (data[8] == 0 && length > 10 && data[9] == 1))) {
    data += 6;
    length -= 6;
  }
}

struct SearchState {
  uint64_t destination;
  uint64_t to;
  uint32_t limit;
  uint32_t sent = 0;
  uint64_t firstMillis = 0;
  bool over = false;  // cancelled, refused, limit reached or past `to`
};

// Posts the results of one segment piece; false when the segment does not
// read as MPEG-TS with a video stream.
bool readPiece(const Piece& piece, SearchState& state, AVPacket* packet) {
  AVFormatContext* input = openForReading(piece.path);
  if (input == nullptr) return false;
  const int index = videoStream(input);
  if (index >= 0 && piece.offset > 0) {
    const int result = av_seek_frame(input, -1, static_cast<int64_t>(piece.offset), AVSEEK_FLAG_BYTE);
    if (result < 0) logError("seeking in a segment", result);  // read from its beginning instead
  }
  while (index >= 0 && !state.over) {
    const int result = av_read_frame(input, packet);
    if (result < 0) {
      if (result != AVERROR_EOF) logError("reading a segment", result);
      break;
    }
    uint64_t millis = 0;
    if (packet->stream_index != index || packet->size <= 0 ||
        !packetMillis(packet, input->streams[index], piece.start, millis) || millis < piece.firstMillis) {
      av_packet_unref(packet);
      continue;
    }
    if (millis > state.to || millis > piece.lastMillis) {
      state.over = true;
    } else if (closing || dvr_search_cancelled(post, kAddress, state.destination)) {
      state.over = true;
    } else {
      const uint8_t* data = packet->data;
      uint32_t length = static_cast<uint32_t>(packet->size);
      stripDelimiter(data, length);
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0 || containsIdr(data, length);
      if (state.sent == 0) state.firstMillis = millis;
      H264FrameInfo info = piece.info;
      info.pts90k = (millis - state.firstMillis) * 90;
      StoredVideoEvt result;
      result.data = const_cast<uint8_t*>(data);  // copied by the core during the post
      result.dataLength = length;
      result.timeSeconds = millis / 1000;
      result.timeMillis = static_cast<uint16_t>(millis % 1000);
      result.frameFlags = key ? 1 : 2;
      h264_put_info(result.details, &info);
      // May wait here until the requester released our previous result.
      if (dvr_post_search_result(post, kAddress, state.destination, &result) != DVR_POST_OK) {
        state.over = true;
      } else {
        if (state.sent == 0) {
          ++searchesWithResults;
          std::lock_guard guard(catalogLock);
          firstResultsAllKey = firstResultsAllKey && key;
        }
        ++state.sent;
        ++resultsPosted;
        if (state.limit != 0 && state.sent >= state.limit) state.over = true;
      }
    }
    av_packet_unref(packet);
  }
  avformat_close_input(&input);
  return index >= 0;
}

// A segment a search could not read: logged once, passed by from now on.
// False when it was not marked (gone from the catalog, or being written).
bool markDamaged(uint32_t cameraId, const Piece& piece) {
  {
    std::lock_guard guard(catalogLock);
    const auto found = catalog.find(cameraId);
    if (found == catalog.end()) return false;
    const auto it = found->second.find(piece.start);
    if (it == found->second.end() || it->second.growing || it->second.damaged) return false;
    it->second.damaged = true;
  }
  const std::string& dir = catalogFolder;  // set in Open, before any search
  logDamaged(piece.path.compare(0, dir.size() + 1, dir + "/") == 0 ? piece.path.substr(dir.size() + 1) : piece.path,
             "not readable as MPEG-TS", "skipped");
  return true;
}

// Returns once what earlier runs stored of the camera is in the catalog (its
// folder is read), or the recorder is closing. Every reader of the catalog
// for a camera's past waits here first.
void waitForCatalog(uint32_t cameraId) {
  std::unique_lock guard(catalogLock);
  catalogRead.wait(guard, [&] { return catalogComplete || closing || camerasRead.count(cameraId) != 0; });
}

// The camera a "VSRQ" request means: the one whose frame was kept first this
// run, else the lowest camera id stored; false when there is none.
bool defaultCamera(uint32_t& id) {
  {
    std::lock_guard guard(lock);
    if (firstChosen) {
      id = firstCamera;
      return true;
    }
  }
  std::unique_lock guard(catalogLock);
  catalogRead.wait(guard, [] { return catalogComplete || closing; });
  for (const auto& [camera, segments] : catalog)
    if (!segments.empty()) {
      id = camera;
      return true;
    }
  return false;
}

// Posts every stored frame of the camera in the window, then the end marker
// unless cancelled.
// Frames of a window that are still queued would be missed: waits until the
// writer has the camera's files past `to` (or is stopping).
void waitForWriter(uint32_t cameraId, uint64_t to) {
  std::unique_lock guard(lock);
  ++hurry;  // a writer pausing between rounds goes on at once
  wake.notify_one();
  written.wait(guard, [&] {
    const auto it = cameras.find(cameraId);
    return stopping || it == cameras.end() || it->second->queued.empty() || it->second->queued.front().millis > to;
  });
  --hurry;
}

void answer(uint64_t destination, uint32_t cameraId, uint64_t from, uint64_t to, uint32_t limit) {
  if (from <= to) waitForWriter(cameraId, to);
  if (from <= to) waitForCatalog(cameraId);
  if (from <= to) {
    SearchState state{destination, to, limit};
    AVPacket* packet = av_packet_alloc();
    // A segment found unreadable before the first result may have hidden the
    // one holding `from`: the window is planned again without it. Every piece
    // planned is pinned until it was read or passed by.
    for (bool again = true; again && packet != nullptr;) {
      again = false;
      for (const Piece& piece : plan(cameraId, from, to)) {
        if (!state.over && !again) {
          bool read = true;
          try {
            read = readPiece(piece, state, packet);
          } catch (...) {
          }
          if (!read && markDamaged(cameraId, piece) && state.sent == 0) again = true;
        }
        unpin(cameraId, piece);
      }
    }
    av_packet_free(&packet);
  }
  if (!dvr_search_cancelled(post, kAddress, destination)) {
    StoredVideoEvt end;
    dvr_post_search_result(post, kAddress, destination, &end);
  }
}

// Posts the camera's timeline for [from, to] as lines of text, at most 64 KiB
// of whole lines a result, then the end marker unless cancelled. Spans come
// from the catalog (the open segment included), gaps' reasons from the
// camera's journal as it is now.
void answerTimeline(uint64_t destination, uint32_t cameraId, uint64_t from, uint64_t to) {
  std::vector<std::string> lines;
  if (from <= to) {
    waitForWriter(cameraId, to);
    waitForCatalog(cameraId);
    std::vector<tsrecorder::SegmentTimes> segments;
    std::string dir;
    uint64_t oldest = UINT64_MAX;  // the start of the camera's oldest segment kept
    {
      std::lock_guard guard(catalogLock);
      dir = catalogFolder + "/" + std::to_string(cameraId);
      const auto found = catalog.find(cameraId);
      if (found != catalog.end() && !found->second.empty()) {
        const auto& all = found->second;
        oldest = all.begin()->first;
        // One segment before the window and one after it tell where gaps at its edges begin and end.
        auto first = all.upper_bound(from);
        for (int i = 0; i < 2 && first != all.begin(); ++i) --first;
        auto last = all.upper_bound(to);
        if (last != all.end()) ++last;
        for (auto it = first; it != last; ++it) {
          const Segment& s = it->second;
          segments.push_back({s.start, s.lastKnown || s.growing ? std::max(s.start, s.lastMillis) : s.start,
                              s.millifps});
        }
      }
    }
    const char* ongoing = "unknown";
    {
      std::lock_guard guard(lock);
      const auto it = cameras.find(cameraId);
      if (it != cameras.end() && it->second->dropping) ongoing = "queue full";
    }
    // Gaps that ended before the oldest segment kept belong to recordings deleted since.
    std::vector<tsrecorder::GapLine> journal = tsrecorder::readGaps(dir);
    std::erase_if(journal, [&](const tsrecorder::GapLine& g) { return g.to < oldest; });
    lines = tsrecorder::timelineLines(
        tsrecorder::timeline(segments, journal, from, to, wallMillis(), runStart.load(), ongoing), from, to);
  }
  for (size_t at = 0; at < lines.size();) {
    std::string text;
    const uint64_t first = std::stoull(lines[at].substr(lines[at].find(' ') + 1));  // its first line's start
    while (at < lines.size() && (text.empty() || text.size() + lines[at].size() <= kMostTimelineBytes))
      text += lines[at++];
    if (closing || dvr_search_cancelled(post, kAddress, destination)) return;
    StoredVideoEvt result;
    result.data = text.data();  // copied by the core during the post
    result.dataLength = static_cast<uint32_t>(text.size());
    result.timeSeconds = first / 1000;
    result.timeMillis = static_cast<uint16_t>(first % 1000);
    dvr_put_le32(result.details, kTimelineResultMagic);
    if (dvr_post_search_result(post, kAddress, destination, &result) != DVR_POST_OK) return;
    ++resultsPosted;
  }
  if (!dvr_search_cancelled(post, kAddress, destination)) {
    StoredVideoEvt end;
    dvr_post_search_result(post, kAddress, destination, &end);
  }
}

// Writes each camera folder's catalog file from the catalog: its closed,
// readable segments with their files' sizes. Only after the folder was read
// whole (a catalog cut short by "Close" would leave segments out); otherwise
// the files stay as they were, true as far as they go.
void writeCatalogFiles() {
  std::map<uint32_t, std::vector<Segment>> closed;  // copied under the lock, written without it
  std::string dir;
  {
    std::lock_guard guard(catalogLock);
    if (!catalogWhole) return;
    dir = catalogFolder;
    for (const auto& [camera, segments] : catalog)
      for (const auto& [start, s] : segments)
        if (!s.flat && !s.growing && !s.damaged && s.lastKnown) closed[camera].push_back(s);
  }
  for (const auto& [camera, segments] : closed) {
    const std::string folder = dir + "/" + std::to_string(camera);
    std::string text = kCatalogHeader;
    size_t count = 0;
    for (const Segment& s : segments) {
      struct stat status {};
      if (stat((folder + "/" + segmentName(s.start)).c_str(), &status) != 0) continue;
      text += std::to_string(s.start) + " " + std::to_string(status.st_size) + " " + std::to_string(s.lastMillis) +
              " " + std::to_string(s.width) + " " + std::to_string(s.height) + " " + std::to_string(s.millifps) +
              " " + std::to_string(s.keys.size());
      for (const KeyFrame& key : s.keys)
        text += " " + std::to_string(static_cast<uint64_t>(key.after)) + ":" +
                std::to_string(static_cast<uint64_t>(key.offset));
      text += "\n";
      ++count;
    }
    if (count == 0) continue;
    text += "end " + std::to_string(count) + "\n";
    const std::string path = folder + "/" + kCatalogFile;
    const std::string why = media_files::replaceWhole(path, text, 0600);
    if (why.empty())
      syncFolder(folder);
    else
      dvr_post_logf(post, kAddress, kNoticeLevel,
                    "catalog file %.256s not written: %s; the next start reads every index of camera %u", path.c_str(),
                    why.c_str(), camera);
  }
}

void writeSummary() {
  bool allKey;
  {
    std::lock_guard guard(catalogLock);
    allKey = firstResultsAllKey;
  }
  const char* firstKey = searchesWithResults == 0 ? "none" : allKey ? "yes" : "no";
  std::string text;
  char line[512];
  std::snprintf(line, sizeof line,
                "frames recorded: %llu\nframes dropped: %llu\nsegments closed: %llu\nsearches answered: %llu\n"
                "results posted: %llu\nfirst search result key frame: %s\n",
                static_cast<unsigned long long>(framesRecorded.load()),
                static_cast<unsigned long long>(framesDropped.load()),
                static_cast<unsigned long long>(segmentsClosed.load()),
                static_cast<unsigned long long>(searchesAnswered.load()),
                static_cast<unsigned long long>(resultsPosted.load()), firstKey);
  text += line;
  {
    std::lock_guard guard(lock);  // the writer is joined: only the id order matters here
    for (const auto& [id, camera] : cameras) {
      std::snprintf(line, sizeof line, "camera %u: frames %llu segments %llu\n", id,
                    static_cast<unsigned long long>(camera->framesRecorded),
                    static_cast<unsigned long long>(camera->segments));
      text += line;
    }
  }
  for (const Written& w : writtenSegments) {
    std::snprintf(line, sizeof line, "segment: %u/%s frames %u duration-ms %llu\n", w.camera,
                  segmentName(w.start).c_str(), w.frames, static_cast<unsigned long long>(w.durationMillis));
    text += line;
  }
  // On a full disk the previous summary stays, and the line says so.
  const std::string why = media_files::replaceWhole("tsrecorder.summary", text);
  if (!why.empty())
    dvr_post_logf(post, kAddress, kErrorLevel, "tsrecorder.summary not written (%s); the previous one is kept",
                  why.c_str());
}

void stopWriter() {
  {
    std::lock_guard guard(lock);
    stopping = true;
  }
  closing = true;
  wake.notify_one();
  written.notify_all();
  {
    std::lock_guard guard(catalogLock);  // searches waiting for the catalog go on
    catalogRead.notify_all();
  }
  searchGate.wakeAll();
  if (catalogReader.joinable()) catalogReader.join();  // it stops at its next segment
  if (writer.joinable()) writer.join();
  // A frame queued without a writer still owes its decref.
  std::lock_guard guard(lock);
  for (const auto& [id, camera] : cameras) {
    for (const Frame& frame : camera->queued) dvr_post_decref(post, kAddress, frame.data);
    framesDropped += camera->queued.size();
    camera->queued.clear();
  }
  pending = 0;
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

DVR_EXPORT int32_t Unload(const UnloadParms*, UnloadResult*) {
  try {
    stopWriter();  // normally done in Close already
  } catch (...) {
  }
  return 0;
}

DVR_EXPORT int32_t Open(const OpenParms*, OpenResult*) {
  try {
    av_log_set_level(AV_LOG_QUIET);
    if (catalogReader.joinable()) catalogReader.join();  // an "Open" without "Close" before
    // Searches never read the settings: the catalog names their files.
    bool usable = readSettings();
    struct stat status {};
    if (usable && folderCreated && mkdir(folder.c_str(), 0700) != 0 &&
        (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))) {
      dvr_post_logf(post, kAddress, kErrorLevel, "recordings folder \"%.256s\" cannot be used (%s): nothing is recorded",
                    folder.c_str(), std::strerror(errno == 0 || errno == EEXIST ? ENOTDIR : errno));
      usable = false;
    }
    if (!usable) {
      std::lock_guard guard(catalogLock);
      catalogComplete = true;  // nothing to read: searches find nothing rather than wait
      return 0;  // without a writer, OnEvent keeps nothing
    }
    searchGate.setMost(maxSearches);
    checkLimits();
    {
      std::lock_guard guard(catalogLock);
      catalog.clear();
      storedBytes = 0;
      budgetDue = false;
      writtenSegments.clear();
      catalogFolder = folder;
      camerasRead.clear();
      madeThisRun.clear();
      catalogComplete = false;
      catalogWhole = false;
    }
    closing = false;
    // Reading what earlier runs stored can take seconds: recording starts at once.
    catalogReader = std::thread(scanFolder);
    {
      std::lock_guard guard(lock);
      stopping = false;
      cameras.clear();
      turns.clear();
      pending = 0;
      firstChosen = false;
      tooManyLogged = false;
      writerIdle = false;
    }
    runStart = wallMillis();
    writer = std::thread(writeLoop);
  } catch (...) {
  }
  return 0;
}

DVR_EXPORT int32_t Close(const CloseParms*, CloseResult*) {
  try {
    stopWriter();
    journalFailedWrites();
    writeCatalogFiles();
    writeSummary();
  } catch (...) {
  }
  return 0;
}

// Dispatcher thread: must not block. Keeps live H.264 frames for the writer,
// in their camera's queue; the returned 1 is our promise of one decref later.
DVR_EXPORT int32_t OnEvent(EventParms* e) {
  H264FrameInfo info{};
  if (kindOf(*e) != DVR_KIND_VIDEO || (e->flags & DVR_FLAG_LIVE) == 0 || (e->flags & DVR_FLAG_STORED) != 0 ||
      e->data == nullptr || e->dataLength == 0 || !h264_get_info(e->details, &info))
    return 0;
  bool tooMany = false;
  bool wakeWriter = false;
  bool kept = false, queueFull = false;
  uint64_t queueFreed = 0;  // frames dropped in the episode that this frame ends
  try {
    std::lock_guard guard(lock);
    auto it = cameras.find(info.cameraId);
    if (it == cameras.end()) {
      if (cameras.size() >= kMostCameras) {
        ++framesDropped;
        tooMany = !tooManyLogged;
        tooManyLogged = true;
      } else {
        auto camera = std::make_unique<Camera>();
        camera->id = info.cameraId;
        camera->folder = folder + "/" + std::to_string(info.cameraId);
        turns.push_back(camera.get());
        it = cameras.emplace(info.cameraId, std::move(camera)).first;
      }
    }
    if (it != cameras.end()) {
      Camera& camera = *it->second;
      if (stopping || !writer.joinable()) {
        ++framesDropped;
        return 0;
      }
      if (camera.queued.size() >= maxQueued) {
        // Logged once when an episode begins and once when it ends.
        ++framesDropped;
        ++camera.droppedNow;
        queueFull = !camera.dropping;
        camera.dropping = true;
      } else {
        const bool afterDrop = camera.dropping;
        if (afterDrop) {
          queueFreed = camera.droppedNow;
          camera.dropping = false;
          camera.droppedNow = 0;
        }
        camera.queued.push_back({e->data, e->dataLength, e->timeSeconds * 1000 + e->timeMillis,
                                 (e->frameFlags & 3) == 1, info, afterDrop});
        kept = true;
      }
    }
    if (kept) {
      ++pending;
      wakeWriter = writerIdle;
      writerIdle = false;  // one wake-up is enough
      if (!firstChosen) {
        firstChosen = true;
        firstCamera = info.cameraId;
      }
    }
  } catch (...) {
    ++framesDropped;
    return 0;
  }
  if (tooMany) {
    dvr_post_logf(post, kAddress, kErrorLevel, "camera %u is not recorded: %zu cameras already are", info.cameraId,
                  kMostCameras);
    return 0;
  }
  if (queueFull)
    dvr_post_logf(post, kAddress, kErrorLevel, "camera %u: recorder queue full: frames are dropped", info.cameraId);
  if (queueFreed != 0)
    dvr_post_logf(post, kAddress, kErrorLevel, "camera %u: recorder queue has room again: %llu frames dropped",
                  info.cameraId, static_cast<unsigned long long>(queueFreed));
  if (!kept) return 0;
  if (wakeWriter) wake.notify_one();
  return 1;
}

// Search thread. The request record and its data stay valid for this whole call.
DVR_EXPORT int32_t OnSearch(EventParms* request) {
  try {
    // At most maxSearches read at once, each with its demuxer and buffers;
    // the others wait here. One cancelled while it waits ends without reading.
    const uint64_t requester = request->destination;
    if (!searchGate.enter([&] { return closing || dvr_search_cancelled(post, kAddress, requester) != 0; })) {
      if (!dvr_search_cancelled(post, kAddress, requester)) {
        StoredVideoEvt end;
        dvr_post_search_result(post, kAddress, requester, &end);
      }
      return 0;
    }
    struct Leave {
      ~Leave() { searchGate.leave(); }
    } leave;
    ++searchesAnswered;
    const auto* bytes = static_cast<const uint8_t*>(request->data);
    const uint32_t magic = bytes != nullptr && request->dataLength >= 24 ? dvr_get_le32(bytes) : 0;
    uint32_t camera = 0;
    if (magic == kRequestMagic && defaultCamera(camera))
      answer(request->destination, camera, dvr_get_le64(bytes + 8), dvr_get_le64(bytes + 16), dvr_get_le32(bytes + 4));
    else if (magic == kCameraRequestMagic && request->dataLength >= 32 && dvr_get_le32(bytes + 28) == 0)
      answer(request->destination, dvr_get_le32(bytes + 24), dvr_get_le64(bytes + 8), dvr_get_le64(bytes + 16),
             dvr_get_le32(bytes + 4));
    else if (magic == kTimelineMagic && request->dataLength >= 32 && dvr_get_le32(bytes + 4) == 0 &&
             dvr_get_le32(bytes + 28) == 0)
      answerTimeline(request->destination, dvr_get_le32(bytes + 24), dvr_get_le64(bytes + 8),
                     dvr_get_le64(bytes + 16));
    else
      answer(request->destination, 0, 1, 0, 0);  // no window: the end marker alone
  } catch (...) {
  }
  return 0;
}
