#include "config/file_store.h"

#include "config/xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tl::core {

namespace {

constexpr std::string_view kXmlStart = "<?xml";

// The core's documents are a few kilobytes. The whole file is held in memory
// and zero-filled first, so a bound keeps a huge or sparse file from taking
// all of the device's memory.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

[[noreturn]] void fail(std::string_view what, const std::string& path) {
  const int error = errno;
  throw std::runtime_error(std::string(what) + path + " - " +
                           std::generic_category().message(error));
}

// Closes the descriptor on every way out of a scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string pendingName(const std::string& name) { return name + std::string(kPendingSuffix); }

bool looksLikeXml(std::string_view content) {
  return content.starts_with(kXmlStart);
}

// A rename is only durable once the directory holding both names is flushed.
// Failures are not reported, like those of the rename: without the flush a
// power cut may bring back the previous version, but never a damaged one.
void flushDirectoryOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  const FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

void renameIntoPlace(const std::string& pending, const std::string& name) {
  std::rename(pending.c_str(), name.c_str());
  flushDirectoryOf(name);
}

// A side file cut short can still parse when the cut falls right after the
// declaration, so one is trusted only if it holds a root element.
bool isCompleteXml(const std::string& content) {
  if (!looksLikeXml(content)) return false;
  // Heap-allocated: the document carries a large inline memory pool.
  const auto doc = std::make_unique<XmlDocument>();
  try {
    parseXml(*doc, content.data(), content.size());
  } catch (const std::runtime_error&) {
    return false;
  }
  return doc->first_node() != nullptr;
}

}  // namespace

std::string readFile(const std::string& path) {
  // Non-blocking so that a FIFO in place of a file cannot hang the caller in
  // open(); for regular files the flag changes nothing.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) fail("Failed to open ", path);

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("Failed to get size of ", path);
  if (info.st_size > kMaxFileSize) {
    errno = EFBIG;
    fail("Failed to read ", path);
  }

  std::string content(static_cast<std::size_t>(info.st_size), '\0');
  // A short read sets no error number; clearing it first keeps the message
  // from naming some earlier, unrelated failure.
  errno = 0;
  const ssize_t got = ::read(fd.get(), content.data(), content.size());
  if (got < 0 || static_cast<std::size_t>(got) != content.size()) fail("Failed to read ", path);
  return content;
}

void writeFileDurable(const std::string& name, const void* data, std::size_t length) {
  const std::string pending = pendingName(name);
  {
    const FileDescriptor fd(
        ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) fail("Failed to open ", pending);

    errno = 0;
    const ssize_t written = ::write(fd.get(), data, length);
    if (written < 0 || static_cast<std::size_t>(written) != length) {
      const int error = errno;
      // A partial side file must not be mistaken for a finished version.
      ::unlink(pending.c_str());
      errno = error;
      fail("Failed to write ", pending);
    }
  }
  renameIntoPlace(pending, name);
}

void writeXmlFile(const std::string& name, std::string_view text) {
  if (!looksLikeXml(text)) throw std::runtime_error("Failed - not xml content");
  writeFileDurable(name, text.data(), text.size());
}

std::string readXmlFile(const std::string& name) {
  const std::string pending = pendingName(name);
  try {
    std::string content = readFile(pending);
    if (isCompleteXml(content)) {
      renameIntoPlace(pending, name);
      return content;
    }
  } catch (const std::runtime_error&) {
    // No usable side file: the target itself is the newest complete version.
  }

  std::string content = readFile(name);
  if (!looksLikeXml(content)) throw std::runtime_error("Failed - not xml content");
  {
    const auto doc = std::make_unique<XmlDocument>();
    parseXml(*doc, content.data(), content.size());
  }
  ::unlink(pending.c_str());
  return content;
}

}  // namespace tl::core
