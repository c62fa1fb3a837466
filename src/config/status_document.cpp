// The status document: built from the current settings and plug-in lists,
// published to the plug-ins as a config event and stored as "core.xml", the
// file the next start reads its settings back from.
#include "config/status_document.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "config/file_store.h"
#include "config/xml.h"
#include "core/dvr_core.h"
#include "log/log_sink.h"
#include "log/log.h"

namespace tl::core {

namespace {

int64_t millis(int64_t nanos) { return nanos / 1'000'000; }

// The part of the document about hosted plug-ins: an entry per loaded plug-in
// under the core's "Module", then the daemon's `library` element when there
// is one, then an entry per failed plug-in, and a "Module" per failed plug-in
// under "Modules", which also gets the load and open totals.
void addPluginEntries(XmlBuilder& b, XmlNode& modules, XmlNode& coreModule, XmlNode* library,
                      const std::vector<PluginStatus>& loaded, const std::vector<PluginStatus>& failed,
                      const LogSink& log) {
  // Totals of the truncated milliseconds, so they add up to what is listed.
  int64_t totalLoadMs = 0;
  int64_t totalOpenMs = 0;
  for (const auto& plugin : loaded) {
    XmlNode* entry = b.element(coreModule, "Plugin");
    if (plugin.address == DVR_ADDRESS_CORE)
      b.number(*entry, "ID", kCoreXmlId);
    else
      b.number(*entry, "ID", static_cast<int64_t>(plugin.address & DVR_ADDRESS_ID_MASK));
    b.text(*entry, "Filename", plugin.fileName);
    b.text(*entry, "Opened", "1");
    b.number(*entry, "LoadTimeMs", millis(plugin.loadTimeNs));
    b.number(*entry, "OpenTimeMs", millis(plugin.openTimeNs));
    b.number(*entry, "OpenCode", plugin.openCode);
    b.number(*entry, "LogLevel", log.configuredLevel(logIdOf(plugin.address)));
    b.text(*entry, "LogLevelDefault", "-1");
    totalLoadMs += millis(plugin.loadTimeNs);
    totalOpenMs += millis(plugin.openTimeNs);
  }
  b.number(modules, "TotalLoadTimeMs", totalLoadMs);
  b.number(modules, "TotalOpenTimeMs", totalOpenMs);

  if (library != nullptr) coreModule.append_node(library);

  // Failed plug-ins are numbered 1, 2, ...: numbers that carry no plug-in
  // id, so reading the file back skips them.
  int64_t n = 0;
  for (const auto& plugin : failed) {
    XmlNode* entry = b.element(coreModule, "Plugin");
    b.number(*entry, "ID", ++n);
    b.text(*entry, "Filename", plugin.fileName);
    b.text(*entry, "Opened", "1");
    b.text(*entry, "LoadTimeMs", "0");
    b.text(*entry, "OpenTimeMs", "0");
    b.number(*entry, "OpenCode", plugin.loadCode);
    b.text(*entry, "LogLevel", "-1");
    b.text(*entry, "LogLevelDefault", "-1");
  }
  n = 0;
  for (const auto& plugin : failed) {
    XmlNode* module = b.element(modules, "Module");
    b.number(*module, "ID", ++n);
    const std::string_view name = plugin.fileName;
    b.text(*module, "Name", name.substr(0, name.find('.')));
    b.text(*module, "Version", plugin.errorText);
  }
}

}  // namespace

void DvrCore::writeStatus() {
  std::vector<PluginStatus> loaded;
  std::vector<PluginStatus> failed;
  plugins_.collectStatus(loaded, failed);
  writeStatus(loaded, failed);
}

void DvrCore::writeStatus(const std::vector<PluginStatus>& loaded, const std::vector<PluginStatus>& failed) {
  const auto doc = std::make_unique<XmlDocument>();  // large inline pool
  XmlBuilder b(*doc);
  b.declaration();
  XmlNode* root = b.element(*doc, "qDVR");

  XmlNode* memory = b.element(*root, "Memory");
  b.number(*memory, "ID", kCoreXmlId);
  b.text(*memory, "Throttling", settings_.memoryThrottlingEnabled != 0 ? "1" : "0");

  XmlNode* modules = b.element(*root, "Modules");
  XmlNode* coreModule = b.element(*modules, "Module");
  b.number(*coreModule, "ID", kCoreXmlId);
  b.text(*coreModule, "Name", "Core");
  b.text(*coreModule, "Version", settings_.productVersion);

  XmlNode* self = b.element(*coreModule, "Plugin");
  b.number(*self, "ID", kCoreXmlId);
  const std::string_view exe = exePath_;
  b.text(*self, "Filename", exe.substr(exe.rfind('/') + 1));
  b.text(*self, "Opened", "1");
  b.text(*self, "LoadTimeMs", "0");
  b.text(*self, "OpenTimeMs", "0");
  b.text(*self, "OpenCode", "0");
  b.number(*self, "LogLevel", log_.configuredLevel(0));
  b.text(*self, "LogLevelDefault", "-1");

  XmlNode* library = nullptr;
  // The identity packet may change them on the I/O thread meanwhile.
  const auto [daemonFileNow, daemonVersionNow] = daemonIdentity();
  if (!daemonVersionNow.empty()) {
    library = doc->allocate_node(rapidxml::node_element, "Library");  // placed after the plug-ins
    b.text(*library, "Name", "tolind");
    b.text(*library, "Filename", daemonFileNow);
    b.text(*library, "Version", daemonVersionNow);
  }
  addPluginEntries(b, *modules, *coreModule, library, loaded, failed, log_);

  XmlNode* product = b.element(*root, "Product");
  b.text(*product, "Family", settings_.productName);
  b.text(*product, "Version", settings_.productVersion);

  // The indented size bounds the compact one, so the string never regrows.
  const std::string published = xmlToString(*doc, measureXml(*doc, kXmlIndented));
  ConfigEvt event;
  event.source = DVR_ADDRESS_CORE;
  event.data = const_cast<char*>(published.data());
  event.dataLength = static_cast<uint32_t>(published.size());
  // Straight to the queue: the status goes out even while a stop drains it.
  queueEvent(event);

  root->remove_node(product);
  std::string stored;
  printXml(stored, *doc, kXmlIndented);
  try {
    // Stored under the queue's mutex: posters wait until the file is complete.
    MutexLock lock(eventQueue_.mutex());
    writeXmlFile(kCoreFileName, stored);
  } catch (const std::runtime_error& e) {
    // Logged once the queue is unlocked: the log call posts an event.
    logMessage(75, "{}", e.what());
  }
}

}  // namespace tl::core
