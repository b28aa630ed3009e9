// Where the test programs find the build's other programs and the checkout.
// Looked up when the tests run, not compiled in, so the same test code
// compiles to the same objects in every clone (and ccache shares them).
#pragma once

#include <string>

namespace testsupport {

// The build folder: the folder above the one holding the running test
// executable (they live in <build>/tests/), unless ORBALUNE_BUILD_DIR names it.
const std::string& buildDir();
// The checkout the build was configured from (recorded in the build folder).
const std::string& sourceDir();

// The client, and the helper programs the tests start as processes.
std::string clientBinary();
std::string stallingServer();
std::string downloadTestPeer();

}  // namespace testsupport
