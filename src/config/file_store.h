// Whole-file reads and crash-safe whole-file writes for the core's XML files.
// A new version goes in full, synchronously, to "<name>.pending" and is then
// renamed over "<name>", so a reader finds either the previous complete
// document or the new one. Nothing here locks: callers serialise writers.
// Every failure is a std::runtime_error carrying one message text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tl::core {

// Suffix of the side file that holds a version not yet renamed into place.
inline constexpr std::string_view kPendingSuffix = ".pending";

// The whole content of `path` (empty for an empty file). Throws
// "Failed to open|get size of|read <path> - <error text>".
std::string readFile(const std::string& path);

// Replaces `name` by the `length` bytes at `data`: one synchronous write to
// the side file, a rename over `name`, then a flush of the directory so the
// rename itself survives a power cut. Throws "Failed to open <side file> -
// <error text>" or "Failed to write <side file> - <error text>"; a failed
// write removes the side file and leaves `name` untouched. A failed rename is
// not reported: the side file stays and the next readXmlFile adopts it.
void writeFileDurable(const std::string& name, const void* data, std::size_t length);

// writeFileDurable for XML text only. Throws "Failed - not xml content",
// touching no file, unless `text` is longer than 4 bytes and begins "<?xml".
void writeXmlFile(const std::string& name, std::string_view text);

// The newest complete XML version of `name`. A side file that begins "<?xml"
// and parses with a root element is renamed into place and returned; any
// other side file is ignored and, once `name` has been read successfully,
// deleted. Throws the errors of readFile for `name`, the parser's message,
// or "Failed - not xml content".
std::string readXmlFile(const std::string& name);

}  // namespace tl::core
