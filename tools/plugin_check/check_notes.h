// The lines the checked core (a child process) sends the checker, one write
// each on a pipe, so that what was written before a crash or a hang is never
// lost: "<tag>\t<plug-in file>\t<text>\n".
#pragma once

#include <string>
#include <string_view>

namespace dvrcheck {

// A fault of the plug-in, in plain words for its author.
inline constexpr std::string_view kFault = "fault";
// What the plug-in described of itself.
inline constexpr std::string_view kInfo = "info";
// The traffic has been posted; text: the plug-in's id (hex) when it has one.
inline constexpr std::string_view kReady = "ready";
// The unload pass waits for / has joined a lent thread; text: "reader" or "worker".
inline constexpr std::string_view kJoining = "joining";
inline constexpr std::string_view kJoined = "joined";
// What the core is doing now, for a crash or a hang to be placed.
inline constexpr std::string_view kPhase = "phase";
// A call into a plug-in on the main or I/O thread has not returned within
// the bound (the fault itself comes as its own note), and has since returned.
inline constexpr std::string_view kStuck = "stuck";
inline constexpr std::string_view kReturned = "returned";
// What the driver sent, in words.
inline constexpr std::string_view kSent = "sent";
// The core object is gone and the process exits.
inline constexpr std::string_view kDone = "done";

struct Note {
  std::string tag;
  std::string file;
  std::string text;
};

// Splits one line (without its newline); false when it has no tag.
inline bool parseNote(std::string_view line, Note& note) {
  const auto first = line.find('\t');
  note.tag = std::string(line.substr(0, first));
  note.file.clear();
  note.text.clear();
  if (first == std::string_view::npos) return !note.tag.empty();
  const auto rest = line.substr(first + 1);
  const auto second = rest.find('\t');
  note.file = std::string(rest.substr(0, second));
  if (second != std::string_view::npos) note.text = std::string(rest.substr(second + 1));
  return !note.tag.empty();
}

}  // namespace dvrcheck
