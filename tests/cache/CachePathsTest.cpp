/*
 * Checks how an image URL becomes a cache path: a hash of the URL names the file, the URL's last
 * segment supplies the extension, and both are joined below a root folder. Exact values matter,
 * because a changed key or layout would leave files already stored under the old paths unfound.
 */
#include "cache/CachePaths.h"

#include <gtest/gtest.h>

namespace {

// The URL is hashed as given, without case folding, so a.png and A.png are separate entries.
TEST(CachePathsTest, KeyIsLowerCaseSha256OfTheUrlBytes) {
    EXPECT_EQ(cache::cacheKeyFor(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(cache::cacheKeyFor("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(cache::cacheKeyFor("https://x/a.png"), cache::cacheKeyFor("https://x/A.png"));
}

// Query and fragment are cut off before the last dot is looked for, so "a.gif?x=1#frag.png" gives
// .gif. The result is lower case, and an extension outside the accepted set, such as .tif, becomes
// .bin.
TEST(CachePathsTest, ExtensionFromTheLastPathSegment) {
    struct Case {
        const char* url;
        const char* extension;
    };
    const Case cases[] = {
        {"https://cdn.example/img/cover.png", ".png"},
        {"https://cdn.example/img/Picture.JPG?size=large", ".jpg"},
        {"https://cdn.example/a.jpeg#top", ".jpeg"},
        {"https://cdn.example/a.gif?x=1#frag.png", ".gif"},
        {"https://cdn.example/a.png#frag?x=.gif", ".png"},
        {"https://cdn.example/a.WebP", ".webp"},
        {"https://cdn.example/a.bmp", ".bmp"},
        {"https://cdn.example/a.tga", ".tga"},
        {"https://cdn.example/a.TIFF", ".tiff"},
        {"https://cdn.example/a.svg", ".svg"},
        {"https://cdn.example/a.tar.png", ".png"},
        {"https://cdn.example/image.tif", ".bin"},
        {"https://cdn.example/image", ".bin"},
        {"https://cdn.example/v1.2/image", ".bin"},
        {"https://cdn.example/image?name=a.png", ".bin"},
        {"https://cdn.example/image.", ".bin"},
        {"https://cdn.example/.png", ".png"},
        {"https://cdn.example", ".bin"},  // ".example" is no image extension
        {"cover.PNG", ".png"},
        {"", ".bin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache::extensionFor(c.url), c.extension) << c.url;
    }
}

TEST(CachePathsTest, PathIsImagesFolderThenKeyPrefixThenKeyAndExtension) {
    const std::filesystem::path root = "/data/orbalune";
    const std::string url = "https://cdn.example/covers/Game.PNG?v=3";
    const std::string key = cache::cacheKeyFor(url);
    // The query still counts towards the key although the extension ignores it: "?v=3" and "?v=4"
    // would be two files, both .png.
    EXPECT_EQ(cache::cachePathFor(root, url), root / "images" / key.substr(0, 2) / (key + ".png"));
    const std::string other = "https://cdn.example/v1.2/thumb";
    const std::string otherKey = cache::cacheKeyFor(other);
    EXPECT_EQ(cache::cachePathFor(root, other),
              root / "images" / otherKey.substr(0, 2) / (otherKey + ".bin"));
}

}  // namespace
