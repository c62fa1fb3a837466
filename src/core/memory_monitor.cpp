// The memory monitor: readings, the throttling decision with its one-minute
// hold-off on announcements, and the memory status alarm.
#include "core/memory_monitor.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "config/xml.h"
#include "base/clock.h"
#include "core/dvr_core.h"
#include "log/log.h"

namespace tl::core {

namespace {
// The "memory ok" announcement waits until this long has passed since the last low reading, but
// the throttling flag clears at the first reading that is not low.
constexpr int64_t kLowMemoryHoldOffNs = 60'000'000'000;
constexpr uint64_t kSmallMachineRam = 536'870'912;
}  // namespace

// The page size is read once per process and falls back to 4096 when sysconf gives no positive
// value. A file that cannot be opened, or that yields fewer than two numbers, reads as 0.
uint64_t readResidentBytes(const char* path) {
  static const uint64_t pageSize = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : uint64_t{4096};
  }();
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  unsigned long programPages = 0, residentPages = 0;
  const int read = std::fscanf(file, "%lu %lu", &programPages, &residentPages);
  std::fclose(file);
  return read == 2 ? residentPages * pageSize : 0;
}

uint64_t getHeapAlloc() { return readResidentBytes("/proc/self/statm"); }

// Dividing before multiplying keeps the product from overflowing for any RAM size. For example,
// 1,000,000,050 / 100 = 10,000,000, and times 80 that is 800,000,000.
uint64_t memoryLimitForRam(uint64_t totalRamBytes) {
  if (totalRamBytes < kSmallMachineRam) return kSmallMachineMemoryLimit;
  return totalRamBytes / 100 * 80;
}

uint64_t computeMemoryLimit() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return kSmallMachineMemoryLimit;
  // totalram is counted in units of mem_unit bytes, so the two are multiplied to get bytes.
  return memoryLimitForRam(static_cast<uint64_t>(info.totalram) * info.mem_unit);
}

int64_t readStackLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
  return static_cast<int64_t>(limit.rlim_cur);
}

void DvrCore::checkMemory(bool low) { checkMemory(low, steadyNowNs()); }

// lowMemorySince_ == INT64_MAX means no low state has been announced. Each low reading moves the
// time forward. For example, with low readings up to 10 s, an ok reading at 50 s stays silent, and
// one at 70 s announces.
void DvrCore::checkMemory(bool low, int64_t steadyNs) {
  if (settings_.memoryThrottlingEnabled == 0) return;
  throttling_.store(low ? 1 : 0, std::memory_order_relaxed);
  if (low) {
    if (lowMemorySince_ == INT64_MAX) {
      logMessage(50, "available system memory is low, throttling audio/video");
      publishMemoryStatus(steadyNs);
    }
    lowMemorySince_ = steadyNs;
  } else if (lowMemorySince_ != INT64_MAX && steadyNs - kLowMemoryHoldOffNs >= lowMemorySince_) {
    logMessage(50, "available system memory ok, not throttling audio/video");
    publishMemoryStatus(steadyNs);
    lowMemorySince_ = INT64_MAX;
  }
}

void DvrCore::publishMemoryStatus() { publishMemoryStatus(steadyNowNs()); }

void DvrCore::publishMemoryStatus(int64_t steadyNs) {
  auto doc = std::make_unique<XmlDocument>();  // its pool is too large for the stack
  XmlBuilder b(*doc);
  b.declaration();
  XmlNode* memory = b.element(*b.element(*doc, "qDVR"), "Memory");
  b.number(*memory, "ID", kCoreXmlId);
  b.text(*memory, "Throttling", isThrottling() ? "1" : "0");
  // Time is whole seconds and mseTime is whole milliseconds of the same steady reading. For
  // example, 12,345,678,901 ns gives 12 and 12345.
  b.number(*memory, "Time", steadyNs / 1'000'000'000);
  b.number(*memory, "mseTime", steadyNs / 1'000'000);

  std::string text;
  printXml(text, *doc, kXmlCompact);
  AlarmEvt event;  // live, XML payload, from the core
  event.source = DVR_ADDRESS_CORE;
  event.data = text.data();
  event.dataLength = static_cast<uint32_t>(text.size());
  queueEvent(event);
}

}  // namespace tl::core
