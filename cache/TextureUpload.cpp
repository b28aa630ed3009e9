/*
 * Moves RGBA pixels into OpenGL textures, in one go or in bands: createTexture and allocateTexture
 * share makeTexture, which differs only in having pixels or null, and uploadTextureRows fills the
 * allocated kind later. OpenGL reports failure through an error flag, so both paths drain old
 * errors, make the upload call and then read the flag. Both leave 0 bound instead of restoring the
 * earlier binding, so a caller must bind its own texture again.
 */
#include "cache/TextureUpload.h"

#include <SDL3/SDL_opengl.h>

#include <exception>

namespace cache {

namespace {

// Errors other code left pending would be taken for the upload's own. A lost
// context can keep reporting one, so the draining stops after a few.
void clearPendingErrors() {
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

}  // namespace

std::uint64_t textureMemoryFor(int width, int height) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    // Widened before multiplying: 65536 x 65536 x 4 is 17179869184, which an int cannot hold.
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
}

namespace {

// A new RGBA texture of the size, filled from pixels or left undefined for
// uploads to come (pixels null).
TextureHandle makeTexture(const std::uint8_t* pixels, int width, int height) {
    try {
        if (width <= 0 || height <= 0) {
            return {};
        }
        clearPendingErrors();
        GLuint name = 0;
        glGenTextures(1, &name);
        if (name == 0) {
            return {};
        }
        glBindTexture(GL_TEXTURE_2D, name);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        if (glGetError() != GL_NO_ERROR) {
            glBindTexture(GL_TEXTURE_2D, 0);
            glDeleteTextures(1, &name);
            return {};
        }
        // The default minifying filter samples mipmaps; with only level 0 present the texture
        // would be incomplete and not sample properly.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindTexture(GL_TEXTURE_2D, 0);
        return TextureHandle{static_cast<ImTextureID>(name), textureMemoryFor(width, height)};
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

TextureHandle createTexture(const std::uint8_t* pixels, int width, int height) {
    return pixels != nullptr ? makeTexture(pixels, width, height) : TextureHandle{};
}

TextureHandle allocateTexture(int width, int height) { return makeTexture(nullptr, width, height); }

bool uploadTextureRows(ImTextureID texture, const std::uint8_t* pixels, int width, int height, int firstRow,
                       int rows) {
    try {
        // The range test subtracts because firstRow + rows could overflow. With height 100 and
        // rows 30, firstRow 70 passes (rows 70 to 99) and 71 is refused.
        if (texture == 0 || pixels == nullptr || width <= 0 || rows <= 0 || firstRow < 0 ||
            firstRow > height - rows) {
            return false;
        }
        clearPendingErrors();
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, firstRow, width, rows, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        const bool ok = glGetError() == GL_NO_ERROR;
        glBindTexture(GL_TEXTURE_2D, 0);
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

void deleteTexture(ImTextureID texture) {
    if (texture == 0) {
        return;
    }
    const GLuint name = static_cast<GLuint>(texture);
    glDeleteTextures(1, &name);
}

}  // namespace cache
