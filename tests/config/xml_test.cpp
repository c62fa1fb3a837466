// Parsing, lookup, value conversion and printing of the core's XML documents.
#include "config/xml.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tl::core {
namespace {

using namespace std::string_literals;

// Documents carry a 64 KiB inline pool, so tests keep them on the heap.
std::unique_ptr<XmlDocument> parse(const std::string& text) {
  // parseXml throws std::runtime_error on malformed text; the unique_ptr then frees the half-built
  // document as the exception leaves.
  auto doc = std::make_unique<XmlDocument>();
  parseXml(*doc, text.data(), text.size());
  return doc;
}

// Returns the parser's message for rejected text, or the marker "(parsed)" when parsing succeeds,
// so one string comparison checks both outcomes; exceptions of other types still propagate.
std::string parseError(const std::string& text) {
  try {
    parse(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(parsed)";
}

// Views are built from pointer plus stored size, so comparisons do not depend on a terminating
// NUL; valueOf dereferences its argument, so it is only used where the attribute exists.
std::string_view nameOf(const XmlNode* node) { return {node->name(), node->name_size()}; }
std::string_view valueOf(const XmlAttribute* a) { return {a->value(), a->value_size()}; }

// nested(3) yields "<a><a><a></a></a></a>": depth well-formed levels of one element.
std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// Every case must reduce to a single element root qDVR with a="1": a byte-order mark, a
// declaration, comments, PIs, a doctype and everything after the first NUL leave no node.
TEST(ParseXml, TextIsNormalisedBeforeParsing) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"plain", "<qDVR a=\"1\"/>"},
      {"trailing NULs", "<qDVR a=\"1\"/>\0\0\0"s},
      {"byte-order mark", "\xEF\xBB\xBF<qDVR a=\"1\"/>"},
      {"mark and NULs", "\xEF\xBB\xBF<qDVR a=\"1\"/>\n\0"s},
      // A C plug-in's fixed-size buffer: the text ends at its first NUL.
      {"leftover bytes after a NUL", "<qDVR a=\"1\"/>\0junk\0<b/>"s},
      {"leftover markup after a NUL", "<?xml?><qDVR a=\"1\"/>\n\0<qDVR a=\"2\"/>"s},
      {"short declaration", "<?xml?>\n<qDVR a=\"1\"/>\n"},
      {"full declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><qDVR a=\"1\"/>"},
      {"comment, PI, doctype", "<!-- <x/> --><?pi <x/>?><!DOCTYPE qDVR [<!ENTITY e \"v\">]><qDVR a=\"1\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto doc = parse(c.text);
    const XmlNode* root = doc->first_node();
    ASSERT_NE(root, nullptr);
    // The document's first node is the element itself, so the declaration adds no node before it.
    EXPECT_EQ(root->type(), rapidxml::node_element);
    EXPECT_EQ(nameOf(root), "qDVR");
    EXPECT_EQ(valueOf(findAttribute(*root, "a")), "1");
    // Markup after the first NUL, such as the second qDVR, would show up here as a sibling.
    EXPECT_EQ(root->next_sibling(), nullptr);
  }
}

TEST(ParseXml, OnlyElementsBecomeNodes) {
  // Text, CDATA, the comment and the PI inside a produce no nodes, so b is a's only child.
  const auto doc = parse("<a>text<![CDATA[<b/>]]><!-- c --><?pi x?><b/>tail</a>");
  const XmlNode* b = doc->first_node()->first_node();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(nameOf(b), "b");
  EXPECT_EQ(b->next_sibling(), nullptr);
}

TEST(ParseXml, AttributeValuesAreTranslated) {
  const auto doc = parse(
      "<a v=\"&amp;&apos;&gt;&lt;&quot;\" n=\"&#65;&#x42;&#233;\" u=\"&nbsp;&amp\" "
      "s='say \"hi\"'/>");
  const XmlNode& a = *doc->first_node();
  EXPECT_EQ(valueOf(findAttribute(a, "v")), "&'><\"");
  // &#65; gives A, &#x42; gives B, and &#233; is written as its two UTF-8 bytes C3 A9.
  EXPECT_EQ(valueOf(findAttribute(a, "n")), "AB\xC3\xA9");
  // An unknown entity and an entity with no ';' are kept verbatim rather than rejected.
  EXPECT_EQ(valueOf(findAttribute(a, "u")), "&nbsp;&amp");
  EXPECT_EQ(valueOf(findAttribute(a, "s")), "say \"hi\"");
}

// An empty text parses, but a NUL before any element is rejected with "expected <", and a NUL
// inside an open element ends the data; code points above 0x10FFFF are refused.
TEST(ParseXml, MalformedTextRaisesTheParserMessage) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "(parsed)"},
      {"hello", "expected <"},
      {"  <a/> x", "expected <"},
      {"\x01\x02\x03\xFF", "expected <"},
      {"\0<a/>"s, "expected <"},
      {" \n\0<a/>"s, "expected <"},
      {"<?xml?>\0<a/>"s, "expected <"},
      {"<a>\0</a>"s, "unexpected end of data"},
      {"<a", "expected >"},
      {"<a>", "unexpected end of data"},
      {"<?xml?><qDVR><Memory", "expected >"},
      {"<a x=\"1/>", "expected ' or \""},
      {"<a x=\"&#65\"/>", "expected ;"},
      {"<a x=\"&#x41 \"/>", "expected ;"},
      {"<a x=\"&#x110000;\"/>", "invalid numeric character entity"},
      {"<!-- open", "unexpected end of data"},
      {"< a/>", "expected element name"},
  };
  // Streaming the input after a failure names the case; embedded NULs survive because the texts
  // are std::string.
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.message) << c.text;
}

