#include "log/number_format.h"

#include <cmath>
#include <fmt/format.h>
#include <stdexcept>

namespace tl::core {

std::locale makeNumberLocale(const char* name) {
  try {
    return std::locale(name);
  } catch (const std::runtime_error&) {
    return std::locale();
  }
}

const std::locale& numberLocale() {
  static const std::locale locale = makeNumberLocale("en_US.UTF-8");
  return locale;
}

std::string formatSize(int64_t value) { return formatSize(value, numberLocale()); }

std::string formatSize(int64_t value, const std::locale& locale) {
  // The magnitude of INT64_MIN does not fit in int64_t, so it is taken unsigned.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (magnitude <= 102399) return fmt::format(locale, "{:L}", value);
  double x = static_cast<double>(magnitude);
  size_t unit = 0;
  while (x >= 1024) {
    x /= 1024;
    ++unit;
  }
  x = std::ceil(x * 100) / 100;
  return fmt::format("{}{}{}{}", value < 0 ? "-" : "", x, "_KMGTPE"[unit], "iB");
}

}  // namespace tl::core
