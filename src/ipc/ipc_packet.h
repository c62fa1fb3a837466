// The packets on the channel to the parent daemon: the 16-byte header, the two
// packet types meant for the core, the routing key and the identity payload.
// Pure helpers, no core; the daemon stand-in in tools/ uses them too.
#pragma once

#include <dvrcore/plugin_api.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tl::core {

// The first 16 bytes of every packet the daemon sends, in host byte order.
struct IpcHeader {
  uint32_t length;   // whole packet, header included: 16 to 65,536
  uint32_t address;  // bits 20..27: the target plug-in's id
  uint32_t type;     // kIpcTypeIdentity, kIpcTypeStop, anything else for a plug-in
  uint32_t word;     // the daemon's and the plug-ins' affair; never read by the core
};
static_assert(sizeof(IpcHeader) == 16);
static_assert(offsetof(IpcHeader, length) == 0 && offsetof(IpcHeader, address) == 4 &&
              offsetof(IpcHeader, type) == 8 && offsetof(IpcHeader, word) == 12);

inline constexpr uint32_t kIpcHeaderSize = sizeof(IpcHeader);
inline constexpr uint32_t kIpcMaxPacket = 65536;  // also the largest single send
inline constexpr uint32_t kIpcTypeIdentity = 7;
inline constexpr uint32_t kIpcTypeStop = 8;
inline constexpr uint32_t kIpcAddressIdShift = 20;

// The header at `bytes`, which may be unaligned. REQUIRES: 16 readable bytes.
inline IpcHeader readIpcHeader(const void* bytes) {
  IpcHeader header;
  std::memcpy(&header, bytes, sizeof header);
  return header;
}

// True when a packet with `packetAddress` is for the plug-in whose address
// word is `pluginAddress`: the packet's bits 20..27 are the plug-in's id
// (bits 16..23 of its word). A plug-in without an id receives nothing.
inline bool ipcAddressSelects(uint32_t packetAddress, uint64_t pluginAddress) {
  if (pluginAddress == DVR_ADDRESS_CORE) return false;
  return (((uint64_t{packetAddress} >> 4) ^ pluginAddress) & 0xFF0000ull) == 0;
}

// The strings of an identity payload: separated by single NULs; a NUL at the
// very end adds no empty string, two in a row give one between them. The
// views point into `payload`.
inline std::vector<std::string_view> splitIpcStrings(std::string_view payload) {
  std::vector<std::string_view> strings;
  while (!payload.empty()) {
    const size_t nul = payload.find('\0');
    strings.push_back(payload.substr(0, nul));
    payload.remove_prefix(nul == std::string_view::npos ? payload.size() : nul + 1);
  }
  return strings;
}

}  // namespace tl::core
