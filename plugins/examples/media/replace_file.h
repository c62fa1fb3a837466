// Replacing a small file whole: written beside, synced, then renamed into
// place, so that a reader finds the previous file or the new one, never a
// torn or empty one (a full disk included).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace media_files {

// Writes all `length` bytes at `fd`, retrying short and interrupted writes;
// false (errno set; ENOSPC for a write of nothing) when it could not.
inline bool writeAll(int fd, const void* bytes, size_t length) {
  const char* at = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t n = write(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Writes `text` to `path` through `path`.tmp; "" when it is in place, else
// what failed, in words for the log ("writing: No space left on device").
// On failure the .tmp is removed and `path` is left as it was.
inline std::string replaceWhole(const std::string& path, const std::string& text, mode_t mode = 0644) {
  const std::string temporary = path + ".tmp";
  const auto failed = [&](const char* step, int error) {
    unlink(temporary.c_str());
    return std::string(step) + ": " + std::strerror(error != 0 ? error : EIO);
  };
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failed("creating", errno);
  if (!writeAll(fd, text.data(), text.size())) {
    const int error = errno;
    close(fd);
    return failed("writing", error);
  }
  if (fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    return failed("syncing", error);
  }
  if (close(fd) != 0) return failed("closing", errno);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return failed("renaming", errno);
  return {};
}

}  // namespace media_files
