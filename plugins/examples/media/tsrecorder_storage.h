// tsrecorder's storage: where the recordings may go, how much room they may
// take, and which segments make room when they take too much.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace tsrecorder_storage {

// The operator's limits; 0: none.
struct Limits {
  uint64_t maxBytes = 0;      // the recordings' files together
  uint64_t minFreeBytes = 0;  // free space kept on their filesystem
  bool any() const { return maxBytes != 0 || minFreeBytes != 0; }
};

// A byte count of the settings: decimal digits, 1..2^63.
inline bool parseBytes(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long n = std::stoull(text);
  if (n == 0 || n > (1ull << 63)) return false;
  value = n;
  return true;
}

// Space on the filesystem of `dir` that an unprivileged writer may still use;
// none known: as good as unlimited, so nothing is deleted for it.
inline uint64_t freeBytes(const std::string& dir) {
  struct statvfs status {};
  if (statvfs(dir.c_str(), &status) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
}

// What a file takes on its disk.
inline uint64_t allocatedBytes(const struct stat& status) { return static_cast<uint64_t>(status.st_blocks) * 512; }

// The gap reason a failed write means.
inline const char* gapReason(int error) { return error == ENOSPC || error == EDQUOT ? "disk full" : "write error"; }

// Whether the `folder` setting can be recorded into: empty when it can, else
// why not, in words for the log. A relative folder is taken in the working
// directory and made when missing (`create`); an absolute one (a card's mount
// point) must already be there, so an absent card never fills the root
// filesystem instead.
inline std::string folderProblem(const std::string& folder, bool& create) {
  create = false;
  if (folder.empty()) return "empty";
  if (folder.size() > 1024) return "longer than 1024 characters";
  for (const char c : folder)
    if (static_cast<unsigned char>(c) < 0x20) return "a control character in it";
  const bool absolute = folder[0] == '/';
  if (!absolute) {
    // "..", or a path component of it, climbs out of the working directory.
    for (size_t at = 0; at <= folder.size();) {
      const size_t end = std::min(folder.find('/', at), folder.size());
      if (folder.compare(at, end - at, "..") == 0) return "a relative path with \"..\"";
      at = end + 1;
    }
  }
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) {
    if (errno == ENOENT && !absolute) {
      create = true;
      return {};
    }
    return std::strerror(errno);
  }
  if (!S_ISDIR(status.st_mode)) return "not a directory";
  if (access(folder.c_str(), W_OK | X_OK) != 0) return std::string("not writable: ") + std::strerror(errno);
  return {};
}

// The oldest segments across cameras that may go, oldest first, until their
// bytes reach `need`: never one `keep` says stays (a camera's open segment, a
// segment a search is reading). `catalog` maps camera ids to maps of start ->
// segment with a `bytes` member. The cost is the segments chosen (and those
// kept on the way), a heap of one entry per camera: never the whole catalog.
template <class Catalog, class Keep>
std::vector<std::pair<uint32_t, uint64_t>> oldestFirst(const Catalog& catalog, uint64_t need, Keep keep,
                                                       uint64_t& chosenBytes) {
  using Iterator = typename Catalog::mapped_type::const_iterator;
  struct Next {
    uint64_t start;
    uint32_t camera;
    Iterator it, end;
    bool operator>(const Next& other) const {
      return start != other.start ? start > other.start : camera > other.camera;
    }
  };
  std::priority_queue<Next, std::vector<Next>, std::greater<Next>> heads;
  for (const auto& [camera, segments] : catalog)
    if (!segments.empty()) heads.push({segments.begin()->first, camera, segments.begin(), segments.end()});
  std::vector<std::pair<uint32_t, uint64_t>> chosen;
  chosenBytes = 0;
  while (chosenBytes < need && !heads.empty()) {
    Next next = heads.top();
    heads.pop();
    if (!keep(next.it->second)) {
      chosen.emplace_back(next.camera, next.it->first);
      chosenBytes += next.it->second.bytes;
    }
    if (++next.it != next.end) {
      next.start = next.it->first;
      heads.push(next);
    }
  }
  return chosen;
}

}  // namespace tsrecorder_storage
