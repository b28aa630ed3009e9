/*
 * Creates a uniquely named folder, remembers the current XDG_DATA_HOME and replaces it, then
 * undoes both on destruction.
 */
#include "support/TempDataHome.h"

#include <SDL3/SDL.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

TempDataHome::TempDataHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orbalune-data-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so the string holds the real folder name
    // afterwards. Throwing here leaves the environment untouched.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("TempDataHome: mkdtemp failed");
    }
    rootFolder = pattern;
    if (const char* previous = SDL_getenv("XDG_DATA_HOME")) {
        previousValue = previous;
    }
    // SDL keeps its own copy of the environment; the unsafe setter updates it
    // together with the process environment.
    SDL_setenv_unsafe("XDG_DATA_HOME", rootFolder.c_str(), 1);
}

TempDataHome::~TempDataHome() {
    // An unset variable and an empty one are told apart, so each is restored as it was.
    if (previousValue) {
        SDL_setenv_unsafe("XDG_DATA_HOME", previousValue->c_str(), 1);
    } else {
        SDL_unsetenv_unsafe("XDG_DATA_HOME");
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(rootFolder, ignored);
}

// Only builds the path; it does not create the folder.
std::filesystem::path TempDataHome::dataFolder() const { return rootFolder / "quorvex" / "orbalune"; }
