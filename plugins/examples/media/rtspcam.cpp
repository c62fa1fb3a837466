// rtspcam: network cameras on a real protocol. An example plug-in, built on
// the SDK headers and FFmpeg's libavformat.
//
// It pulls an H.264 stream from each camera's RTSP URL (up to 64 cameras) and
// posts every access unit as a live video event once it is complete, that is
// when the next one begins: no decoding, no transcoding. The frame is
// described as <dvrcore/h264_frame.h> says:
//   data         the access unit in Annex B form; a key frame always carries
//                the parameter sets (SPS, PPS): when the camera sent none
//                in-band, the stream's own (from the session description)
//                are put in front of it
//   time         media time: the wall clock when the frame's first packet
//                arrived, within a few milliseconds, with the frames spaced
//                by the camera's own clock (see rtspcam_clock.h: a camera
//                clock running fast or slow is followed smoothly, a step of
//                the wall clock shows at the next frame)
//   frameFlags   1 key frame, 2 other
//   details      h264_put_info: width, height, camera id, frame rate, pts in
//                90 kHz units since the first frame of the connection. Size
//                and rate are those of the last SPS the stream carried (the
//                rate from its timing information, else the session
//                description's), so a change mid-stream shows at once. The
//                gap reason is set on the first frame posted after an
//                outage: 2 when the session that ended was dropped for "no
//                frame", 1 for any other loss; every other frame carries 0
// A frame is posted when the next one begins, that is one frame interval
// after its first packet arrived.
// Frames before the first key frame of a connection are skipped: nothing
// could decode them.
//
// Outages. Each camera has its own connection, outage and back-off. A camera
// that cannot be reached or goes away (refused, reset, end of stream, no
// H.264 video in the session) is logged once per outage at level 75,
// "camera N: <url> lost: <reason>; retrying", and tried again after 0.5 s,
// then 1, 2, 4 and 8 s between tries, until it answers. Two reasons are the
// plug-in's own:
//   "timed out: no answer within 5.0 s"   the session was not set up (RTSP
//                answered up to PLAY) within 5 s: a server that accepts and
//                never answers, or answers too slowly
//   "no frame for 2.0 s"   a session stayed open but no picture began for
//                max(2 s, 3 frame intervals), the interval from the stream's
//                rate (else from the last two pictures); the first picture of
//                a session may take max(5 s, 3 intervals). A frozen camera or
//                a half-open TCP connection: the session is dropped and the
//                camera tried again as above
// Each connection that delivers H.264 is logged at level 25 with its first
// frame, "camera N: receiving WxH H.264 from <url>"; a later change of picture
// size or frame rate at level 25, "camera N: stream now WxH at R fps"; a jump
// of the camera's own clock by 2 s or more at level 50, "camera N: stream
// clock jumped by +S.SSS s; frame times follow arrival". No credential in the
// URL is ever logged or written: the password of "user:password@" and the
// value of every secret parameter ("password=", "pass=", "pwd=", "token=",
// "auth=" and the like; see rtspcam_url.h) are written "***".
//
// Settings, read at "Open" from "rtspcam.xml" in the working directory, in
// one of two forms. Many cameras, each in a camera element:
//   <rtspcam transport="tcp">
//     <camera id="1" url="rtsp://192.168.1.64/stream1"/>
//     <camera id="2" url="rtsp://192.168.1.65/live" transport="udp"/>
//   </rtspcam>
//   id         0..4294967295, copied into every frame's details; unique
//   url        rtsp:// or rtsps://, at most 1024 characters (XML entities
//              such as &amp; are understood)
//   transport  tcp (RTP interleaved in the RTSP connection) or udp; a
//              camera's own overrides the rtspcam element's, whose default
//              is tcp
// A camera element without a usable id or url, or with another transport,
// is skipped, and so is one whose id an earlier element took; each with one
// line at level 75, "rtspcam.xml: camera element K skipped: <why>" (K counts
// the camera elements from 1). At most 64 cameras are taken, the first 64;
// one line says so when there are more, "rtspcam.xml: more than 64 cameras;
// the first 64 are used, N camera elements after them ignored", and "rtspcam.xml:
// no usable camera element" when none is left. Commented-out elements are
// not read. No line quotes a value of the file.
// One camera, as attributes of the rtspcam element (the form used when the
// file has no camera element); a missing or damaged value keeps its default:
//   <rtspcam url="rtsp://127.0.0.1:8554/test" cameraId="1" transport="tcp"/>
//
// At "Close", once every camera stopped, it writes "rtspcam.summary" in the
// working directory (through a temporary file renamed into place; when a
// write fails, as on a full disk, the previous one stays and a line at level
// 75 says "rtspcam.summary not written (<step>: <reason>); the previous one is
// kept"), totals over all cameras first:
//   frames posted: N        the core took them (result 0)
//   key frames posted: N    of those, key frames
//   frames dropped: N       refused, or dropped while memory was short
//   connections: N          connections that delivered H.264
//   outages: N              each logged once
//   size: WxH               the picture size of the last frame posted
// then a line per camera, in the order of the settings:
//   camera <id>: frames N key N dropped N connections N outages N stalls N size WxH
// where stalls counts the sessions dropped for "no frame".
//
// Threads:
//   main thread    Load, Open, Close, Unload
//   worker thread  IOCTL code 1, lent by the core from the end of the load
//                  pass: waits for Open's settings, starts a thread for each
//                  camera but the first, runs the first one itself, and joins
//                  the others once Close stopped them
//   camera threads one per camera but the first, "cam <id>", 256 KiB of
//                  stack: each connects, reads and posts its camera's frames
//                  until Close. FFmpeg's RTSP reading blocks, so each camera
//                  blocks only its own thread: one that is down, slow to
//                  answer or sending garbage delays no other
// Every blocking FFmpeg call checks the stop flag and the camera's deadline
// through its interrupt callback (at least every 100 ms), so every camera's
// thread returns within a fraction of a second of Close, even while
// connecting.
// No receive bits and no "OnEvent": the camera only produces.
// Ownership: the core copies a frame's data during the post, so every access
// unit is collected in one buffer that its connection reuses.
#include <dvrcore/h264_frame.h>

