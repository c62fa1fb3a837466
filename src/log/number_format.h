// Number texts shared by every log message: the grouping locale behind "{:L}"
// fields and formatSize for byte counts. Safe on any thread.
#pragma once

#include <cstdint>
#include <locale>
#include <string>

namespace tl::core {

// The process-wide number locale: "en_US.UTF-8" (digits grouped by ",") when
// the system has it, the default locale (no grouping) otherwise. Created once,
// at the first call; lives until exit.
const std::locale& numberLocale();

// The locale named `name`, or the default locale when the system cannot create
// it. numberLocale() is makeNumberLocale("en_US.UTF-8").
std::locale makeNumberLocale(const char* name);

// A byte count as people read it: grouped digits up to 102,399 ("4,096"),
// above that the value in the largest binary unit, rounded up to two decimals
// without trailing zeros ("146.49KiB", "1MiB", "-2MiB").
std::string formatSize(int64_t value);
std::string formatSize(int64_t value, const std::locale& locale);

}  // namespace tl::core
