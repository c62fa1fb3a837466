// The cache line size the hot shared words are laid out for.
#pragma once

#include <cstddef>

namespace tl::core {

// Words that one thread writes on every event start a cache line of their
// own, so that another thread's reads of nearby data do not miss.
inline constexpr size_t kCacheLine = 64;

}  // namespace tl::core
