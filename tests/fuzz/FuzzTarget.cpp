// The program's table of targets and libFuzzer's entry points: the target is
// chosen once, from the name the program was called by.
#include "FuzzTarget.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace fuzz {

namespace {

struct Target {
    TestOneInput run = nullptr;
    Setup setup = nullptr;
};

// Filled by the static registrations of the target files, whatever the order
// of their initialisation.
std::map<std::string, Target>& targets() {
    static std::map<std::string, Target> table;
    return table;
}

TestOneInput chosen = nullptr;

// "fuzz_records" and ".../fuzz_records" both name the target "records".
std::string targetName(const char* program) {
    std::string name = program;
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    const std::string prefix = "fuzz_";
    if (name.compare(0, prefix.size(), prefix) == 0) {
        name.erase(0, prefix.size());
    }
    return name;
}

}  // namespace

TargetRegistration::TargetRegistration(const char* name, TestOneInput run) { targets()[name].run = run; }

SetupRegistration::SetupRegistration(const char* name, Setup setup) { targets()[name].setup = setup; }

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const std::string name = fuzz::targetName(*argc > 0 ? (*argv)[0] : "");
    const auto found = fuzz::targets().find(name);
    if (found == fuzz::targets().end() || found->second.run == nullptr) {
        std::fprintf(stderr, "No fuzz target is called '%s'. Run one of:", name.c_str());
        for (const auto& [known, target] : fuzz::targets()) {
            std::fprintf(stderr, " fuzz_%s", known.c_str());
        }
        std::fprintf(stderr, "\n");
        std::exit(2);
    }
    if (found->second.setup != nullptr) {
        found->second.setup();
    }
    fuzz::chosen = found->second.run;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::chosen(data, size);
}
