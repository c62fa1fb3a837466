#include "config/xml.h"

#include <fmt/format.h>

// Upstream RapidXml 1.13 calls the node printers before declaring them, which
// g++ rejects under two-phase lookup. Debian's header carries these
// declarations; repeating them here keeps the build working with the
// upstream header too.
namespace rapidxml::internal {
template <class OutIt, class Ch>
inline OutIt print_children(OutIt out, const xml_node<Ch>* node, int flags, int indent);
template <class OutIt, class Ch>
inline OutIt print_element_node(OutIt out, const xml_node<Ch>* node, int flags, int indent);
template <class OutIt, class Ch>
inline OutIt print_data_node(OutIt out, const xml_node<Ch>* node, int flags, int indent);
template <class OutIt, class Ch>
inline OutIt print_cdata_node(OutIt out, const xml_node<Ch>* node, int flags, int indent);
template <class OutIt, class Ch>
inline OutIt print_declaration_node(OutIt out, const xml_node<Ch>* node, int flags, int indent);
template <class OutIt, class Ch>
inline OutIt print_comment_node(OutIt out, const xml_node<Ch>* node, int flags, int indent);
template <class OutIt, class Ch>
inline OutIt print_doctype_node(OutIt out, const xml_node<Ch>* node, int flags, int indent);
template <class OutIt, class Ch>
inline OutIt print_pi_node(OutIt out, const xml_node<Ch>* node, int flags, int indent);
}  // namespace rapidxml::internal

#include <rapidxml/rapidxml_print.hpp>

#include <charconv>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace tl::core {

static_assert(kXmlCompact == rapidxml::print_no_indenting);

namespace {

// Element text is never read, so the parser keeps only elements.
constexpr int kParseFlags = rapidxml::parse_no_data_nodes;

using Tables = rapidxml::internal::lookup_tables<0>;

bool isBlank(char c) { return Tables::lookup_whitespace[static_cast<unsigned char>(c)] != 0; }
bool isNameChar(char c) { return Tables::lookup_node_name[static_cast<unsigned char>(c)] != 0; }
bool isAttributeNameChar(char c) {
  return Tables::lookup_attribute_name[static_cast<unsigned char>(c)] != 0;
}

// Skips to just past the first occurrence of `end`; nullptr if it is missing.
const char* skipPast(const char* p, const char* end) {
  const char* found = std::strstr(p, end);
  return found != nullptr ? found + std::strlen(end) : nullptr;
}

// The deepest element nesting RapidXml would recurse into on `p` (a
// NUL-terminated text), capped at kXmlMaxDepth + 1. The scan follows the
// parser's own tokenisation of tags, quoted values, comments, CDATA, PIs and
// DOCTYPE, so markup-like bytes inside them are not counted. Where the text
// stops being well-formed the parser throws before it recurses any deeper,
// so the scan stops there too.
int nestingDepth(const char* p) {
  int depth = 0;
  int deepest = 0;
  while (*p != '\0') {
    if (*p != '<') {
      ++p;
      continue;
    }
    ++p;
    if (*p == '/') {
      if (depth == 0) return deepest;
      --depth;
      ++p;
      while (isNameChar(*p)) ++p;
      while (isBlank(*p)) ++p;
      if (*p != '>') return deepest;
      ++p;
    } else if (*p == '?') {
      p = skipPast(p + 1, "?>");
    } else if (*p == '!') {
      if (std::strncmp(p, "!--", 3) == 0) {
        p = skipPast(p + 3, "-->");
      } else if (std::strncmp(p, "![CDATA[", 8) == 0) {
        p = skipPast(p + 8, "]]>");
      } else if (std::strncmp(p, "!DOCTYPE", 8) == 0 && isBlank(p[8])) {
        for (p += 9; *p != '>'; ++p) {
          if (*p == '\0') return deepest;
          if (*p != '[') continue;
          ++p;
          for (int brackets = 1; brackets > 0; ++p) {
            if (*p == '\0') return deepest;
            if (*p == '[') ++brackets;
            if (*p == ']') --brackets;
          }
          --p;  // the outer loop steps past the closing bracket
        }
        ++p;
      } else {
        p = std::strchr(p, '>');
        if (p != nullptr) ++p;
      }
    } else {
      const char* name = p;
      while (isNameChar(*p)) ++p;
      if (p == name) return deepest;
      while (isBlank(*p)) ++p;
      while (isAttributeNameChar(*p)) {
        while (isAttributeNameChar(*p)) ++p;
        while (isBlank(*p)) ++p;
        if (*p != '=') return deepest;
        ++p;
        while (isBlank(*p)) ++p;
        const char quote = *p;
        if (quote != '"' && quote != '\'') return deepest;
        p = std::strchr(p + 1, quote);
        if (p == nullptr) return deepest;
        ++p;
        while (isBlank(*p)) ++p;
      }
      if (*p == '>') {
        ++p;
        if (++depth > deepest) deepest = depth;
        if (deepest > kXmlMaxDepth) return deepest;
      } else if (p[0] == '/' && p[1] == '>') {
        p += 2;
      } else {
        return deepest;
      }
    }
    if (p == nullptr) return deepest;
  }
  return deepest;
}

// An output iterator that only counts, so measuring runs the very printer
// that printXml runs and cannot drift from it.
struct CountingIterator {
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;