#include "replace_file.h"
#include "rtspcam_clock.h"
#include "rtspcam_nal.h"
#include "rtspcam_sps.h"
#include "rtspcam_url.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace tl::core;  // the SDK's records
using rtspcam::NalSummary;
using rtspcam::scanNals;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr uint64_t kAddress = 0x000D0000;  // pluginId 0x0d
constexpr int32_t kLostLevel = 75;
constexpr int32_t kConnectLevel = 25;
constexpr int32_t kJumpLevel = 50;
constexpr int32_t kSettingsLevel = 75;
constexpr int32_t kFileLevel = 75;  // a file of ours not written
constexpr int64_t kJumpLogged = 2'000'000;  // microseconds
constexpr Millis kFirstRetry{500};
constexpr Millis kLongestRetry{8000};
constexpr size_t kMaxUrl = 1024;
constexpr size_t kMaxCameras = 64;
constexpr size_t kMaxSettingsBytes = 1 << 20;
// The session must be set up (RTSP answered up to PLAY) within this; a camera
// on the device's network answers in well under a second.
constexpr int64_t kConnectDeadlineUs = 5'000'000;
// A session is lost when no picture began for max(2 s, 3 frame intervals);
// the first picture of a session may take as long as the set-up.
constexpr int64_t kLeastStallUs = 2'000'000;
constexpr int64_t kStallIntervals = 3;
// The camera's threads run FFmpeg's RTSP reading: its deepest calls (the
// session set-up) and the thread's TLS, which glibc keeps on the stack, use
// about 70 KiB. A sanitizer's frames are larger.
#if !defined(__has_feature)
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || __has_feature(address_sanitizer) || \
    __has_feature(thread_sanitizer)
constexpr size_t kCameraStack = 1024 * 1024;
#else
constexpr size_t kCameraStack = 256 * 1024;
#endif

// One camera of the settings.
struct CameraSettings {
  uint32_t id = 1;
  std::string url = "rtsp://127.0.0.1:8554/test";
  std::string transport = "tcp";
};

// A camera while it runs: its settings, its counters (written by its thread,
// read by Close) and the deadline of its thread's blocking FFmpeg calls.
struct Camera {
  explicit Camera(CameraSettings s) : settings(std::move(s)) {}
  const CameraSettings settings;
  std::string shown;  // the URL as it may be logged
  std::atomic<uint64_t> framesPosted{0}, keyFramesPosted{0}, framesDropped{0}, connections{0}, outages{0}, stalls{0};
  std::atomic<uint32_t> size{0};  // of the last frame posted: width << 16 | height
  // The camera's thread alone reads and writes these.
  int64_t deadlineUs = INT64_MAX;  // steady clock
  bool deadlinePassed = false;     // the interrupt callback ended a call at the deadline
  pthread_t thread{};
  bool ownThread = false;  // `thread` was started for it and is joined by the worker
  uint32_t gapReason = H264_GAP_NONE;  // for the next frame posted: why the camera was away
};

PostEventFn post;  // from Load until Unload returns
// Written by Open before `opened` is set, read-only afterwards; freed at Unload.
std::vector<std::unique_ptr<Camera>> cameras;

std::mutex lock;  // guards the three flags below
std::condition_variable changed;
bool opened = false;        // Open has read the settings
bool workerInside = false;  // the worker is in IOCTL code 1
bool stopping = false;      // Close was called
std::atomic<bool> stopFlag{false};  // `stopping` for FFmpeg's interrupt callback

// The picture size of the last frame any camera posted: width << 16 | height.
std::atomic<uint32_t> lastSize{0};

// ---- settings ----------------------------------------------------------------

// ` name="..."`: the raw attribute text, or false when absent or unterminated.
bool attribute(const std::string& xml, const char* name, size_t most, std::string& value) {
  const std::string key = std::string(" ") + name + "=\"";
  const auto at = xml.find(key);
  if (at == std::string::npos) return false;
  const auto start = at + key.size();
  const auto end = xml.find('"', start);
  if (end == std::string::npos || end - start > most) return false;
  value = xml.substr(start, end - start);
  return true;
}

