// XML helpers shared by the configuration reader, the status writer and the
// memory monitor. Documents are RapidXml documents; every function here works
// on one document owned by the calling thread and keeps no state of its own.
// A document carries a 64 KiB memory pool inline, so keep it on the heap
// rather than on a thread's stack.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tl::core {

using XmlDocument = rapidxml::xml_document<char>;
using XmlNode = rapidxml::xml_node<char>;
using XmlAttribute = rapidxml::xml_attribute<char>;

// The core's own ID in the qDVR documents it writes and reads ("-2147483648").
inline constexpr int32_t kCoreXmlId = INT32_MIN;

// Print layouts: indented for files, compact (one line) for event payloads.
// kXmlCompact is RapidXml's print_no_indenting flag.
inline constexpr int kXmlIndented = 0;
inline constexpr int kXmlCompact = 1;

// Deepest element nesting parseXml accepts. The parser recurses once per
// level, so an unbounded depth in outside input would exhaust the stack;
// this many levels take well under 64 KiB of it.
inline constexpr int kXmlMaxDepth = 256;

// Parses `length` bytes of `text` into `doc`, discarding what `doc` held.
// The text ends at its first NUL (bytes after it are ignored, but refused when
// no element came before it); one leading UTF-8 byte-order mark is skipped. The
// text is copied into the document's pool first, so names and values stay
// valid for as long as `doc` lives and `text` may be released at once.
// Only elements and their attributes become nodes; attribute values have the
// predefined entities and numeric character references translated.
// Throws std::runtime_error carrying the parser's message ("expected <",
// "expected ;", ...), or "nesting too deep" beyond kXmlMaxDepth levels.
void parseXml(XmlDocument& doc, const char* text, std::size_t length);

// The node reached from `parent` by a slash-separated path of element names
// ("qDVR/Modules/Module"), taking at each level the first child whose name
// matches exactly; one trailing "/" is accepted. No backtracking to later
// siblings. Returns nullptr when nothing matches; the node belongs to the
// document of `parent`.
XmlNode* findXmlNode(const XmlNode& parent, std::string_view path);

// The first attribute of `element` named exactly `name`, or nullptr.
XmlAttribute* findAttribute(const XmlNode& element, std::string_view name);

// An optional "-", then decimal digits; anything after the digits is ignored.
// Empty values, a leading "+" or blank, no digit, or a value outside the
// 32-bit signed range give no number.
std::optional<std::int32_t> parseXmlInt(std::string_view value);

// A flag attribute is false only for "0" and for "false" in any letter case;
// every other value, the empty one included, is true.
bool parseXmlFlag(std::string_view value);

// Appends the printed document to `out` in the layout chosen by `flags`
// (kXmlIndented or kXmlCompact). Throws only std::bad_alloc.
void printXml(std::string& out, const XmlDocument& doc, int flags);

// The exact number of bytes printXml would append with the same flags.
std::size_t measureXml(const XmlDocument& doc, int flags);

// The compact print of `doc` as a new string. A `sizeHint` above 15 is
// reserved up front, so a measured size avoids regrowing while printing.
std::string xmlToString(const XmlDocument& doc, std::size_t sizeHint);

// Builds a document from elements whose names are literals and whose values
// are copied numbers or views of strings that outlive the document.
class XmlBuilder {
 public:
  explicit XmlBuilder(XmlDocument& doc) : doc_(doc) {}
  // The "<?xml?>" declaration, appended to the document.
  void declaration();
  XmlNode* element(XmlNode& parent, const char* name);
  // A NUL cannot be stored in an XML file (the reader would refuse the whole
  // file), so a value read from outside input ends at its first NUL.
  void text(XmlNode& element, const char* name, std::string_view value);
  void number(XmlNode& element, const char* name, int64_t value);

 private:
  XmlDocument& doc_;
};

}  // namespace tl::core
