/* A plug-in for the IPC stream fuzz target: it takes daemon packets and keeps
 * totals that the target reads back through FuzzSinkTotals to compare with its
 * own framing of the stream. Built against the SDK header only.
 *
 * Compile definitions:
 *   SINK_ADDRESS     its address word (0x80000000: no id, so it must get nothing)
 *   SINK_ONIPCRESULT 1 to export "OnIpcResult", 0 to take packets through the
 *                    "IOCTL" fallback (code 4)
 *
 * Every packet it is handed must be whole and its own: a length of 16 to
 * 65,536 that equals the header's, an address that names it, and not one of
 * the core's own types. Any other packet aborts the process, which the fuzzer
 * reports as a finding. Each byte is read, so a packet that reaches past the
 * core's buffer is caught by the address sanitizer.
 * Threads: every entry runs on the fuzz target's single thread. */
#include <dvrcore/plugin_api.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static uint64_t packets, bytes, hash = 1469598103934665603ull;

static void take(const void* packet, uint32_t length) {
  const uint8_t* p = (const uint8_t*)packet;
  if (packet == NULL || length < 16 || length > 65536) abort();
  uint32_t header[3];
  memcpy(header, p, sizeof header);
  if (header[0] != length || header[2] == 7 || header[2] == 8) abort();
  if ((uint64_t)SINK_ADDRESS == 0x80000000ull || ((header[1] >> 20) & 0xFFu) != ((SINK_ADDRESS >> 16) & 0xFFu))
    abort();
  for (uint32_t i = 0; i < length; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  ++packets;
  bytes += length;
}

EXPORT void FuzzSinkTotals(uint64_t* packetCount, uint64_t* byteCount, uint64_t* byteHash) {
  *packetCount = packets;
  *byteCount = bytes;
  *byteHash = hash;
}

EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  (void)parms;
  desc->address = SINK_ADDRESS;
  return 0;
}

EXPORT int32_t Unload(const UnloadParms* parms, UnloadResult* result) {
  (void)parms;
  (void)result;
  return 0;
}

#if SINK_ONIPCRESULT
EXPORT int32_t OnIpcResult(const void* packet, uint32_t length) {
  take(packet, length);
  return 0;
}
#else
EXPORT int32_t IOCTL(const IoctlParms* parms, IoctlResult* result) {
  (void)result;
  if (parms->code == DVR_IOCTL_IPC_RESULT) take(parms->data, parms->dataLength);
  return 0;
}
#endif
