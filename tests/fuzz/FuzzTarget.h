// The fuzz targets are built into one libFuzzer program, which runs the target
// it is called by: the build links tests/fuzz/fuzz_<name> to it for each
// fuzz_<name>.cpp. A target file defines its target, and optionally a setup run
// once before the first input, with
//
//     ORBALUNE_FUZZ_SETUP(name) { ... }
//     ORBALUNE_FUZZ_TARGET(name) { ... data, size ... return 0; }
//
// inside a namespace of its own (the files are compiled together).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

using TestOneInput = int (*)(const std::uint8_t* data, std::size_t size);
using Setup = void (*)();

// Static objects made by the macros below: they enter a target into the
// program's table before main runs.
struct TargetRegistration {
    TargetRegistration(const char* name, TestOneInput run);
};
struct SetupRegistration {
    SetupRegistration(const char* name, Setup setup);
};

}  // namespace fuzz

#define ORBALUNE_FUZZ_TARGET(name)                                                            \
    int fuzzTarget_##name(const std::uint8_t* data, std::size_t size);                        \
    const ::fuzz::TargetRegistration fuzzTargetRegistration_##name(#name, fuzzTarget_##name); \
    int fuzzTarget_##name(const std::uint8_t* data, std::size_t size)

#define ORBALUNE_FUZZ_SETUP(name)                                                          \
    void fuzzSetup_##name();                                                               \
    const ::fuzz::SetupRegistration fuzzSetupRegistration_##name(#name, fuzzSetup_##name); \
    void fuzzSetup_##name()
