// Renders the application's SVG icon as PNG files of the given sizes, for the
// hicolor icon theme: orbalune-render-icon ICON.svg OUTDIR SIZE...
// writes OUTDIR/SIZExSIZE/apps/<name>.png.
#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// Sizes are handled in order, and the first failure reported here ends the run with 1, leaving the
// files already written; a usage error gives 2.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ICON.svg OUTDIR SIZE...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path svg = argv[1];
    const std::filesystem::path out = argv[2];
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        // Opened anew for each size, because loading reads through the stream. Each image is
        // rendered from the SVG at its own size, not scaled from another.
        SDL_IOStream* stream = SDL_IOFromFile(svg.c_str(), "rb");
        SDL_Surface* surface = stream != nullptr ? IMG_LoadSizedSVG_IO(stream, size, size) : nullptr;
        if (stream != nullptr) {
            SDL_CloseIO(stream);
        }
        if (surface == nullptr) {
            std::fprintf(stderr, "render-icon: cannot render %s at %d: %s\n", svg.c_str(), size,
                         SDL_GetError());
            return 1;
        }
        const std::string sizeName = std::to_string(size) + "x" + std::to_string(size);
        // For icon.svg at size 48 this gives OUTDIR/48x48/apps, and the stem makes the file
        // icon.png.
        const std::filesystem::path folder = out / sizeName / "apps";
        std::filesystem::create_directories(folder);
        const std::filesystem::path png = folder / (svg.stem().string() + ".png");
        const bool saved = IMG_SavePNG(surface, png.c_str());
        // Freed before the result is tested, so both outcomes release it.
        SDL_DestroySurface(surface);
        if (!saved) {
            std::fprintf(stderr, "render-icon: cannot write %s: %s\n", png.c_str(), SDL_GetError());
            return 1;
        }
    }
    return 0;
}
