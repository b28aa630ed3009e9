// Encoders for the generated catalogue images: PNG (fixed-Huffman deflate),
// baseline JPEG, GIF (uncompressed LZW), BMP and TGA. Written here so the
// service needs no image library. Pure functions; any thread.
#pragma once

#include "Canvas.h"

#include <string>

namespace demo {

std::string encodePng(const Canvas& canvas);
std::string encodeJpeg(const Canvas& canvas);
std::string encodeGif(const Canvas& canvas);
std::string encodeBmp(const Canvas& canvas);
std::string encodeTga(const Canvas& canvas);

// By file extension ("png", "jpg", "jpeg", "gif", "bmp", "tga"); "" for any other.
std::string encodeImage(const Canvas& canvas, const std::string& extension);
std::string imageContentType(const std::string& extension);

}  // namespace demo
