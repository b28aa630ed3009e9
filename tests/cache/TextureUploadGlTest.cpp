/*
 * Checks the texture functions of cache against a real OpenGL context by reading back what the
 * driver stored. Textures are created or allocated, filled whole or by rows, compared byte by byte
 * and deleted again. The tests also look at the state left behind, namely the 2D texture binding
 * and the pending GL error, because both are shared with all other code that draws in the same
 * context. Only the memory calculation is tested without a context.
 */
#include "cache/TextureUpload.h"

#include "support/GlTestContext.h"

#include <SDL3/SDL_opengl.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Each test gets its own fixture object and so its own gl member, which must exist before the
// first GL call. If the context is not usable, the fatal assertion in SetUp keeps the test body
// from running.
class TextureUploadGlTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gl.ok()) << gl.error() << ": " << SDL_GetError(); }
    GlTestContext gl;
};

// The storage asked of the driver: one level of 4-byte pixels, no guessed
// overhead; large enough sizes do not overflow.
TEST(TextureMemoryTest, ChargesTheStorageAskedFor) {
    struct Case {
        int width;
        int height;
        std::uint64_t bytes;
    };
    // The charge is width * height * 4, so 100x100 gives 40000. A zero or negative side gives 0,
    // and 65536x65536 gives 2^34, which needs the 64-bit result.
    const Case cases[] = {{1, 1, 4}, {100, 100, 40000}, {1024, 1024, 4194304},
                          {0, 5, 0}, {5, -1, 0},        {65536, 65536, 17179869184u}};
    for (const Case& c : cases) {
        EXPECT_EQ(cache::textureMemoryFor(c.width, c.height), c.bytes) << c.width << "x" << c.height;
    }
}

TEST_F(TextureUploadGlTest, UploadsPixelsWithLinearClampedSampling) {
    const int width = 3;
    const int height = 2;
    std::vector<std::uint8_t> pixels(width * height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // The 24 bytes run from 0 to 23 * 9 = 207 without wrapping, so each is different and
        // swapped rows, pixels or channels would show in the comparison.
        pixels[i] = static_cast<std::uint8_t>(i * 9);
    }
    const cache::TextureHandle handle = cache::createTexture(pixels.data(), width, height);
    ASSERT_NE(handle.texture, 0u);
    EXPECT_EQ(handle.memoryBytes, cache::textureMemoryFor(width, height));

    const GLuint name = static_cast<GLuint>(handle.texture);
    EXPECT_TRUE(glIsTexture(name));
    // Starts at -1 so that a query that writes nothing is not mistaken for the expected 0.
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0) << "the texture is unbound again";

    // Reading back and querying parameters act on the bound texture, so it has to be bound again
    // first.
    glBindTexture(GL_TEXTURE_2D, name);
    std::vector<std::uint8_t> readBack(pixels.size(), 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, readBack.data());
    EXPECT_EQ(readBack, pixels);
    // GL's default minifying filter needs mipmap levels, and a texture with a single level would
    // be incomplete under it. The linear filter must therefore be set explicitly.
    const struct {
        GLenum parameter;
        GLint value;
    } parameters[] = {{GL_TEXTURE_MIN_FILTER, GL_LINEAR},
                      {GL_TEXTURE_MAG_FILTER, GL_LINEAR},
                      {GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE},
                      {GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE}};
    for (const auto& p : parameters) {
        GLint value = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, p.parameter, &value);
        EXPECT_EQ(value, p.value) << "parameter 0x" << std::hex << p.parameter;
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    cache::deleteTexture(handle.texture);
    EXPECT_FALSE(glIsTexture(name));
}