TEST(ParseXml, NestingIsBoundedWithoutCountingQuotedMarkup) {
  // Exactly kXmlMaxDepth levels are accepted; one more is rejected.
  EXPECT_EQ(parseError(nested(kXmlMaxDepth)), "(parsed)");
  EXPECT_EQ(parseError(nested(kXmlMaxDepth + 1)), "nesting too deep");
  EXPECT_EQ(parseError(nested(200000)), "nesting too deep");
  // Unclosed: the bound must hold before the parser reaches the end.
  std::string unclosed;
  // 200000 opens that never close must fail on depth, not with "unexpected end of data", so depth
  // is checked as each element opens.
  for (int i = 0; i < 200000; ++i) unclosed += "<a x='1'>";
  EXPECT_EQ(parseError(unclosed), "nesting too deep");

  // Start tags inside values, comments and CDATA are not elements ...
  std::string many;
  // 2 * kXmlMaxDepth start tags inside an attribute value, a comment and CDATA would exceed the
  // bound if any of them counted.
  for (int i = 0; i < 2 * kXmlMaxDepth; ++i) many += "<a>";
  EXPECT_EQ(parseError("<r v=\"" + many + "\"><!--" + many + "--><![CDATA[" + many + "]]></r>"),
            "(parsed)");
  // ... and end tags there must not hide real depth that follows them.
  std::string closers;
  for (int i = 0; i < 2 * kXmlMaxDepth; ++i) closers += "</a>";
  // The closers must not lower the count: r plus nested(kXmlMaxDepth) is kXmlMaxDepth + 1 real
  // levels.
  EXPECT_EQ(parseError("<r v='" + closers + "'><!--" + closers + "-->" + nested(kXmlMaxDepth) + "</r>"),
            "nesting too deep");
}

TEST(ParseXml, DocumentOwnsItsTextAndReparsingReplacesIt) {
  auto doc = std::make_unique<XmlDocument>();
  {
    std::string text = "<first a=\"x&amp;y\"/>";
    parseXml(*doc, text.data(), text.size());
    // Overwriting the caller's buffer after parsing leaves names and decoded values intact, so the
    // document holds its own copy.
    text.assign(text.size(), '#');
  }
  EXPECT_EQ(nameOf(doc->first_node()), "first");
  EXPECT_EQ(valueOf(findAttribute(*doc->first_node(), "a")), "x&y");

  const std::string second = "<second/>";
  // A second parse replaces the whole earlier tree; no node of first remains.
  parseXml(*doc, second.data(), second.size());
  EXPECT_EQ(nameOf(doc->first_node()), "second");
  EXPECT_EQ(doc->first_node()->next_sibling(), nullptr);

  // A failed parse leaves the document empty instead of keeping the previous tree.
  EXPECT_THROW(parseXml(*doc, "<broken", 7), std::runtime_error);
  EXPECT_EQ(doc->first_node(), nullptr);
}

