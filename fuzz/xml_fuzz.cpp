// parseXml on outside bytes, then the readers the configuration uses on what
// it yields. Input: a lookup path, a line feed, then the document text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/xml.h"
#include "fuzz_support.h"

using namespace tl::core;
using tl::core::fuzz::require;

namespace {

// The integer rule stated independently: optional "-", digits, rest ignored,
// 32-bit signed range.
std::optional<int32_t> referenceInt(std::string_view value) {
  const bool negative = value.starts_with('-');
  std::size_t i = negative ? 1 : 0;
  const std::size_t digitsStart = i;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
  if (i == digitsStart) return std::nullopt;
  std::size_t first = digitsStart;  // leading zeros do not count towards the range
  while (first + 1 < i && value[first] == '0') ++first;
  if (i - first > 10) return std::nullopt;
  const long long magnitude = std::stoll(std::string(value.substr(first, i - first)));
  const long long n = negative ? -magnitude : magnitude;
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

void checkValue(std::string_view value) {
  require(parseXmlInt(value) == referenceInt(value));
  (void)parseXmlFlag(value);
}

void walk(const XmlNode& node, int depth) {
  require(depth <= kXmlMaxDepth + 1);
  for (const XmlAttribute* a = node.first_attribute(); a; a = a->next_attribute()) {
    checkValue({a->value(), a->value_size()});
    require(findAttribute(node, {a->name(), a->name_size()}) != nullptr);
  }
  for (const XmlNode* child = node.first_node(); child; child = child->next_sibling()) walk(*child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view path = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
  const std::string_view text = newline == std::string_view::npos ? input : input.substr(newline + 1);

  checkValue(input);

  // Parsed from a private copy: the parser must not keep pointers into the
  // caller's text, so the copy is released before the document is read.
  const auto doc = std::make_unique<XmlDocument>();
  {
    const std::string copy(text);
    try {
      parseXml(*doc, copy.data(), copy.size());
    } catch (const std::runtime_error&) {
      return 0;
    }
  }

  walk(*doc, 0);
  for (const std::string_view p : {path, std::string_view("qDVR/Memory"), std::string_view("qDVR/Modules/Module"),
                                   std::string_view("qDVR/Modules/Module/")}) {
    if (const XmlNode* found = findXmlNode(*doc, p)) walk(*found, 0);
  }

  // What the store and the status writer rely on: the measured size is the
  // printed size, in both layouts.
  for (const int flags : {kXmlIndented, kXmlCompact}) {
    std::string printed;
    printXml(printed, *doc, flags);
    require(printed.size() == measureXml(*doc, flags));
  }
  return 0;
}
