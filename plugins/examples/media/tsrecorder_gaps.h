// tsrecorder's gap journal: <camera folder>/gaps.log, one line a gap,
//   gap <from ms> <to ms> <reason>
// appended once the gap has ended (the camera records again).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

// Appends one gap line to `cameraDir`/gaps.log in a single write(), so a
// reader sees the whole line or, after a crash, a line without its newline
// (which readers ignore). True when the whole line was written.
inline bool appendGap(const std::string& cameraDir, uint64_t fromMs, uint64_t toMs, const char* reason) {
  char line[160];
  const int length = std::snprintf(line, sizeof line, "gap %llu %llu %s\n", static_cast<unsigned long long>(fromMs),
                                   static_cast<unsigned long long>(toMs), reason);
  if (length <= 0 || length >= static_cast<int>(sizeof line)) return false;
  const int fd = open((cameraDir + "/gaps.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ssize_t n;
  do n = write(fd, line, static_cast<size_t>(length));
  while (n < 0 && errno == EINTR);
  close(fd);
  return n == length;
}
