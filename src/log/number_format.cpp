#include "log/number_format.h"

#include <clocale>
#include <cmath>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <fmt/format.h>
#include <string>

namespace tl::core {

namespace {

// The numeric punctuation of a named locale, as a facet of its own.
class NamedNumpunct : public std::numpunct<char> {
 public:
  NamedNumpunct(char decimalPoint, char thousandsSep, std::string grouping)
      : decimalPoint_(decimalPoint), thousandsSep_(thousandsSep), grouping_(std::move(grouping)) {}

 protected:
  char do_decimal_point() const override { return decimalPoint_; }
  char do_thousands_sep() const override { return thousandsSep_; }
  std::string do_grouping() const override { return grouping_; }

 private:
  char decimalPoint_, thousandsSep_;
  std::string grouping_;
};

}  // namespace

std::locale makeNumberLocale(const char* name) {
  // Only the numeric category is loaded: grouping is all the log takes from
  // the locale, and the other categories would map far more of the archive.
  const locale_t numeric = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
  if (numeric == static_cast<locale_t>(0)) return std::locale();
  const char* point = nl_langinfo_l(RADIXCHAR, numeric);
  const char* separator = nl_langinfo_l(THOUSEP, numeric);
  const char* grouping = nl_langinfo_l(GROUPING, numeric);
  // Multi-byte punctuation has no place in a char facet; such a locale groups nothing.
  const bool single = point != nullptr && separator != nullptr && std::strlen(point) == 1 && std::strlen(separator) == 1;
  auto* facet = single ? new NamedNumpunct(point[0], separator[0], grouping != nullptr ? grouping : "") : nullptr;
  freelocale(numeric);
  return facet != nullptr ? std::locale(std::locale::classic(), facet) : std::locale();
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
