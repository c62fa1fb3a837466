// tsrecorder's settings file: its one element's attributes, told apart from a
// damaged file, and the words for a value that is refused.
#pragma once

#include <sys/statvfs.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>

namespace tsrecorder_settings {

// The attributes of the <tsrecorder> element of `xml`; false, with `why` in
// words for the log, when the file is damaged (no such element, one not
// closed, an attribute without its value or closing quote), and then none.
inline bool parseElement(const std::string& xml, std::map<std::string, std::string>& attributes, std::string& why) {
  static const std::string open = "<tsrecorder";
  size_t at = 0;
  for (;;) {
    at = xml.find(open, at);
    if (at == std::string::npos) {
      why = "no <tsrecorder> element";
      return false;
    }
    at += open.size();
    if (at < xml.size() && (std::isspace(static_cast<unsigned char>(xml[at])) || xml[at] == '/' || xml[at] == '>'))
      break;
  }
  const auto space = [&] {
    while (at < xml.size() && std::isspace(static_cast<unsigned char>(xml[at]))) ++at;
  };
  for (;;) {
    space();
    if (at >= xml.size()) {
      why = "the <tsrecorder> element is not closed";
      return false;
    }
    if (xml.compare(at, 2, "/>") == 0) return true;
    if (xml[at] == '>') {
      if (xml.find("</tsrecorder", at) != std::string::npos) return true;
      why = "the <tsrecorder> element is not closed";
      return false;
    }
    const size_t nameAt = at;
    while (at < xml.size() && (std::isalnum(static_cast<unsigned char>(xml[at])) || xml[at] == '_' || xml[at] == '-' ||
                               xml[at] == ':' || xml[at] == '.'))
      ++at;
    const std::string name = xml.substr(nameAt, at - nameAt);
    space();
    if (name.empty() || at >= xml.size() || xml[at] != '=') {
      why = name.empty() ? "not an attribute in the <tsrecorder> element" : "attribute " + name.substr(0, 32) + " without a value";
      return false;
    }
    ++at;
    space();
    const char quote = at < xml.size() ? xml[at] : '\0';
    const size_t end = quote == '"' || quote == '\'' ? xml.find(quote, at + 1) : std::string::npos;
    if (end == std::string::npos) {
      why = "attribute " + name.substr(0, 32) + " without its quoted value";
      return false;
    }
    attributes.emplace(name, xml.substr(at + 1, end - at - 1));
    at = end + 1;
  }
}

inline bool parse(const std::string& xml, std::map<std::string, std::string>& attributes, std::string& why) {
  attributes.clear();
  if (parseElement(xml, attributes, why)) return true;
  attributes.clear();
  return false;
}

// A refused value as the log shows it: at most 32 characters, a control
// character as '?', so that a long or binary value never floods the log.
inline std::string shown(const std::string& value) {
  std::string text = value.substr(0, 32);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return value.size() > 32 ? text + "..." : text;
}

// What the folder's filesystem holds in all for an unprivileged writer (its
// size less the blocks reserved for root); 0 when not known.
inline uint64_t capacityBytes(const std::string& dir) {
  struct statvfs status {};
  if (statvfs(dir.c_str(), &status) != 0) return 0;
  const uint64_t reserved = status.f_bfree > status.f_bavail ? status.f_bfree - status.f_bavail : 0;
  return (static_cast<uint64_t>(status.f_blocks) - reserved) * status.f_frsize;
}

}  // namespace tsrecorder_settings
