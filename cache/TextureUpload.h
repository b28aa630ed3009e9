// Turning a decoded RGBA pixel buffer into an OpenGL texture, with the memory
// figure the image cache's budget counts. Every function here makes OpenGL
// calls: main thread only, with the OpenGL context current.
#pragma once

#include <imgui.h>

#include <cstdint>

namespace cache {

// A texture and what it is charged; texture 0 means none (and memory 0).
struct TextureHandle {
    ImTextureID texture = 0;  // the OpenGL texture name, also the GUI texture id
    std::uint64_t memoryBytes = 0;
};

// What a width x height texture is charged: the storage asked of the driver,
// one level of 4-byte RGBA pixels, width x height x 4 bytes (OpenGL 3.0 has
// no query for what a driver holds beyond that). 0 for a non-positive size.
std::uint64_t textureMemoryFor(int width, int height);

// Uploads width x height tightly packed RGBA pixels as a linear-filtered,
// edge-clamped texture without mipmaps. Returns texture 0 and memory 0 for a
// null buffer, a non-positive size, or when the upload raises an OpenGL error
// (errors pending from before are cleared first; no texture is left behind).
// Never throws.
TextureHandle createTexture(const std::uint8_t* pixels, int width, int height);

// Makes a width x height RGBA texture (filtered and clamped as createTexture's)
// whose pixels are undefined until uploadTextureRows fills them, charged as
// createTexture's. Texture 0 and memory 0 for a non-positive size or an
// OpenGL error. Never throws.
TextureHandle allocateTexture(int width, int height);

// Uploads `rows` tightly packed RGBA rows starting at row firstRow of a texture
// made by allocateTexture (`pixels` points at the first of them). False for a
// range outside the texture or an OpenGL error. Never throws.
bool uploadTextureRows(ImTextureID texture, const std::uint8_t* pixels, int width, int height, int firstRow,
                       int rows);

// Deletes a texture made by createTexture; 0 is ignored.
void deleteTexture(ImTextureID texture);

}  // namespace cache