TEST_F(TextureUploadGlTest, RefusedInputAndGlErrorsLeaveNoTexture) {
    const std::uint8_t pixel[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        const std::uint8_t* pixels;
        int width;
        int height;
    };
    // Each row has one bad argument and is otherwise valid, so a failure points at the check for
    // that argument.
    const Case cases[] = {
        {"null pixels", nullptr, 1, 1}, {"zero width", pixel, 0, 1}, {"negative height", pixel, 1, -1}};
    for (const Case& c : cases) {
        const cache::TextureHandle handle = cache::createTexture(c.pixels, c.width, c.height);
        EXPECT_EQ(handle.texture, 0u) << c.name;
        EXPECT_EQ(handle.memoryBytes, 0u) << c.name;
    }

    // Wider than the driver allows: glTexImage2D raises GL_INVALID_VALUE.
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    ASSERT_GT(maxSize, 0);
    // The buffer really holds maxSize + 1 pixels, so the refusal comes from the width alone and no
    // read can run past the data.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(maxSize + 1) * 4, 0);
    const cache::TextureHandle tooWide = cache::createTexture(row.data(), maxSize + 1, 1);
    EXPECT_EQ(tooWide.texture, 0u);
    EXPECT_EQ(tooWide.memoryBytes, 0u);
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0) << "the failed texture is neither bound nor kept";
    // The GL_INVALID_VALUE raised inside createTexture must have been fetched there; left pending,
    // it would be blamed on whichever code asks next.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// An error other code left pending is not the upload's: the upload succeeds.
TEST_F(TextureUploadGlTest, RowsGoWhereTheySayWithinTheTextureOnly) {
    const cache::TextureHandle handle = cache::allocateTexture(2, 3);
    ASSERT_NE(handle.texture, 0u);
    EXPECT_EQ(handle.memoryBytes, cache::textureMemoryFor(2, 3));
    EXPECT_EQ(cache::allocateTexture(0, 3).texture, 0u);
    // Three rows of two 4-byte pixels, 24 bytes of 7. The "all rows" case writes them to the whole
    // texture, which is the background the strip check below relies on.
    const std::vector<std::uint8_t> rows(2 * 4 * 3, 7);
    struct Case {
        const char* name;
        ImTextureID texture;
        int firstRow;
        int rows;
        // Accepted means a real texture, at least one row, and firstRow + rows no greater than the
        // height: 2 + 1 = 3 fits, 2 + 2 = 4 does not.
        bool accepted;
    } cases[] = {
        {"the last row", handle.texture, 2, 1, true},  {"all rows", handle.texture, 0, 3, true},
        {"past the end", handle.texture, 2, 2, false}, {"before the start", handle.texture, -1, 1, false},
        {"no rows", handle.texture, 0, 0, false},      {"no texture", 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache::uploadTextureRows(c.texture, rows.data(), 2, 3, c.firstRow, c.rows), c.accepted)
            << c.name;
    }
    // The rows of the middle strip, where they belong.
    const std::vector<std::uint8_t> middle = {1, 2, 3, 4, 5, 6, 7, 8};
    // The data pointer refers to the first row being uploaded, not to row 0 of the image: middle
    // holds just the 8 bytes of one row.
    ASSERT_TRUE(cache::uploadTextureRows(handle.texture, middle.data(), 2, 3, 1, 1));
    std::vector<std::uint8_t> read(2 * 4 * 3);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(handle.texture));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, read.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    // Row 1 starts at byte 1 * 2 * 4 = 8 and ends before 16. Bytes 0 and 16 open the rows above
    // and below, which must still hold 7.
    EXPECT_EQ(std::vector<std::uint8_t>(read.begin() + 8, read.begin() + 16), middle);
    EXPECT_EQ(read[0], 7);
    EXPECT_EQ(read[16], 7);
    cache::deleteTexture(handle.texture);
}

TEST_F(TextureUploadGlTest, StaleErrorFromOtherCodeDoesNotFailTheUpload) {
    // GL keeps an error until glGetError fetches it, so an upload that only asked afterwards would
    // take this one for its own and fail.
    glBindTexture(0x1234, 0);  // GL_INVALID_ENUM, left pending
    const std::uint8_t pixel[4] = {9, 8, 7, 6};
    const cache::TextureHandle handle = cache::createTexture(pixel, 1, 1);
    EXPECT_NE(handle.texture, 0u);
    // The old error is gone as well, not handed on to the code that runs after the upload.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    cache::deleteTexture(handle.texture);
}

}  // namespace