// Replaces the five predefined XML entities; false on any other '&' or on a
// control character.
bool unescape(std::string& text) {
  static const struct {
    const char* entity;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c != '&') {
      out += text[i++];
      continue;
    }
    bool known = false;
    for (const auto& e : kEntities) {
      const size_t n = std::strlen(e.entity);
      if (text.compare(i, n, e.entity) == 0) {
        out += e.c;
        i += n;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  text = out;
  return true;
}

void readNumber(const std::string& xml, const char* name, long low, long high, long& value) {
  std::string digits;
  if (!attribute(xml, name, 10, digits) || digits.empty()) return;
  if (digits.find_first_not_of("0123456789") != std::string::npos) return;
  const long n = std::stol(digits);  // at most 10 digits: fits a 64-bit long
  if (n >= low && n <= high) value = n;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// An address as the settings give it, unescaped in place: rtsp:// or
// rtsps://, at most kMaxUrl characters, no space.
bool usableUrl(std::string& url) {
  return unescape(url) && url.size() <= kMaxUrl && (startsWith(url, "rtsp://") || startsWith(url, "rtsps://")) &&
         url.find(' ') == std::string::npos;
}

// The one-camera form: attributes found anywhere in the text, each missing or
// damaged one keeping its default.
CameraSettings oneCamera(const std::string& xml) {
  CameraSettings camera;
  std::string url;
  // An escaped URL is longer than the URL itself: bound it after unescaping.
  if (attribute(xml, "url", kMaxUrl * 6, url) && usableUrl(url)) camera.url = url;
  long id = camera.id;
  readNumber(xml, "cameraId", 0, 4294967295L, id);
  camera.id = static_cast<uint32_t>(id);
  std::string transport;
  if (attribute(xml, "transport", 3, transport) && (transport == "tcp" || transport == "udp"))
    camera.transport = transport;
  return camera;
}

// A start tag of the settings text: its name and its attributes, values as
// written (still escaped). `wellFormed` is false when an attribute could not
// be read; the ones before it are kept.
struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool wellFormed = true;

  const std::string* find(const char* key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return &v;
    return nullptr;
  }
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every start tag in document order; comments, declarations, processing
// instructions and end tags are passed over, so a camera commented out is
// not taken.
std::vector<Tag> startTags(const std::string& xml) {
  std::vector<Tag> tags;
  size_t i = 0;
  const auto skipPast = [&](const char* end) {
    const auto at = xml.find(end, i);
    i = at == std::string::npos ? xml.size() : at + std::strlen(end);
  };
  const auto skipSpace = [&] {
    while (i < xml.size() && isSpace(xml[i])) ++i;
  };
  while ((i = xml.find('<', i)) != std::string::npos) {
    if (xml.compare(i, 4, "<!--") == 0) {
      i += 4;
      skipPast("-->");
      continue;
    }
    if (xml.compare(i, 9, "<![CDATA[") == 0) {
      i += 9;
      skipPast("]]>");
      continue;
    }
    ++i;
    if (i < xml.size() && (xml[i] == '?' || xml[i] == '!' || xml[i] == '/')) {
      skipPast(">");
      continue;
    }
    Tag tag;
    while (i < xml.size() && isNameChar(xml[i])) tag.name += xml[i++];
    while (true) {
      const bool spaced = i < xml.size() && isSpace(xml[i]);
      skipSpace();
      if (i >= xml.size()) {
        tag.wellFormed = false;
        break;
      }
      if (xml[i] == '>') {
        ++i;
        break;
      }
      if (xml.compare(i, 2, "/>") == 0) {
        i += 2;
        break;
      }
      std::string key;
      while (i < xml.size() && isNameChar(xml[i])) key += xml[i++];
      skipSpace();
      if (!spaced || key.empty() || i >= xml.size() || xml[i] != '=') {
        tag.wellFormed = false;
        skipPast(">");
        break;
      }
      ++i;
      skipSpace();
      if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) {
        tag.wellFormed = false;
        skipPast(">");
        break;
      }
      const char quote = xml[i++];
      const auto end = xml.find(quote, i);
      if (end == std::string::npos) {
        tag.wellFormed = false;
        i = xml.size();
        break;
      }
      tag.attributes.emplace_back(std::move(key), xml.substr(i, end - i));
      i = end + 1;
    }
    if (!tag.name.empty()) tags.push_back(std::move(tag));
  }
  return tags;
}

// A camera element's settings; nullptr when usable, else why not.
const char* readCamera(const Tag& tag, CameraSettings& camera) {
  if (!tag.wellFormed) return "the element is not well formed";
  const std::string* id = tag.find("id");
  if (id == nullptr) return "it has no id";
  if (id->empty() || id->size() > 10 || id->find_first_not_of("0123456789") != std::string::npos ||
      std::stol(*id) > 4294967295L)
    return "its id is not a number from 0 to 4294967295";
  camera.id = static_cast<uint32_t>(std::stol(*id));
  const std::string* url = tag.find("url");
  if (url == nullptr) return "it has no url";
  camera.url = *url;
  if (!usableUrl(camera.url)) return "its url is not an rtsp:// or rtsps:// address of at most 1024 characters";
  if (const std::string* transport = tag.find("transport")) {
    if (*transport != "tcp" && *transport != "udp") return "its transport is neither tcp nor udp";
    camera.transport = *transport;
  }
  return nullptr;
}

// The cameras of "rtspcam.xml", in the order the file gives them. Logs each
// camera element it skips, and the elements beyond the 64th camera. No line
// quotes a value of the file: a URL there may carry a password.
std::vector<CameraSettings> readSettings() {
  std::string xml;
  if (FILE* in = std::fopen("rtspcam.xml", "rb")) {
    char buffer[8192];
    for (size_t n; xml.size() < kMaxSettingsBytes && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
      xml.append(buffer, n);
    std::fclose(in);
  }
  xml.resize(std::strlen(xml.c_str()));  // a NUL inside the file just ends the text early
  const std::vector<Tag> tags = startTags(xml);
  if (std::none_of(tags.begin(), tags.end(), [](const Tag& t) { return t.name == "camera"; }))
    return {oneCamera(xml)};

  std::string transport = "tcp";  // the cameras' default
  for (const Tag& tag : tags) {
    if (tag.name != "rtspcam") continue;
    const std::string* t = tag.find("transport");
    if (t != nullptr && (*t == "tcp" || *t == "udp")) transport = *t;
    break;
  }
  std::vector<CameraSettings> list;
  size_t element = 0, ignored = 0;
  for (const Tag& tag : tags) {
    if (tag.name != "camera") continue;
    ++element;
    if (list.size() == kMaxCameras) {
      ++ignored;
      continue;
    }
    CameraSettings camera;
    camera.transport = transport;
    const char* why = readCamera(tag, camera);
    if (why == nullptr &&
        std::any_of(list.begin(), list.end(), [&](const CameraSettings& c) { return c.id == camera.id; })) {
      dvr_post_logf(post, kAddress, kSettingsLevel,
                    "rtspcam.xml: camera element %zu skipped: camera %u is an earlier element's", element,
                    static_cast<unsigned>(camera.id));
      continue;
    }
    if (why != nullptr) {
      dvr_post_logf(post, kAddress, kSettingsLevel, "rtspcam.xml: camera element %zu skipped: %s", element, why);
      continue;
    }
    list.push_back(std::move(camera));
  }
  if (ignored > 0)
    dvr_post_logf(post, kAddress, kSettingsLevel,
                  "rtspcam.xml: more than %zu cameras; the first %zu are used, %zu camera elements after them ignored",
                  kMaxCameras, kMaxCameras, ignored);
  if (list.empty()) dvr_post_logf(post, kAddress, kSettingsLevel, "rtspcam.xml: no usable camera element");
  return list;
}

// ---- log lines ------------------------------------------------------------------

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Frames per 1000 s as a person reads a rate: "25", "29.97", "12.5".
std::string rateText(uint32_t millifps) {
  std::string text = std::to_string(millifps / 1000);
  if (millifps % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03u", millifps % 1000);
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

// ---- the stream ------------------------------------------------------------------

int64_t microsSinceEpoch(auto now) {
  return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
}

int64_t steadyMicros() { return microsSinceEpoch(Clock::now()); }

// FFmpeg's interrupt callback, on the camera's own thread: ends a blocking
// call (FFmpeg looks at least every 100 ms) at Close or at the camera's
// deadline.
int interrupted(void* opaque) {
  if (stopFlag.load(std::memory_order_relaxed)) return 1;
  auto* camera = static_cast<Camera*>(opaque);
  if (steadyMicros() < camera->deadlineUs) return 0;
  camera->deadlinePassed = true;
  return 1;
}

// A camera's thread: sleeps `delay` or until Close; false on Close.
bool pause(Millis delay) {
  std::unique_lock guard(lock);
  return !changed.wait_for(guard, delay, [] { return stopping; });
}

std::string secondsText(int64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(micros) / 1e6);
  return text;
}

// Where parameter sets go in an Annex B access unit: at its start, or behind
// its access unit delimiter, which must stay the first NAL unit.
size_t afterDelimiter(const uint8_t* data, size_t size) {
  size_t i = 0;
  while (i < size && data[i] == 0) ++i;
  if (i < 2 || i + 1 >= size || data[i] != 1 || (data[i + 1] & 0x1f) != 9) return 0;
  for (size_t j = i + 2; j + 2 < size; ++j) {
    if (data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1) return j > 0 && data[j - 1] == 0 ? j - 1 : j;
  }
  return size;
}

bool isAnnexB(const uint8_t* data, size_t size) {
  return (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
         (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
}

// avcC extradata (ISO/IEC 14496-15) to Annex B: each SPS and PPS behind a
// start code. Empty when the record is damaged.
std::vector<uint8_t> avccToAnnexB(const uint8_t* data, size_t size) {
  static const uint8_t kStart[] = {0, 0, 0, 1};
  std::vector<uint8_t> out;
  if (size < 7 || data[0] != 1) return {};
  size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= size) return {};
    int count = list == 0 ? (data[at] & 0x1f) : data[at];
    ++at;
    for (; count > 0; --count) {
      if (at + 2 > size) return {};
      const size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
      at += 2;
      if (at + n > size) return {};
      out.insert(out.end(), kStart, kStart + sizeof kStart);
      out.insert(out.end(), data + at, data + at + n);
      at += n;
    }
  }
  return out;
}

// The stream's own parameter sets in Annex B form, from its extradata.
std::vector<uint8_t> parameterSets(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return {};
  if (isAnnexB(data, size)) return std::vector<uint8_t>(data, data + size);
  return avccToAnnexB(data, size);
}

uint32_t milliFps(const AVStream* stream) {
  for (const AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate}) {
    if (rate.num > 0 && rate.den > 0) {
      const int64_t value = av_rescale(rate.num, 1000, rate.den);
      if (value > 0 && value <= UINT32_MAX) return static_cast<uint32_t>(value);
    }
  }
  return 0;
}

// One connection: its FFmpeg state, released in the destructor.
class Connection {
 public:
  explicit Connection(Camera& camera) : camera_(camera), shown_(camera.shown) {}
  ~Connection() {
    // The session's last words (TEARDOWN) get half a second at most: a server
    // that stopped answering holds nobody up.
    camera_.deadlineUs = std::min(camera_.deadlineUs, steadyMicros() + 500'000);
    av_packet_free(&packet_);
    av_bsf_free(&toAnnexB_);
    avformat_close_input(&format_);
  }

  // Connects and finds the H.264 stream. On failure `reason` says why.
  bool open(std::string& reason) {
    packet_ = av_packet_alloc();
    format_ = avformat_alloc_context();
    if (packet_ == nullptr || format_ == nullptr) {
      reason = "out of memory";
      return false;
    }
    format_->interrupt_callback.callback = interrupted;
    format_->interrupt_callback.opaque = &camera_;
    // Packets come out as they arrive, not behind FFmpeg's parser, which holds
    // a picture until the next one begins: the arrival of a picture's first
    // packet is its media time.
    format_->flags |= AVFMT_FLAG_NOPARSE;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", camera_.settings.transport.c_str(), 0);
    // No socket timeout: the deadline bounds the whole set-up, and then the
    // wait for each picture, so a timeout reads as one and not as whatever
    // FFmpeg made of a reply that never came.
    camera_.deadlineUs = steadyMicros() + kConnectDeadlineUs;
    camera_.deadlinePassed = false;
    int result = avformat_open_input(&format_, camera_.settings.url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0) {  // format_ is freed and set to NULL
      reason = camera_.deadlinePassed ? "timed out: no answer within " + secondsText(kConnectDeadlineUs)
                                      : errorText(result);
      return false;
    }
    // No avformat_find_stream_info: it would read and hold the first seconds
    // of the stream, which then come out late. The session description names
    // the codec; the picture size and rate come from the parameter sets.
    video_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video_ < 0) {
      reason = "no video stream";
      return false;
    }
    stream_ = format_->streams[video_];
    const AVCodecParameters* codec = stream_->codecpar;
    if (codec->codec_id != AV_CODEC_ID_H264) {
      reason = std::string("video is ") + avcodec_get_name(codec->codec_id) + ", not H.264";
      return false;
    }
    // An avcC stream (length-prefixed NAL units) goes through FFmpeg's
    // converter, which also puts the parameter sets in front of key frames.
    if (codec->extradata_size > 0 && codec->extradata[0] == 1) {
      const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
      if (filter == nullptr || av_bsf_alloc(filter, &toAnnexB_) < 0 ||
          avcodec_parameters_copy(toAnnexB_->par_in, codec) < 0) {
        reason = "cannot convert the stream to Annex B";
        return false;
      }
      toAnnexB_->time_base_in = stream_->time_base;
      if (av_bsf_init(toAnnexB_) < 0) {
        reason = "cannot convert the stream to Annex B";
        return false;
      }
    }
    parameterSets_ = parameterSets(codec->extradata, static_cast<size_t>(codec->extradata_size));
    info_.cameraId = camera_.settings.id;
    declaredMillifps_ = milliFps(stream_);  // the session description's, if it says
    info_.millifps = declaredMillifps_;
    readParameterSets(scanNals(parameterSets_.data(), parameterSets_.size()));
    limitUs_ = std::max(kConnectDeadlineUs, stallLimit());
    camera_.deadlineUs = steadyMicros() + limitUs_;
    return true;
  }

  // True once the connection posted a frame.
  bool delivered() const { return started_; }
  // True when the session was dropped because no picture began in time.
  bool stalledOut() const { return stalled_; }

  // Reads and posts until the stream ends, fails or Close; `reason` says why
  // it ended.
  void run(std::string& reason) {
    while (!stopFlag.load()) {
      // Packets FFmpeg already holds come out without a look at the deadline.
      if (camera_.deadlinePassed || steadyMicros() >= camera_.deadlineUs) return stalled(reason);
      const int result = av_read_frame(format_, packet_);
      if (result == AVERROR(EAGAIN)) {
        if (!pause(Millis(10))) break;
        continue;
      }
      if (result < 0) {
        if (camera_.deadlinePassed && !stopFlag.load()) return stalled(reason);
        reason = errorText(result);
        flush();  // the last frame is whole: its successor will not come
        return;
      }
      if (packet_->stream_index != video_) {
        av_packet_unref(packet_);
        continue;
      }
      if (toAnnexB_ == nullptr) {
        collect(packet_);
        av_packet_unref(packet_);
        continue;
      }
      if (av_bsf_send_packet(toAnnexB_, packet_) < 0) {  // on success it took the packet
        av_packet_unref(packet_);
        continue;
      }
      while (av_bsf_receive_packet(toAnnexB_, packet_) == 0) {
        collect(packet_);
        av_packet_unref(packet_);
      }
    }
  }

 private:
  // No picture began within the limit: the session is lost. The picture
  // being collected may be cut short, so it is not posted.
  void stalled(std::string& reason) {
    ++camera_.stalls;
    stalled_ = true;
    reason = "no frame for " + secondsText(limitUs_);
  }

  // How long a session may go without a new picture: three frame intervals
  // (from the stream's rate, else from the last two arrivals), at least 2 s.
  int64_t stallLimit() const {
    const int64_t interval = info_.millifps > 0 ? 1'000'000'000LL / info_.millifps : lastIntervalUs_;
    return std::max(kLeastStallUs, kStallIntervals * interval);
  }

  // Packets of one timestamp are one picture (the RTP depacketizer gives a
  // NAL unit, or a piece of one, per packet), so they are joined here and the
  // picture goes out when the next timestamp begins. The arrival of its first
  // packet is read on both clocks.
  void collect(const AVPacket* p) {
    if (p->size <= 0) return;
    size_t newSize = 0;
    if (const uint8_t* extra = av_packet_get_side_data(p, AV_PKT_DATA_NEW_EXTRADATA, &newSize)) {
      parameterSets_ = parameterSets(extra, newSize);
      readParameterSets(scanNals(parameterSets_.data(), parameterSets_.size()));
    }
    const int64_t ts = p->pts;
    if (pending_.empty() || ts == AV_NOPTS_VALUE || ts != pendingTs_) {
      flush(ts);
      pendingTs_ = ts;
      pendingDuration_ = p->duration;
      pendingKey_ = false;
      pendingSteady_ = steadyMicros();
      pendingWall_ = microsSinceEpoch(std::chrono::system_clock::now());
      if (lastArrival_ != 0) lastIntervalUs_ = pendingSteady_ - lastArrival_;
      lastArrival_ = pendingSteady_;
      limitUs_ = stallLimit();
      camera_.deadlineUs = pendingSteady_ + limitUs_;
    }
    pendingKey_ |= (p->flags & AV_PKT_FLAG_KEY) != 0;
    pending_.insert(pending_.end(), p->data, p->data + p->size);
  }

  // Size and rate from an SPS the stream carries, when it differs from the
  // last one read; the camera's latest SPS and PPS become the ones put in
  // front of a key frame that comes without them.
  void readParameterSets(const NalSummary& nals) {
    if (!nals.parameterSets.empty()) parameterSets_ = nals.parameterSets;
    if (nals.sps == nullptr || std::equal(nals.sps, nals.sps + nals.spsSize, lastSps_.begin(), lastSps_.end()))
      return;
    lastSps_.assign(nals.sps, nals.sps + nals.spsSize);
    rtspcam::SpsInfo sps;
    if (!rtspcam::readSps(nals.sps, nals.spsSize, sps) || sps.width > 65535 || sps.height > 65535) return;
    info_.width = static_cast<uint16_t>(sps.width);
    info_.height = static_cast<uint16_t>(sps.height);
    info_.millifps = sps.millifps != 0 ? sps.millifps : declaredMillifps_;
  }

  // Posts the picture collected so far, if any. `nextTs`: the timestamp of
  // the picture after it, when known.
  void flush(int64_t nextTs = AV_NOPTS_VALUE) {
    if (pending_.empty()) return;
    const NalSummary nals = scanNals(pending_.data(), pending_.size());
    readParameterSets(nals);
    const bool key = pendingKey_ || nals.idr;
    if (started_ || key) {  // before the first key frame nothing could decode it
      if (key && nals.sps == nullptr && !parameterSets_.empty())
        pending_.insert(pending_.begin() + static_cast<ptrdiff_t>(afterDelimiter(pending_.data(), pending_.size())),
                        parameterSets_.begin(), parameterSets_.end());
      postPicture(key, timestampOf(nextTs));
    }
    pending_.clear();  // keeps its capacity: one buffer for every frame
  }

  // The pending picture's timestamp: its own, else one frame before the next
  // or after the last (the very first picture of a connection often has none).
  int64_t timestampOf(int64_t nextTs) const {
    if (pendingTs_ != AV_NOPTS_VALUE) return pendingTs_;
    int64_t duration = pendingDuration_;
    if (duration <= 0 && info_.millifps > 0)
      duration = av_rescale_q(1000, AVRational{1, static_cast<int>(info_.millifps)}, stream_->time_base);
    if (nextTs != AV_NOPTS_VALUE) return nextTs - duration;
    if (lastTs_ != AV_NOPTS_VALUE) return lastTs_ + duration;
    return AV_NOPTS_VALUE;
  }

  void postPicture(bool key, int64_t ts) {
    if (pending_.size() > UINT32_MAX) return;
    const unsigned cameraId = camera_.settings.id;
    if (!started_) {
      started_ = true;
      firstTs_ = ts;
      firstSteady_ = pendingSteady_;
      ++camera_.connections;
      dvr_post_logf(post, kAddress, kConnectLevel, "camera %u: receiving %ux%u H.264 from %s", cameraId,
                    info_.width, info_.height, shown_.c_str());
    } else if (firstTs_ == AV_NOPTS_VALUE && ts != AV_NOPTS_VALUE) {
      // Timestamps begin late: they count from where the arrival clock is now.
      firstTs_ = ts - av_rescale_q(pendingSteady_ - firstSteady_, AVRational{1, 1000000}, stream_->time_base);
    }
    if (started_ && posted_ &&
        (info_.width != lastWidth_ || info_.height != lastHeight_ || info_.millifps != lastMillifps_)) {
      dvr_post_logf(post, kAddress, kConnectLevel, "camera %u: stream now %ux%u at %s fps", cameraId, info_.width,
                    info_.height, rateText(info_.millifps).c_str());
    }
    lastWidth_ = info_.width;
    lastHeight_ = info_.height;
    lastMillifps_ = info_.millifps;
    const uint32_t size = static_cast<uint32_t>(info_.width) << 16 | info_.height;
    camera_.size.store(size, std::memory_order_relaxed);
    lastSize.store(size, std::memory_order_relaxed);
    posted_ = true;
    if (ts != AV_NOPTS_VALUE) lastTs_ = ts;

    int64_t mediaUs, since90k;
    if (ts != AV_NOPTS_VALUE && firstTs_ != AV_NOPTS_VALUE) {
      mediaUs = clock_.stamp(av_rescale_q(ts, stream_->time_base, AVRational{1, 1000000}), pendingSteady_,
                             pendingWall_);
      // Pictures held up on the way also re-anchor the clock; a jump of 2 s
      // or more (where a stall would have ended the connection) is the camera's.
      if (clock_.jump() >= kJumpLogged || clock_.jump() <= -kJumpLogged)
        dvr_post_logf(post, kAddress, kJumpLevel,
                      "camera %u: stream clock jumped by %+.3f s; frame times follow arrival", cameraId,
                      static_cast<double>(clock_.jump()) / 1e6);
      const int64_t delta = ts > firstTs_ ? ts - firstTs_ : 0;  // never before the first frame
      since90k = av_rescale_q(delta, stream_->time_base, AVRational{1, 90000});
    } else {  // no timestamps: arrival time is the best there is
      mediaUs = pendingWall_;
      since90k = (pendingSteady_ - firstSteady_) * 9 / 100;
    }
    const uint64_t media = mediaUs > 0 ? static_cast<uint64_t>(mediaUs / 1000) : 0;

    EventParms e;
    dvr_event_from(&e, DVR_KIND_VIDEO, DVR_FLAG_LIVE, kAddress);  // the C spelling of VideoEvt
    e.data = pending_.data();                                       // copied during the call
    e.dataLength = static_cast<uint32_t>(pending_.size());
    e.timeSeconds = media / 1000;
    e.timeMillis = static_cast<uint16_t>(media % 1000);
    e.frameFlags = key ? 1 : 2;
    info_.pts90k = static_cast<uint64_t>(since90k > 0 ? since90k : 0);
    info_.gapReason = camera_.gapReason;
    h264_put_info(e.details, &info_);
    // 0: queued. 1: refused (the core is stopping). 5: dropped while memory is short.
    if (static_cast<uint32_t>(post(&e)) == DVR_POST_OK) {
      camera_.gapReason = H264_GAP_NONE;  // told once: the next frames follow without a gap
      ++camera_.framesPosted;
      if (key) ++camera_.keyFramesPosted;
    } else {
      ++camera_.framesDropped;
    }
  }

  Camera& camera_;
  const std::string& shown_;  // the URL as it may be logged
  AVFormatContext* format_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVBSFContext* toAnnexB_ = nullptr;
  AVStream* stream_ = nullptr;
  int video_ = -1;
  H264FrameInfo info_{};
  uint32_t declaredMillifps_ = 0;  // the session description's rate, for an SPS without timing
  uint16_t lastWidth_ = 0, lastHeight_ = 0;  // of the last picture posted
  uint32_t lastMillifps_ = 0;                 // of the last picture posted
  std::vector<uint8_t> parameterSets_;
  std::vector<uint8_t> lastSps_;  // the last SPS read
  std::vector<uint8_t> pending_;  // the picture being collected
  int64_t pendingTs_ = AV_NOPTS_VALUE;
  int64_t pendingDuration_ = 0;
  int64_t pendingSteady_ = 0, pendingWall_ = 0;  // arrival of its first packet, microseconds
  int64_t lastTs_ = AV_NOPTS_VALUE;              // of the last picture posted
  int64_t lastArrival_ = 0;                      // of the last picture begun, microseconds
  int64_t lastIntervalUs_ = 0;                   // between the last two pictures begun
  int64_t limitUs_ = kConnectDeadlineUs;         // for the next picture to begin
  bool pendingKey_ = false;
  bool started_ = false;
  bool stalled_ = false;  // dropped for "no frame"
  bool posted_ = false;  // a picture went out: later size or rate changes are logged
  int64_t firstTs_ = AV_NOPTS_VALUE;
  int64_t firstSteady_ = 0;
  rtspcam::MediaClock clock_;
};

// A camera's thread: connections one after another until Close. An outage
// lasts from the first failure after a connection that delivered frames (or
// at the start) to the next one that does, and is logged once.
void runCamera(Camera& camera) {
  const unsigned cameraId = camera.settings.id;
  bool inOutage = false;
  Millis retry = kFirstRetry;
  while (!stopFlag.load()) {
    std::string reason;
    bool stalled = false;
    {
      Connection connection(camera);
      if (connection.open(reason)) connection.run(reason);
      if (connection.delivered()) {
        inOutage = false;
        retry = kFirstRetry;
      }
      stalled = connection.stalledOut();
    }
    if (stopFlag.load()) break;
    if (!inOutage) {
      // The first frame after the outage says why the camera was away.
      camera.gapReason = stalled ? H264_GAP_CAMERA_STALLED : H264_GAP_CAMERA_LOST;
      inOutage = true;
      ++camera.outages;
      dvr_post_logf(post, kAddress, kLostLevel, "camera %u: %s lost: %s; retrying", cameraId, camera.shown.c_str(),
                    reason.c_str());
    }
    if (!pause(retry)) break;
    retry = std::min(retry * 2, kLongestRetry);
  }
}

void* cameraThread(void* raw) {
  try {
    runCamera(*static_cast<Camera*>(raw));
  } catch (...) {
  }
  return nullptr;
}

// Starts a thread of its own for the camera, on a small stack: one camera
// blocked in FFmpeg (connecting, or waiting for a picture) holds up no other.
void startThread(Camera& camera) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    pthread_attr_setstacksize(&attributes, std::max(kCameraStack, static_cast<size_t>(PTHREAD_STACK_MIN)));
    error = pthread_create(&camera.thread, &attributes, cameraThread, &camera);
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    dvr_post_logf(post, kAddress, kLostLevel, "camera %u: not started: no thread for it (%s)",
                  static_cast<unsigned>(camera.settings.id), std::strerror(error));
    return;
  }
  camera.ownThread = true;
  char name[16];
  std::snprintf(name, sizeof name, "cam %u", static_cast<unsigned>(camera.settings.id));
  pthread_setname_np(camera.thread, name);
}

// Worker thread: waits for Open's settings, then runs the first camera itself
// and every other one on a thread of its own, which it joins before it returns.
void runWorker() {
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [] { return opened || stopping; });
    if (stopping || cameras.empty()) return;
  }
  for (size_t i = 1; i < cameras.size(); ++i) startThread(*cameras[i]);
  runCamera(*cameras[0]);
  for (const auto& camera : cameras)
    if (camera->ownThread) pthread_join(camera->thread, nullptr);
}

