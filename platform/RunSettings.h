// The settings a run uses: where the service is and which extra certificate
// authority to trust. Each comes from the command line, else the environment,
// else the build settings; the channel and the portal default to the API's
// host. Parsed once in main() before anything else starts; plain values,
// read-only afterwards, any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

struct RunSettings {
    // Scheme and host of the REST API, e.g. "https://localhost:8443".
    std::string apiBaseUrl;
    // The sign-in channel, "wss://host/api/v1/public/websocket" by default.
    std::string webSocketUrl;
    // Host (and port) of the web portal opened for sign-in gates.
    std::string portalHost;
    // PEM file of certificate authorities trusted besides the system's; "" for
    // none.
    std::string caBundle;
};

// What main() does with the command line.
struct CommandLine {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    RunSettings settings;
    // For Refuse: the one line to print on standard error.
    std::string error;
};

// Reads the environment; returns "" for a variable that is not set.
using EnvironmentLookup = std::function<std::string(const char* name)>;

// The built-in defaults (the build settings, with the derived channel and
// portal).
RunSettings buildDefaults();

// Parses the arguments after the program name: "--api-url URL",
// "--websocket-url URL", "--portal-host HOST", "--ca-bundle FILE" (also as
// "--name=value"), "--help"/"-h" and "--version". An unknown option, a missing
// value, a malformed URL or host and a CA file that cannot be read give
// Refuse with a message that names the option or variable. Any thread.
CommandLine parseCommandLine(const std::vector<std::string>& arguments, const EnvironmentLookup& environment,
                             const RunSettings& defaults);

// The usage text of --help (and of a refused command line).
std::string usageText(const std::string& program);

// The settings as one log line (nothing in them is secret).
std::string describe(const RunSettings& settings);

}  // namespace platform
