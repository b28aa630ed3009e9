#include "app/SystemFonts.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Points fontconfig at a configuration holding only the given font folders
// while it lives.
class FontFolders {
public:
    explicit FontFolders(const std::vector<std::string>& folders) {
        const auto config = dir.path() / "fonts.conf";
        std::ofstream out(config);
        out << "<?xml version=\"1.0\"?>\n<fontconfig>\n";
        for (const std::string& folder : folders) {
            out << "<dir>" << folder << "</dir>\n";
        }
        out << "<cachedir>" << (dir.path() / "cache").string() << "</cachedir>\n</fontconfig>\n";
        out.close();
        if (const char* value = std::getenv("FONTCONFIG_FILE")) {
            previous = value;
            hadPrevious = true;
        }
        setenv("FONTCONFIG_FILE", config.c_str(), 1);
    }
    ~FontFolders() {
        if (hadPrevious) {
            setenv("FONTCONFIG_FILE", previous.c_str(), 1);
        } else {
            unsetenv("FONTCONFIG_FILE");
        }
    }

private:
    TempDir dir;
    std::string previous;
    bool hadPrevious = false;
};

std::vector<std::string> families(const std::vector<FontFace>& faces) {
    std::vector<std::string> names;
    for (const FontFace& face : faces) {
        names.push_back(face.family);
    }
    return names;
}

}  // namespace

// The UI font first, then only the fallbacks that add what it lacks. The
// folders are those of the font packages the setup installs.
TEST(SystemFontsTest, FallbacksAreChosenByCoverage) {
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu";
    const std::string wqy = "/usr/share/fonts/truetype/wqy";
    struct Case {
        std::vector<std::string> folders;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{dejavu}, {"DejaVu Sans"}},
        {{dejavu, wqy}, {"DejaVu Sans", "WenQuanYi Micro Hei"}},
        // Without DejaVu the CJK font is the UI font, and covers the rest.
        {{wqy}, {"WenQuanYi Micro Hei"}},
    };
    for (const Case& c : cases) {
        FontFolders folders(c.folders);
        const std::vector<FontFace> faces = findSystemFonts();
        EXPECT_EQ(families(faces), c.expected) << c.folders.size() << " folders";
        for (const FontFace& face : faces) {
            EXPECT_TRUE(std::ifstream(face.path).good()) << face.path;
        }
    }
}