  std::size_t* count;

  CountingIterator& operator*() { return *this; }
  CountingIterator& operator=(char) {
    ++*count;
    return *this;
  }
  CountingIterator& operator++() { return *this; }
  CountingIterator operator++(int) { return *this; }
};

// RapidXml treats the document itself as a node and ends it with one more
// line feed; printing the top-level nodes one by one gives exactly one line
// feed per node.
template <class OutIt>
OutIt printTopLevel(OutIt out, const XmlDocument& doc, int flags) {
  for (const XmlNode* node = doc.first_node(); node != nullptr; node = node->next_sibling()) {
    out = rapidxml::print(out, *node, flags);
  }
  return out;
}

}  // namespace

void parseXml(XmlDocument& doc, const char* text, std::size_t length) {
  while (length > 0 && text[length - 1] == '\0') --length;
  // The text ends at its first NUL: a C plug-in's fixed-size buffer holds the
  // document, its NUL and whatever the buffer held before.
  const char* nul = length > 0 ? static_cast<const char*>(std::memchr(text, '\0', length)) : nullptr;
  const bool cutAtNul = nul != nullptr;
  if (cutAtNul) length = static_cast<std::size_t>(nul - text);
  if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    length -= 3;
  }

  doc.clear();
  // The parser works in place and needs a terminating NUL; the copy lives in
  // the document's pool so that parsed names and values live as long as doc.
  char* copy = doc.allocate_string(nullptr, length + 1);
  if (length > 0) std::memcpy(copy, text, length);
  copy[length] = '\0';

  if (nestingDepth(copy) > kXmlMaxDepth) {
    doc.clear();
    throw std::runtime_error("nesting too deep");
  }
  try {
    doc.parse<kParseFlags>(copy);
  } catch (const rapidxml::parse_error& e) {
    doc.clear();
    throw std::runtime_error(e.what());
  }
  // Bytes after a NUL count only behind a document: with no element before
  // the NUL they are a stray byte where a node must begin.
  if (cutAtNul && doc.first_node() == nullptr) {
    doc.clear();
    throw std::runtime_error("expected <");
  }
}

XmlNode* findXmlNode(const XmlNode& parent, std::string_view path) {
  const XmlNode* current = &parent;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    XmlNode* child = current->first_node();
    while (child != nullptr &&
           std::string_view(child->name(), child->name_size()) != component) {
      child = child->next_sibling();
    }
    if (child == nullptr) return nullptr;
    if (slash == std::string_view::npos || slash + 1 == path.size()) return child;
    current = child;
    path.remove_prefix(slash + 1);
  }
}

XmlAttribute* findAttribute(const XmlNode& element, std::string_view name) {
  for (XmlAttribute* a = element.first_attribute(); a != nullptr; a = a->next_attribute()) {
    if (std::string_view(a->name(), a->name_size()) == name) return a;
  }
  return nullptr;
}

std::optional<std::int32_t> parseXmlInt(std::string_view value) {
  // from_chars already takes no "+" or blanks, stops at the first non-digit
  // and refuses values out of range.
  std::int32_t result = 0;
  if (std::from_chars(value.data(), value.data() + value.size(), result).ec != std::errc()) {
    return std::nullopt;
  }
  return result;
}

bool parseXmlFlag(std::string_view value) {
  if (value == "0") return false;
  if (value.size() != 5) return true;
  // Setting bit 5 lowers an ASCII capital; no byte other than the two cases
  // of each letter maps onto a letter of "false" that way.
  constexpr std::string_view kFalse = "false";
  for (std::size_t i = 0; i < kFalse.size(); ++i) {
    if ((value[i] | 0x20) != kFalse[i]) return true;
  }
  return false;
}

void printXml(std::string& out, const XmlDocument& doc, int flags) {
  printTopLevel(std::back_inserter(out), doc, flags);
}

std::size_t measureXml(const XmlDocument& doc, int flags) {
  std::size_t count = 0;
  printTopLevel(CountingIterator{&count}, doc, flags);
  return count;
}

std::string xmlToString(const XmlDocument& doc, std::size_t sizeHint) {
  std::string out;
  if (sizeHint > 15) out.reserve(sizeHint);
  printXml(out, doc, kXmlCompact);
  return out;
}

void XmlBuilder::declaration() { doc_.append_node(doc_.allocate_node(rapidxml::node_declaration)); }

XmlNode* XmlBuilder::element(XmlNode& parent, const char* name) {
  XmlNode* node = doc_.allocate_node(rapidxml::node_element, name);
  parent.append_node(node);
  return node;
}

void XmlBuilder::text(XmlNode& element, const char* name, std::string_view value) {
  value = value.substr(0, value.find('\0'));
  element.append_attribute(doc_.allocate_attribute(name, value.data(), 0, value.size()));
}

void XmlBuilder::number(XmlNode& element, const char* name, int64_t value) {
  const fmt::format_int digits(value);
  const char* copy = doc_.allocate_string(digits.data(), digits.size());
  element.append_attribute(doc_.allocate_attribute(name, copy, 0, digits.size()));
}

}  // namespace tl::core
