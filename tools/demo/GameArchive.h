// The playable builds the demo serves for Linux: small .tar.gz archives made
// with libarchive, each holding a shell script that writes a marker file
// named by its first argument ("started.marker" without one) in the folder it
// runs in, then waits until it is stopped. The kinds: one whose orbalune.json
// names the program and its argument, one with a single program and no
// orbalune.json, and one with two programs to choose from; and for an asset,
// a pack of data files with nothing to run. The bytes depend only on the
// kind and the version. Free functions; any thread.
#pragma once

#include <string>

namespace demo {

enum class GameArchiveKind { WithLaunchFile = 0, SingleProgram = 1, TwoPrograms = 2, AssetPack = 3 };

// The archive's bytes.
std::string makeGameArchive(GameArchiveKind kind, const std::string& version);

}  // namespace demo
