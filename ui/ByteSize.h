// Sizes as people read them, in the 1000-based units a file manager shows:
// "1 byte", "999 bytes", "1.0 KB", "1.5 MB", "5.0 GB" (one decimal from KB
// on). Every size the client shows (file rows, the downloads panel, the
// library) goes through here. Any thread.
#pragma once

#include <cstdint>
#include <string>

std::string formatByteSize(std::int64_t bytes);

// "<received> / <total>", each as formatByteSize gives it.
std::string formatByteProgress(std::int64_t received, std::int64_t total);