// Main thread, after the worker stopped: the summary beside, then renamed
// into place, so a reader never sees half of it. The first lines are totals
// over every camera; then a line per camera, in the order of the settings.
void writeSummary() {
  std::string text;
  char line[512];
  unsigned long long frames = 0, keyFrames = 0, dropped = 0, connections = 0, outages = 0;
  for (const auto& c : cameras) {
    frames += c->framesPosted.load();
    keyFrames += c->keyFramesPosted.load();
    dropped += c->framesDropped.load();
    connections += c->connections.load();
    outages += c->outages.load();
  }
  const uint32_t size = lastSize.load();
  std::snprintf(line, sizeof line,
               "frames posted: %llu\nkey frames posted: %llu\nframes dropped: %llu\nconnections: %llu\n"
               "outages: %llu\nsize: %ux%u\n",
               frames, keyFrames, dropped, connections, outages, size >> 16, size & 0xffff);
  text += line;
  for (const auto& c : cameras) {
    const uint32_t cameraSize = c->size.load();
    std::snprintf(line, sizeof line,
                 "camera %u: frames %llu key %llu dropped %llu connections %llu outages %llu stalls %llu "
                 "size %ux%u\n",
                 static_cast<unsigned>(c->settings.id), static_cast<unsigned long long>(c->framesPosted.load()),
                 static_cast<unsigned long long>(c->keyFramesPosted.load()),
                 static_cast<unsigned long long>(c->framesDropped.load()),
                 static_cast<unsigned long long>(c->connections.load()),
                 static_cast<unsigned long long>(c->outages.load()), static_cast<unsigned long long>(c->stalls.load()),
                 cameraSize >> 16, cameraSize & 0xffff);
    text += line;
  }
  // On a full disk the previous summary stays, and the line says so.
  const std::string why = media_files::replaceWhole("rtspcam.summary", text);
  if (!why.empty())
    dvr_post_logf(post, kAddress, kFileLevel, "rtspcam.summary not written (%s); the previous one is kept",
                  why.c_str());
}

}  // namespace

