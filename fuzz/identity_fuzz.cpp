// The daemon's identity packet on any payload: routeIpcPacket with type 7,
// then the status document that shows the daemon's names, published and
// stored, read back. The names must be what this target's own reading of the
// payload says, and they must come back unchanged from both documents.
//
// Input layout: byte 0 bit 0 = the core is already in the background,
// bit 1 = no earlier identity (empty names instead of "old" and "0.9");
// the rest is the payload.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/file_store.h"
#include "config/status_document.h"
#include "config/xml.h"
#include "core/dvr_core.h"
#include "support/test_peer.h"
#include "events/data_block.h"
#include "fuzz_support.h"
#include "ipc/ipc_packet.h"

using namespace tl::core;
using tl::core::fuzz::require;

namespace {

DvrCore* fuzzCore = nullptr;

// The strings of the payload, split here without the core's helper.
std::vector<std::string> strings(const uint8_t* payload, size_t size) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && payload[end] != 0) ++end;
    result.emplace_back(reinterpret_cast<const char*>(payload) + start, end - start);
    start = end + 1;
  }
  return result;
}

// The daemon's names as `xml` shows them; both empty when it shows none.
std::pair<std::string, std::string> shownIdentity(const std::string& xml) {
  const auto doc = std::make_unique<XmlDocument>();
  parseXml(*doc, xml.data(), xml.size());
  const XmlNode* library = findXmlNode(*doc, "qDVR/Modules/Module/Library");
  if (library == nullptr) return {};
  const XmlAttribute* file = findAttribute(*library, "Filename");
  const XmlAttribute* version = findAttribute(*library, "Version");
  require(file != nullptr && version != nullptr);
  return {std::string(file->value(), file->value_size()), std::string(version->value(), version->value_size())};
}

// The published status document, taken off the queue with everything else.
std::string takePublished(DvrCore& core) {
  std::string published;
  for (const auto& record : TestPeer::queue(core).takeAll()) {
    if (record.kind == DVR_KIND_CONFIG) published.assign(static_cast<const char*>(record.data), record.dataLength);
    releaseData(record.data, 0);
  }
  return published;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = tl::core::fuzz::enterScratchDirectory();
  fuzzCore = new DvrCore(dir + "/dvrcore");
  setCore(fuzzCore);
  for (uint32_t id = 0; id < 256; ++id) fuzzCore->log().setLevel(id, 101);  // quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  DvrCore& core = *fuzzCore;
  const bool wasBackground = (data[0] & 1) != 0;
  const std::string oldFile = (data[0] & 2) != 0 ? "" : "old", oldVersion = (data[0] & 2) != 0 ? "" : "0.9";
  const size_t payloadSize = std::min<size_t>(size - 1, kIpcMaxPacket - kIpcHeaderSize);
  TestPeer::channel(core).setDaemonIdentity(oldFile, oldVersion);
  TestPeer::setBackground(core.log(), wasBackground);

  // An exact-size packet, so reading past its end is caught.
  std::vector<uint8_t> packet(kIpcHeaderSize + payloadSize);
  const IpcHeader header{static_cast<uint32_t>(packet.size()), 0, kIpcTypeIdentity, 0};
  std::memcpy(packet.data(), &header, sizeof header);
  std::copy(data + 1, data + 1 + payloadSize, packet.begin() + kIpcHeaderSize);
  core.routeIpcPacket(packet.data(), static_cast<uint32_t>(packet.size()));

  const auto parts = strings(data + 1, payloadSize);
  const std::string file = parts.size() >= 1 ? parts[0] : oldFile;
  const std::string version = parts.size() >= 2 ? parts[1] : oldVersion;
  const bool background = wasBackground || (parts.size() >= 3 && parts[2] == "Background:true");
  require(core.daemonIdentity() == std::make_pair(file, version));
  require(core.log().inBackground() == background);
  require(!core.isStopRequested());

  // The names reach both documents unchanged when there is a version.
  core.writeStatus();
  const auto shown = version.empty() ? std::make_pair(std::string(), std::string()) : std::make_pair(file, version);
  require(shownIdentity(takePublished(core)) == shown);
  require(shownIdentity(readXmlFile(kCoreFileName)) == shown);
  return 0;
}
