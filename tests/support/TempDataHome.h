// Points SDL's per-user data folder (and so getCacheDirectory) at a fresh
// temporary folder for the life of the object, by setting XDG_DATA_HOME, and
// removes the folder and restores the variable afterwards. One at a time, on
// the test's main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

class TempDataHome {
public:
    TempDataHome();
    ~TempDataHome();

    TempDataHome(const TempDataHome&) = delete;
    TempDataHome& operator=(const TempDataHome&) = delete;

    // The folder XDG_DATA_HOME points at.
    const std::filesystem::path& root() const { return rootFolder; }
    // The application's data folder below it, as getCacheDirectory gives it.
    std::filesystem::path dataFolder() const;

private:
    std::filesystem::path rootFolder;
    std::optional<std::string> previousValue;
};
