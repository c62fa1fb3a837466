// The random source of the buffer transform.
#pragma once

#include <cstdint>
#include <span>

namespace tl::core {

// Fills `out` with 16 bytes read from "/dev/urandom". Thread-safe: each call
// opens its own descriptor. It either succeeds or ends the process with exit
// status 74 after one line on standard error; a failing close is only warned
// about. Never returns with `out` partly filled.
void CoCreateGuid(std::span<uint8_t, 16> out);

// The same, reading from `path` instead; exists so the failure paths can be
// exercised against ordinary files. `path` is used in the messages as given.
void CoCreateGuid(std::span<uint8_t, 16> out, const char* path);

}  // namespace tl::core
