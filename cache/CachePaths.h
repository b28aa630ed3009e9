// Where the image cache keeps an image's file: one file per URL under the
// folder "images" of the cache directory, named by the SHA-256 of the URL with
// an extension taken from the URL. Free functions without state; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace cache {

// SHA-256 of the URL's bytes as 64 lower-case hexadecimal digits.
std::string cacheKeyFor(const std::string& url);

// The URL's file extension in lower case (".png", ".jpg", ...) when its last
// path segment, without query and fragment, ends in one of the image
// extensions the cache knows; ".bin" otherwise. The decoder recognises TGA
// files by this extension.
std::string extensionFor(const std::string& url);

// cacheDirectory / "images" / first two digits of the key / key + extension.
std::filesystem::path cachePathFor(const std::filesystem::path& cacheDirectory, const std::string& url);

}  // namespace cache
