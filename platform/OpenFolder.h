// Opens a local folder in the user's file manager: the downloads panel's
// "Open folder". Never opens a file itself, so nothing downloaded is run.
// A free function without state; any thread.
#pragma once

#include <string>

// Opens `folder` (an existing directory) in the file manager. Returns false
// for an empty path, a path that is not a directory, or when the platform
// refuses.
bool openFolder(const std::string& folder);