// Each '/'-separated segment is matched whole and case-sensitively against the first child of that
// name, with no retry on later siblings: Other lives in the second qDVR and is never found.
TEST(FindXmlNode, FollowsFirstMatchesWithoutBacktracking) {
  const auto doc = parse(
      "<qDVR><Memory n=\"1\"/><Memory n=\"2\"/><Modules><Module n=\"3\"/><Module n=\"4\"/></Modules>"
      "</qDVR><qDVR><Other n=\"5\"/></qDVR>");
  struct Case {
    const char* path;
    const char* n;  // nullptr: nothing found
  } cases[] = {
      {"qDVR/Memory", "1"},   {"qDVR/Memory/", "1"},      {"qDVR/Modules/Module", "3"},
      {"qDVR/Other", nullptr}, {"qdvr/Memory", nullptr},  {"qDVR/Mem", nullptr},
      {"qDVR/Memoryx", nullptr}, {"qDVR//Memory", nullptr}, {"qDVR/Memory//", nullptr},
      {"/qDVR/Memory", nullptr}, {"", nullptr},            {"qDVR/Memory/n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const XmlNode* node = findXmlNode(*doc, c.path);
    if (c.n == nullptr) {
      EXPECT_EQ(node, nullptr);
    } else {
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(valueOf(findAttribute(*node, "n")), c.n);
    }
  }
  // A single segment returns the root element itself.
  EXPECT_EQ(findXmlNode(*doc, "qDVR"), doc->first_node());

  // A root of another name fails the first segment, so the path finds nothing.
  EXPECT_EQ(findXmlNode(*parse("<Root><Memory/></Root>"), "qDVR/Memory"), nullptr);
}

TEST(FindAttribute, MatchesWholeNameCaseSensitively) {
  // Duplicate x: the first occurrence wins; X is a different name; e exists with an empty value.
  const auto doc = parse("<a x=\"1\" x=\"2\" X=\"3\" xy=\"4\" e=\"\"/>");
  const XmlNode& a = *doc->first_node();
  EXPECT_EQ(valueOf(findAttribute(a, "x")), "1");
  EXPECT_EQ(valueOf(findAttribute(a, "X")), "3");
  EXPECT_EQ(valueOf(findAttribute(a, "xy")), "4");
  EXPECT_EQ(valueOf(findAttribute(a, "e")), "");
  EXPECT_EQ(findAttribute(a, "xyz"), nullptr);
  EXPECT_EQ(findAttribute(a, ""), nullptr);
}

// Reads an optional '-' and decimal digits and stops at the first other character; '+', leading
// space, a bare sign and values outside INT32_MIN..INT32_MAX give nullopt.
TEST(ParseXmlInt, ConvertsLeadingDecimalOrFails) {
  struct Case {
    const char* value;
    std::optional<std::int32_t> expected;
  } cases[] = {
      {"0", 0},
      {"-1", -1},
      {"12abc", 12},
      {"5 ", 5},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseXmlInt(c.value), c.expected) << '"' << c.value << '"';
}

TEST(ParseXmlFlag, FalseOnlyForZeroAndFalseInAnyCase) {
  // False only for "0" and "false" in any letter case; every other text, including the empty one,
  // "00", padded or truncated forms, counts as true.
  for (const char* v : {"0", "false", "FALSE", "False", "fAlSe"}) EXPECT_FALSE(parseXmlFlag(v)) << v;
  for (const char* v : {"", "1", "00", " 0", "no", "off", "falsE ", "fals", "falsey", "f@lse", "FALS\x05"})
    EXPECT_TRUE(parseXmlFlag(v)) << v;
}

// Builds the shape of document the core writes: a short declaration and one
// root element. Names and values are literals, which outlive the document.
struct BuiltDocument {
  std::unique_ptr<XmlDocument> doc = std::make_unique<XmlDocument>();
  XmlNode* root = nullptr;

  explicit BuiltDocument(const char* rootName) {
    // The declaration is appended before the root so that "<?xml?>" prints first.
    doc->append_node(doc->allocate_node(rapidxml::node_declaration));
    root = doc->allocate_node(rapidxml::node_element, rootName);
    doc->append_node(root);
  }
  XmlNode* add(XmlNode* parent, const char* name) {
    XmlNode* node = doc->allocate_node(rapidxml::node_element, name);
    // Children are appended last, so they print in call order.
    parent->append_node(node);
    return node;
  }
  void set(XmlNode* node, const char* name, const char* value) {
    // Attributes also print in the order they are added.
    node->append_attribute(doc->allocate_attribute(name, value));
  }
};

std::string print(const XmlDocument& doc, int flags) {
  std::string out;
  printXml(out, doc, flags);
  // out starts empty, so its size is exactly what printXml appended; measureXml must predict that
  // byte count for the same flags.
  EXPECT_EQ(measureXml(doc, flags), out.size());
  return out;
}

TEST(PrintXml, EmptyRootInBothLayouts) {
  const BuiltDocument d("qDVR");
  // Indented layout ends the declaration and every element line with a newline; compact layout
  // writes none.
  EXPECT_EQ(print(*d.doc, kXmlIndented), "<?xml?>\n<qDVR/>\n");
  EXPECT_EQ(print(*d.doc, kXmlCompact), "<?xml?><qDVR/>");
}

TEST(PrintXml, NestedDocumentByteForByte) {
  BuiltDocument d("qDVR");
  XmlNode* memory = d.add(d.root, "Memory");
  d.set(memory, "ID", "-2147483648");
  d.set(memory, "Throttling", "1");
  XmlNode* modules = d.add(d.root, "Modules");
  d.set(modules, "TotalLoadTimeMs", "0");
  XmlNode* module = d.add(modules, "Module");
  d.set(module, "Name", "Core");
  d.set(d.add(module, "Plugin"), "ID", "131072");
  d.add(modules, "Module");

  // One tab per depth; a childless element closes with "/>", and an element with children gets its
  // closing tag on its own line.
  EXPECT_EQ(print(*d.doc, kXmlIndented),
            "<?xml?>\n"
            "<qDVR>\n"
            "\t<Memory ID=\"-2147483648\" Throttling=\"1\"/>\n"
            "\t<Modules TotalLoadTimeMs=\"0\">\n"
            "\t\t<Module Name=\"Core\">\n"
            "\t\t\t<Plugin ID=\"131072\"/>\n"
            "\t\t</Module>\n"
            "\t\t<Module/>\n"
            "\t</Modules>\n"
            "</qDVR>\n");
  EXPECT_EQ(print(*d.doc, kXmlCompact),
            "<?xml?><qDVR><Memory ID=\"-2147483648\" Throttling=\"1\"/>"
            "<Modules TotalLoadTimeMs=\"0\"><Module Name=\"Core\"><Plugin ID=\"131072\"/></Module>"
            "<Module/></Modules></qDVR>");
}

TEST(PrintXml, AttributeValuesAreQuotedAndEscaped) {
  struct Case {
    const char* value;
    const char* printed;
  } cases[] = {
      {"a\"b", "'a\"b'"},
      {"it's", "\"it's\""},
      {"'\"'", "'&apos;\"&apos;'"},
      {"a&b<c>d", "\"a&amp;b&lt;c&gt;d\""},
      {"&amp;", "\"&amp;amp;\""},
      {"", "\"\""},
      {"\t\x01\xC3\xA9", "\"\t\x01\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    BuiltDocument d("r");
    d.set(d.root, "v", c.value);
    EXPECT_EQ(print(*d.doc, kXmlCompact), std::string("<?xml?><r v=") + c.printed + "/>") << c.value;
  }
}

TEST(PrintXml, AppendsToWhatTheStringHolds) {
  const BuiltDocument d("qDVR");
  std::string out = "prefix:";
  // printXml appends after existing content instead of replacing it.
  printXml(out, *d.doc, kXmlCompact);
  EXPECT_EQ(out, "prefix:<?xml?><qDVR/>");
}

TEST(PrintXml, PrintedDocumentParsesBackToTheSameValues) {
  BuiltDocument d("qDVR");
  XmlNode* plugin = d.add(d.add(d.add(d.root, "Modules"), "Module"), "Plugin");
  d.set(plugin, "Filename", "a&b \"<x>\".so");
  d.set(plugin, "Version", "it's");
  for (int flags : {kXmlIndented, kXmlCompact}) {
    // Escaped values must decode back to the same bytes in both layouts.
    const auto back = parse(print(*d.doc, flags));
    const XmlNode* found = findXmlNode(*back, "qDVR/Modules/Module/Plugin");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(valueOf(findAttribute(*found, "Filename")), "a&b \"<x>\".so");
    EXPECT_EQ(valueOf(findAttribute(*found, "Version")), "it's");
  }
}

TEST(XmlToString, PrintsCompactWithTheHintReserved) {
  BuiltDocument d("qDVR");
  d.set(d.add(d.root, "Memory"), "Throttling", "0");
  const std::size_t indented = measureXml(*d.doc, kXmlIndented);
  // The size argument is only a capacity hint: the output is compact even when the hint is the
  // indented length.
  const std::string text = xmlToString(*d.doc, indented);
  EXPECT_EQ(text, "<?xml?><qDVR><Memory Throttling=\"0\"/></qDVR>");
  EXPECT_GE(text.capacity(), indented);
  // A zero hint gives the same text.
  EXPECT_EQ(xmlToString(*d.doc, 0), text);
}

}  // namespace
}  // namespace tl::core
