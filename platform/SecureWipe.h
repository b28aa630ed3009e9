// Overwriting secrets (passwords, codes, tokens) with zero bytes in a way the
// optimiser cannot drop, before the memory holding them is reused or released.
// Free functions without state; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Zeroes every byte of the buffer.
void wipeBytes(void* data, std::size_t size);

// Zeroes the string's whole allocation (not only its current length), then
// empties it.
void wipeString(std::string& text);

}  // namespace platform
