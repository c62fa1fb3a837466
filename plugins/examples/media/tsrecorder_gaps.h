// tsrecorder: the stretches a camera did not record, with their reasons. The
// gap journal per camera (<folder>/<id>/gaps.log), the writer's view of a
// camera's frame times (breaks, clock steps, and the offset that keeps them
// off footage already stored), and the timeline a timeline request answers.
// Part of the tsrecorder example plug-in; header-only so its tests can
// include it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "replace_file.h"

namespace tsrecorder {

// One frame interval in ms at `millifps` frames per 1000 s; 0 when unknown.
inline uint64_t frameInterval(uint32_t millifps) {
  return millifps > 0 ? (1000000u + millifps / 2) / millifps : 0;
}
// A break between two frames shorter than this is no gap.
inline uint64_t gapThreshold(uint32_t millifps) { return std::max<uint64_t>(1000, 3 * frameInterval(millifps)); }
// A frame further ahead of the one before it than this, with no other
// reason known, follows a step of the wall clock.
inline uint64_t stepThreshold(uint32_t millifps) { return std::max<uint64_t>(2000, 3 * frameInterval(millifps)); }

// Appends "gap <from> <to> <reason>\n" to the camera's gaps.log and syncs
// it; false when it could not be written whole.
inline bool appendGap(const std::string& cameraDir, uint64_t fromMs, uint64_t toMs, const char* reason) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, "gap %llu %llu %s\n", static_cast<unsigned long long>(fromMs),
                              static_cast<unsigned long long>(toMs), reason);
  if (n <= 0 || n >= static_cast<int>(sizeof line)) return false;
  const int fd = open((cameraDir + "/gaps.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = media_files::writeAll(fd, line, static_cast<size_t>(n));
  ok = ok && fsync(fd) == 0;
  close(fd);
  return ok;
}

struct GapLine {
  uint64_t from = 0, to = 0;
  std::string reason;
};

// The camera's journal, in file order. A line without its newline (a
// write cut short) or of another shape is left out.
inline std::vector<GapLine> readGaps(const std::string& cameraDir) {
  std::vector<GapLine> gaps;
  std::string text;
  if (FILE* in = std::fopen((cameraDir + "/gaps.log").c_str(), "rb")) {
    char buffer[8192];
    size_t n;
    while (text.size() < (16u << 20) && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    std::fclose(in);
  }
  size_t at = 0;
  for (size_t eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1) {
    const std::string line = text.substr(at, eol - at);
    unsigned long long from = 0, to = 0;
    int reasonAt = 0;
    if (std::sscanf(line.c_str(), "gap %llu %llu %n", &from, &to, &reasonAt) == 2 && reasonAt > 0 &&
        static_cast<size_t>(reasonAt) < line.size() && from <= to)
      gaps.push_back({from, to, line.substr(static_cast<size_t>(reasonAt))});
  }
  return gaps;
}

// The stored footage of a camera around a time: the end of the stretch of
// its segments (each from its start to its last frame's end, touching ones
// joined) that holds the time, the time itself when none does; and the start
// of its first segment after that end (UINT64_MAX: none).
struct Stretch {
  uint64_t end = 0;
  uint64_t next = UINT64_MAX;
};

// The writer's view of one camera's frame times. A frame keeps its own (wall
// clock) time, except that no frame is recorded at a time the camera's stored
// footage already covers: one that falls in it, and every later frame of the
// camera, takes an offset that moves it just after that footage, and the
// offset only grows while it lasts (recorded times do not go back), so
// segments never overlap and names sort as their times. A frame stamped
// before the camera's last recorded frame (the wall clock was set back) ends
// the open segment and is journaled as a gap "clock step" of no length at the
// last frame's end; a step ahead first gives back as much of the offset as it
// can without going before the last recorded frame. Occupancy is looked up
// (`occupied(t)` returns the Stretch at t; next 0 while not known yet) only
// when a frame goes back, at the first frame, and when recorded times reach
// the next stored segment. A break of gapThreshold or more in the frames'
// own times is a gap, journaled with its reason once the first frame after it
// is recorded.
class CameraTimes {
 public:
  // What the writer does with a frame it takes.
  struct Taken {
    uint64_t millis = 0;    // its recorded time
    bool cut = false;       // the open segment ends before it
    uint64_t stepBack = 0;  // ms the wall clock was set back, else 0
    uint64_t stepAhead = 0; // ms the wall clock jumped ahead, else 0
    uint64_t covered = 0;   // ms it was moved on past stored footage, else 0
  };

  // The camera's last stored frame, from an earlier run: its first frame this
  // run after it follows a gap "core not running".
  void stored(uint64_t lastMillis) {
    known_ = true;
    last_ = lastSeen_ = lastMillis;
  }

  // A frame taken by the writer, stamped `stamped` by its camera, with the
  // gap reason its details carry and whether frames of it were dropped
  // (queue full) just before it.
  template <typename Occupied>
  Taken take(uint64_t stamped, uint32_t millifps, uint32_t cameraReason, bool afterDrop, Occupied&& occupied) {
    if (cameraReason != 0) reason_ = cameraReason;
    dropped_ = dropped_ || afterDrop;
    const uint64_t interval = std::max<uint64_t>(1, frameInterval(millifps));
    Taken out;
    uint64_t t = stamped + offset_;
    const bool stepped = known_ && t > lastSeen_ + stepThreshold(millifps);
    const bool otherReason = !thisRun_ || reason_ != 0 || dropped_;
    if (stepped && !otherReason) {
      out.stepAhead = t - lastSeen_ - interval;
      // Give back what of the offset the step allows: not before the last frame's end.
      const uint64_t back = std::min(offset_, t - std::min(t, last_ + interval));
      offset_ -= back;
      t -= back;
    }
    // A step back: before the last frame recorded, and not the frames that
    // follow one already taken.
    const bool goesBack = known_ && t < last_ && !(backPending_ && t >= lastSeen_);
    if (goesBack) {
      out.stepBack = last_ + interval - t;
      backPending_ = true;
    }
    const uint64_t own = t;  // before it is moved on past stored footage
    if (!known_ || goesBack || t >= next_) {
      const Stretch stretch = occupied(t);
      next_ = stretch.next;
      if (stretch.end > t) {
        out.covered = stretch.end - t;
        offset_ += out.covered;
        t = stretch.end;
      }
    }
    out.millis = t;
    if (!known_) {
      lastSeen_ = t;
      return out;
    }
    if (goesBack) {
      // Going on right after the last frame (it fell in the open segment's own
      // footage) keeps the segment; elsewhere a new one begins.
      out.cut = t != last_ + interval;
      if (!open_) open(last_ + interval, "clock step", true);
    } else if (!open_ && own >= last_ + gapThreshold(millifps)) {
      const char* why = nullptr;
      if (!thisRun_)
        why = "core not running";
      else if (reason_ == 1)
        why = "camera lost";
      else if (reason_ == 2)
        why = "camera stalled";
      else if (dropped_)
        why = "queue full";
      else if (stepped)
        why = "clock step";
      open(last_ + frameInterval(millifps), why, false);
      out.cut = true;
    } else if (out.covered != 0) {
      out.cut = true;  // moved on past stored footage: a segment never spans it
    }
    lastSeen_ = t;
    return out;
  }

  // The frame taken last was recorded at `millis` (as read back). True with
  // `gap` filled when a gap with a known reason ended at it.
  bool recorded(uint64_t millis, GapLine& gap) {
    const bool ended = open_ && reasonOfGap_ != nullptr;
    if (ended)
      gap = point_ ? GapLine{from_, from_, reasonOfGap_} : GapLine{std::min(from_, millis), millis, reasonOfGap_};
    open_ = point_ = backPending_ = false;
    reasonOfGap_ = nullptr;
    reason_ = 0;
    dropped_ = false;
    known_ = thisRun_ = true;
    last_ = millis;
    return ended;
  }

  bool recordedThisRun() const { return thisRun_; }

 private:
  void open(uint64_t from, const char* why, bool point) {
    open_ = true;
    point_ = point;
    from_ = from;
    reasonOfGap_ = why;
  }

  bool known_ = false;    // a last recorded frame is known, of this run or stored
  bool thisRun_ = false;  // a frame was recorded this run
  uint64_t last_ = 0;     // recorded time of the last frame recorded
  uint64_t lastSeen_ = 0; // recorded time of the last frame taken, recorded or not
  uint64_t offset_ = 0;   // added to every stamped time of the camera
  uint64_t next_ = 0;     // start of the next stored segment: times reaching it look occupancy up
  uint32_t reason_ = 0;   // the camera's gap reason since the last frame recorded
  bool dropped_ = false;  // frames dropped (queue full) since the last frame recorded
  bool backPending_ = false;  // a step back was taken and no frame recorded since
  bool open_ = false;     // a gap began at from_ and has not ended
  bool point_ = false;    // it has no length: a step back
  uint64_t from_ = 0;
  const char* reasonOfGap_ = nullptr;  // nullptr: none known, nothing journaled
};

// ---- the timeline ----------------------------------------------------------

// A stored segment as the timeline needs it: its first and last frame.
struct SegmentTimes {
  uint64_t start = 0, last = 0;
  uint32_t millifps = 0;
};

struct TimelineItem {
  bool span = false;
  uint64_t from = 0, to = 0;
  std::string reason;  // of a gap
};

// The reason of the journal line covering most of [from, to] (a point gap: a
// line holding it); empty when none does.
inline std::string journalReason(const std::vector<GapLine>& journal, uint64_t from, uint64_t to) {
  const GapLine* best = nullptr;
  uint64_t most = 0;
  for (const GapLine& g : journal) {
    if (from == to) {
      if (g.from <= from && from <= g.to && best == nullptr) best = &g;
      continue;
    }
    const uint64_t a = std::max(from, g.from), b = std::min(to, g.to);
    if (b > a && b - a > most) {
      most = b - a;
      best = &g;
    }
  }
  return best != nullptr ? best->reason : std::string();
}

// Appends the gap [from, to] with the reason the journal gives it. Without
// one, a gap the recorder's start falls in is "core not running" up to that
// start when the camera was recorded before it (else "unknown": nothing says
// why), and `otherwise` after it, unless the camera's frames came within
// `soon` of the start; any other gap is `otherwise`.
inline void addGap(std::vector<TimelineItem>& items, const std::vector<GapLine>& journal, uint64_t from, uint64_t to,
                   uint64_t runStart, bool recordedBefore, uint64_t soon, const char* otherwise) {
  // Journal lines that each cover a part of the gap name their parts (writes
  // failing up to a stop, then the core not running up to the next start);
  // a hole of under a second between them goes to the part before it.
  std::vector<const GapLine*> parts;
  for (const GapLine& g : journal)
    if (std::min(to, g.to) > std::max(from, g.from)) parts.push_back(&g);
  if (parts.size() > 1) {
    std::sort(parts.begin(), parts.end(), [](const GapLine* a, const GapLine* b) { return a->from < b->from; });
    const size_t first = items.size();
    uint64_t at = from;
    for (const GapLine* g : parts) {
      const uint64_t a = std::max(at, g->from), b = std::min(to, g->to);
      if (b <= a) continue;
      if (a > at && (items.size() == first || a - at >= 1000)) items.push_back({false, at, a, otherwise});
      if (items.size() > first) items.back().to = a;
      items.push_back({false, a, b, g->reason});
      at = b;
    }
    if (at < to && to - at < 1000) items.back().to = to;
    else if (at < to) items.push_back({false, at, to, otherwise});
    return;
  }
  std::string reason = journalReason(journal, from, to);
  if (!reason.empty() || !(from < runStart && runStart <= to)) {
    items.push_back({false, from, to, reason.empty() ? otherwise : reason});
    return;
  }
  const std::string before = recordedBefore ? "core not running" : "unknown";
  const uint64_t cut = to - runStart < soon || before == otherwise ? to : runStart;
  items.push_back({false, from, cut, before});
  if (cut < to) items.push_back({false, cut, to, otherwise});
}

// The camera's spans and gaps around [from, to], in time order, not yet
// clipped. `segments`: by start, including the one before `from` and the one
// after `to` when there are such. Adjacent segments (the break between them
// shorter than gapThreshold) make one span, and a journaled gap inside a span
// (a clock set back, frames dropped within a segment) splits it. After the
// last span, a gap goes on to min(to, now) with `ongoing` as its reason when
// no other is known.
inline std::vector<TimelineItem> timeline(const std::vector<SegmentTimes>& segments,
                                          const std::vector<GapLine>& journal, uint64_t from, uint64_t to,
                                          uint64_t now, uint64_t runStart, const char* ongoing) {
  struct Span {
    uint64_t from, to, last;
    uint32_t millifps;
  };
  std::vector<Span> spans;
  for (const SegmentTimes& s : segments) {
    const uint64_t end = std::max(s.last, s.start) + frameInterval(s.millifps);
    if (!spans.empty() && s.start >= spans.back().from &&
        s.start < spans.back().last + gapThreshold(spans.back().millifps)) {
      spans.back().to = std::max(spans.back().to, end);
      spans.back().last = std::max(spans.back().last, s.last);
    } else {
      spans.push_back({s.start, end, std::max(s.last, s.start), s.millifps});
    }
  }
  std::vector<TimelineItem> items;
  const uint64_t until = std::min(to, now);
  if (spans.empty()) {
    if (from < until) addGap(items, journal, from, until, runStart, false, 0, ongoing);
    return items;
  }
  if (spans.front().from > from)
    addGap(items, journal, from, spans.front().from, runStart, false, gapThreshold(spans.front().millifps), "unknown");
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) {
      const uint64_t a = items.back().to, b = std::max(a, spans[i].from);
      addGap(items, journal, a, b, runStart, true, gapThreshold(spans[i].millifps), "unknown");
    }
    // Journaled gaps inside the span cut it: one of no length (a clock set
    // back) also at its end; one with a length only where no segment was
    // recorded since (a clock set back records into earlier times).
    std::vector<const GapLine*> inside;
    for (const GapLine& g : journal) {
      if (g.from <= spans[i].from || g.to > spans[i].to || (g.from != g.to && g.to == spans[i].to)) continue;
      const bool filled = g.from != g.to && std::any_of(segments.begin(), segments.end(), [&](const SegmentTimes& s) {
        return s.start < g.to && std::max(s.last, s.start) + frameInterval(s.millifps) > g.from;
      });
      if (!filled) inside.push_back(&g);
    }
    std::sort(inside.begin(), inside.end(), [](const GapLine* a, const GapLine* b) { return a->from < b->from; });
    uint64_t at = spans[i].from;
    for (const GapLine* g : inside) {
      if (g->from < at) continue;  // overlaps one already taken: damage
      items.push_back({true, at, g->from, {}});
      items.push_back({false, g->from, g->to, g->reason});
      at = g->to;
    }
    if (at < spans[i].to) items.push_back({true, at, spans[i].to, {}});
  }
  const uint64_t end = items.back().to;
  if (until > end && until - end >= gapThreshold(spans.back().millifps))
    addGap(items, journal, end, until, runStart, true, gapThreshold(spans.back().millifps), ongoing);
  return items;
}

// The timeline's lines clipped to [from, to]: "span <from> <to>" and
// "gap <from> <to> <reason>", each ending in "\n".
inline std::vector<std::string> timelineLines(const std::vector<TimelineItem>& items, uint64_t from, uint64_t to) {
  std::vector<std::string> lines;
  for (const TimelineItem& item : items) {
    if (item.to < from || item.from > to) continue;
    const uint64_t a = std::max(item.from, from), b = std::min(item.to, to);
    if (a == b && item.from != item.to) continue;  // touches the window at one point only
    lines.push_back((item.span ? "span " : "gap ") + std::to_string(a) + " " + std::to_string(b) +
                    (item.span ? "" : " " + item.reason) + "\n");
  }
  return lines;
}

}  // namespace tsrecorder
