// tsrecorder's recovery of segments left open by a crash, and its bound on
// the searches served at once. Header-only, no FFmpeg: the segment's bytes
// are read as the MPEG-TS packets our muxer wrote.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tsrecorder {

constexpr uint64_t kTsPacket = 188;

// How much of a segment left open by a crash holds whole frames.
struct Tail {
  uint64_t keep = 0;     // bytes to keep: the end of the last whole frame
  bool damaged = false;  // a packet without its sync byte came before the end
};

// The length of the prefix of the segment open at `fd` (of `size` bytes)
// that ends with a whole access unit of the video PID, read from `from` (an
// offset where a frame's packets begin; 0: the file's start) on. Every frame
// we write is flushed whole, and its last TS packet is padded with
// adaptation-field stuffing unless its payload happens to fill the packet,
// so: a partial TS packet at the end is cut, and so is a last PES whose last
// packet carries no stuffing (a frame cut short; rarely a whole frame that
// filled its last packet exactly: at worst one frame more is lost).
inline Tail wholeFramesEnd(int fd, uint64_t size, uint64_t from, uint16_t videoPid = 0x100) {
  Tail tail;
  from -= from % kTsPacket;
  if (from > size) from = 0;
  const uint64_t end = size - size % kTsPacket;
  uint64_t lastStart = from;   // where the last PES of the video began
  uint64_t lastWhole = from;   // the end of the last PES known to be whole
  bool open = false;           // a PES of the video has begun and not been seen to end
  std::vector<uint8_t> buffer(kTsPacket * 512);
  uint64_t at = from;
  while (at < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
    const ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n <= 0) break;
    const size_t packets = static_cast<size_t>(n) / kTsPacket;
    if (packets == 0) break;
    for (size_t i = 0; i < packets; ++i, at += kTsPacket) {
      const uint8_t* p = buffer.data() + i * kTsPacket;
      if (p[0] != 0x47) {
        tail.damaged = true;
        tail.keep = open ? lastStart : lastWhole;
        return tail;
      }
      const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1f) << 8) | p[2]);
      if (pid != videoPid) continue;
      const bool unitStart = (p[1] & 0x40) != 0;
      const uint8_t control = (p[3] >> 4) & 3;
      if (unitStart) {
        lastStart = at;
        open = true;
      }
      // Stuffing: an adaptation field longer than its flags (and PCR) need.
      bool stuffed = false;
      if (control == 3) {  // adaptation field and payload: not a packet of PCR alone
        const uint8_t length = p[4];
        const uint8_t needed = length == 0 ? 0 : static_cast<uint8_t>(1 + ((p[5] & 0x10) != 0 ? 6 : 0));
        stuffed = length == 0 || length > needed;
      }
      if (open && stuffed) {
        lastWhole = at + kTsPacket;
        open = false;
      }
    }
  }
  tail.keep = open ? lastStart : lastWhole;
  return tail;
}

// At most `most` searches read at once; the others wait their turn, in no
// particular order, and leave the queue when cancelled or when `closing`.
class SearchGate {
 public:
  void setMost(size_t most) {
    std::lock_guard guard(lock_);
    most_ = most == 0 ? 1 : most;
    turn_.notify_all();
  }
  // True once the caller may read; false when `stop()` says so while it
  // waited (asked every 100 ms).
  bool enter(const std::function<bool()>& stop) {
    std::unique_lock guard(lock_);
    while (busy_ >= most_) {
      if (stop()) return false;
      turn_.wait_for(guard, std::chrono::milliseconds(100));
    }
    ++busy_;
    return true;
  }
  void leave() {
    std::lock_guard guard(lock_);
    --busy_;
    turn_.notify_one();
  }
  void wakeAll() { turn_.notify_all(); }

 private:
  std::mutex lock_;
  std::condition_variable turn_;
  size_t busy_ = 0, most_ = 8;
};

}  // namespace tsrecorder
