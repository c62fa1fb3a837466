#include "crypto/random.h"

#include <error.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tl::core {

namespace {

// EX_IOERR from <sysexits.h>: the random source is a device the core cannot work without.
constexpr int kRandomSourceFailed = 74;

}  // namespace

void CoCreateGuid(std::span<uint8_t, 16> out) { CoCreateGuid(out, "/dev/urandom"); }

void CoCreateGuid(std::span<uint8_t, 16> out, const char* path) {
  int fd;
  do {
    // Close-on-exec: plug-ins may start programs, which must not inherit the source.
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) error(kRandomSourceFailed, errno, "CoCreateGuid(): open: %s", path);

  ssize_t got = 0;
  const auto wanted = static_cast<ssize_t>(out.size());
  while (got < wanted) {
    const ssize_t n = ::read(fd, out.data() + got, static_cast<size_t>(wanted - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error(kRandomSourceFailed, errno, "CoCreateGuid(): read: %s", path);
    }
    if (n == 0) {
      error(kRandomSourceFailed, 0, "CoCreateGuid(): read: %s: EOF, got %zd of %zd bytes requested",
            path, got, wanted);
    }
    got += n;
  }

  // Retrying close on Linux could close a descriptor another thread just got,
  // and the bytes are already read, so a failure is only worth a warning.
  if (::close(fd) != 0) error(0, errno, "CoCreateGuid(): close: %s", path);
}

}  // namespace tl::core