// ---- entry points ----------------------------------------------------------------
// None of them lets an exception out: the core is C and would not survive it.

DVR_EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  post = parms->postEvent;
  // A library loaded again may keep its statics: start from a clean state.
  opened = workerInside = stopping = false;
  stopFlag = false;
  cameras.clear();
  lastSize = 0;
  av_log_set_level(AV_LOG_QUIET);  // our own lines say what matters; FFmpeg would write to the core's console
  avformat_network_init();
  desc->address = kAddress;
  // No receive bits: the camera produces and receives nothing.
  desc->wantsWorkerThread = 1;
  return 0;
}

DVR_EXPORT int32_t Unload(const UnloadParms*, UnloadResult*) {
  cameras.clear();  // the core joined the worker, which joined every camera's thread
  avformat_network_deinit();
  return 0;
}

DVR_EXPORT int32_t Open(const OpenParms*, OpenResult*) {
  try {
    for (auto& settings : readSettings()) {
      cameras.push_back(std::make_unique<Camera>(std::move(settings)));
      cameras.back()->shown = rtspcam::loggableUrl(cameras.back()->settings.url);
    }
  } catch (...) {
    cameras.clear();  // out of memory: no camera runs
  }
  std::lock_guard guard(lock);
  opened = true;
  changed.notify_all();
  return 0;
}

DVR_EXPORT int32_t Close(const CloseParms*, CloseResult*) {
  try {
    std::unique_lock guard(lock);
    stopping = true;
    stopFlag = true;
    changed.notify_all();
    // Every camera's thread notices within a fraction of a second, and the
    // worker joins them; the bound only keeps a wedged library from holding
    // up the core's shutdown for ever.
    changed.wait_for(guard, std::chrono::seconds(10), [] { return !workerInside; });
    guard.unlock();
    writeSummary();
  } catch (...) {
  }
  return 0;
}

// Worker thread, lent by the core from the end of the load pass; the core
// joins it before "Unload", so it returns once Close was called.
DVR_EXPORT int32_t IOCTL(const IoctlParms* parms, IoctlResult*) {
  if (parms->code != DVR_IOCTL_WORKER_THREAD) return 0;
  {
    std::lock_guard guard(lock);
    if (stopping) return 0;
    workerInside = true;
  }
  try {
    runWorker();
  } catch (...) {
  }
  std::lock_guard guard(lock);
  workerInside = false;
  changed.notify_all();
  return 0;
}
