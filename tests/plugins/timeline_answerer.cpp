// timeline_answerer: a test plug-in that answers timeline requests the way a
// recorder does, from files, built only against the SDK headers.
//
// A timeline request (32 bytes, little-endian: u32 "VTLR", u32 reserved,
// u64 from, u64 to, u32 camera id, u32 reserved) is journaled to "journal.txt"
// in the working directory as
//   "timeline_answerer Request camera=<id> from=<ms> to=<ms> reserved=<u32>,<u32>"
// and answered with the text of "timeline-<camera id>.txt" in the working
// directory (nothing when it is missing), in results of whole lines of at most
// `chunk` bytes each, with details beginning "TMLN", then the end marker.
// Requests of any other form get no answer at all, so that a recorder loaded
// beside it answers them alone.
//
// Settings, read at "Load" from "timeline_answerer.cfg", one "key=value" a line:
//   chunk   most bytes of a result (default 65536)
//   silent  a camera id whose request gets no answer, not even the end marker
//   stray   1: each answer begins with a result whose details lack the magic,
//           data "stray result\n"
#include <dvrcore/plugin_util.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace tl::core;

namespace {

constexpr uint64_t kAddress = 0x00230000;  // pluginId 0x23
constexpr uint32_t kRequestMagic = 0x524C5456;  // "VTLR"
constexpr uint32_t kLinesMagic = 0x4E4C4D54;    // "TMLN"

PostEventFn post;
size_t chunk = 65536;
long long silent = -1;
bool stray = false;

std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void journal(const std::string& line) {
  if (FILE* out = std::fopen("journal.txt", "a")) {
    std::fprintf(out, "timeline_answerer %s\n", line.c_str());
    std::fclose(out);
  }
}

// Search thread: one result; `magic` goes into the details.
bool answer(uint64_t requester, uint32_t magic, const std::string& text) {
  EventParms result;
  dvr_event_init(&result, DVR_KIND_VIDEO);
  dvr_put_le32(result.details, magic);
  result.data = const_cast<char*>(text.data());  // copied by the core during the call
  result.dataLength = static_cast<uint32_t>(text.size());
  return dvr_post_search_result(post, kAddress, requester, &result) == DVR_POST_OK;
}

}  // namespace

DVR_EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  post = parms->postEvent;
  desc->address = kAddress;
  desc->videoWord = DVR_STORED_PROVIDER_BIT;
  try {
    std::istringstream settings(readFile("timeline_answerer.cfg"));
    for (std::string line; std::getline(settings, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const long long value = std::stoll(line.substr(eq + 1));
      if (key == "chunk" && value > 0) chunk = static_cast<size_t>(value);
      if (key == "silent") silent = value;
      if (key == "stray") stray = value != 0;
    }
  } catch (...) {
  }
  return 0;
}

DVR_EMPTY_ENTRY_POINT(Unload)
DVR_EMPTY_ENTRY_POINT(Open)
DVR_EMPTY_ENTRY_POINT(Close)

DVR_EXPORT int32_t OnSearch(EventParms* request) {
  try {
    const auto* bytes = static_cast<const uint8_t*>(request->data);
    if (bytes == nullptr || request->dataLength != 32 || dvr_get_le32(bytes) != kRequestMagic) return 0;
    const uint32_t camera = dvr_get_le32(bytes + 24);
    journal("Request camera=" + std::to_string(camera) + " from=" + std::to_string(dvr_get_le64(bytes + 8)) +
            " to=" + std::to_string(dvr_get_le64(bytes + 16)) + " reserved=" + std::to_string(dvr_get_le32(bytes + 4)) +
            "," + std::to_string(dvr_get_le32(bytes + 28)));
    if (static_cast<long long>(camera) == silent) return 0;
    if (stray && !answer(request->destination, 0, "stray result\n")) return 0;
    const std::string text = readFile("timeline-" + std::to_string(camera) + ".txt");
    for (size_t at = 0; at < text.size();) {
      // Whole lines up to `chunk` bytes (one longer line goes alone).
      size_t end = at;
      while (end < text.size()) {
        const size_t next = std::min(text.find('\n', end), text.size() - 1) + 1;
        if (next - at > chunk && end > at) break;
        end = next;
      }
      if (!answer(request->destination, kLinesMagic, text.substr(at, end - at))) return 0;
      at = end;
    }
    EventParms end;
    dvr_event_init(&end, DVR_KIND_VIDEO);
    dvr_post_search_result(post, kAddress, request->destination, &end);
  } catch (...) {
  }
  return 0;
}
