// The core's settings: product family and version, the memory throttling
// switch and the log level table, read at start from the working directory
// and changed at run time by configuration deltas.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "config/file_store.h"
#include "config/status_document.h"
#include "config/xml.h"
#include "core/dvr_core.h"
#include "log/log.h"

namespace tl::core {

namespace {

constexpr const char* kProductFile = "product.xml";

std::string_view valueOf(const XmlAttribute* attribute) {
  return attribute == nullptr ? std::string_view() : std::string_view(attribute->value(), attribute->value_size());
}

// Reads and parses `name` into `doc`; throws the store's or the parser's error.
void loadXmlFile(XmlDocument& doc, const char* name) {
  const std::string text = readXmlFile(name);
  parseXml(doc, text.data(), text.size());
}

// Whether `needle` lies wholly inside the `length` bytes of `data` at `offset`.
bool windowHolds(const char* data, std::size_t offset, std::size_t length, std::string_view needle) {
  return std::string_view(data + offset, length).find(needle) != std::string_view::npos;
}

}  // namespace

void DvrCore::readConfiguration() {
  // Documents carry a large inline pool: kept on the heap, one per file.
  try {
    const auto doc = std::make_unique<XmlDocument>();
    loadXmlFile(*doc, kProductFile);
    if (const XmlNode* first = doc->first_node(); first != nullptr) {
      if (const XmlNode* product = findXmlNode(*first, "Product"); product != nullptr) {
        settings_.productName = valueOf(findAttribute(*product, "Family"));
        settings_.productVersion = valueOf(findAttribute(*product, "Version"));
      }
    }
  } catch (const std::exception&) {
    // The product file is optional: its settings keep their defaults.
  }

  try {
    const auto doc = std::make_unique<XmlDocument>();
    loadXmlFile(*doc, kCoreFileName);
    if (const XmlNode* memory = findXmlNode(*doc, "qDVR/Memory"); memory != nullptr) {
      const XmlAttribute* throttling = findAttribute(*memory, "Throttling");
      settings_.memoryThrottlingEnabled = throttling == nullptr || parseXmlFlag(valueOf(throttling)) ? 1 : 0;
    }
    applyModuleSettings(*doc);
  } catch (const std::exception& e) {
    logMessage(75, "{}\nConfig defaulted", e.what());
  }
}

bool DvrCore::applyModuleSettings(const XmlDocument& doc) {
  const XmlNode* module = findXmlNode(doc, "qDVR/Modules/Module");
  if (module == nullptr) return false;
  const std::string_view moduleName(module->name(), module->name_size());

  bool changed = false;
  for (; module != nullptr; module = module->next_sibling()) {
    if (std::string_view(module->name(), module->name_size()) != moduleName) continue;
    for (const XmlNode* entry = module->first_node(); entry != nullptr; entry = entry->next_sibling()) {
      if (std::string_view(entry->name(), entry->name_size()) != "Plugin") continue;

      const auto id = parseXmlInt(valueOf(findAttribute(*entry, "ID")));
      if (!id) continue;
      uint32_t index = 0;
      if (*id != kCoreXmlId) {
        index = logIdOf(static_cast<uint32_t>(*id));
        // Numbers 0 and 1 name no plug-in (the failed entries of the status
        // document are numbered that way).
        if (index < 2) continue;
      }

      const auto level = parseXmlInt(valueOf(findAttribute(*entry, "LogLevel")));
      if (!level) continue;
      // Compared after clamping, so a level out of range that is already in
      // force does not count as a change and rewrite the status again.
      const int32_t clamped = std::clamp(*level, -1, 100);
      if (log_.setLevel(index, clamped)) changed = true;
    }
  }
  return changed;
}

void DvrCore::onConfigEvent(const EventParms& event) {
  if (isStopRequested()) return;
  if (event.source == DVR_ADDRESS_CORE) return;  // the core's own status
  if (event.kind != DVR_KIND_CONFIG) return;
  if ((event.flags & DVR_FLAG_XML_PAYLOAD) == 0) return;
  if (event.dataLength <= 21 || event.data == nullptr) return;

  // A delta is the compact print of a "qDVR" root whose first attribute,
  // Delta="1", starts at byte 13, right after the short declaration, with
  // "<Modules" soon after. Two cheap window tests keep every other config
  // document away from the parser.
  const auto* data = static_cast<const char*>(event.data);
  const std::size_t length = event.dataLength;
  if (!windowHolds(data, 13, std::min<std::size_t>(length - 13, 100), R"(Delta="1")")) return;
  if (!windowHolds(data, 0, std::min<std::size_t>(length, 40), "<Modules")) return;

  const auto doc = std::make_unique<XmlDocument>();
  try {
    parseXml(*doc, data, length);
  } catch (const std::runtime_error&) {
    return;
  }
  if (applyModuleSettings(*doc)) writeStatus();
}

}  // namespace tl::core
