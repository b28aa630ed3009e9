// The command line of orbalune-demo.
#pragma once

#include <string>
#include <vector>

namespace demo {

struct DemoOptions {
    int port = 8443;
    std::string bind = "127.0.0.1";
    std::string stateDir;  // default: $XDG_STATE_HOME or ~/.local/state, then /orbalune-demo
    std::string dataFile;  // a catalogue in the form --dump-data prints
    bool dumpData = false;
    int verbosity = 1;     // 0 quiet, 1 normal, 2 verbose
    bool control = false;  // the loopback control endpoint and the channel's automatic sign-in
    std::vector<std::string> faults;
    int resendCooldownSeconds = 30;
    int tokenLifetimeSeconds = 3600;
    // Limits on what one client can hold or try.
    int threads = 0;  // request threads; 0: chosen for the machine
    int queue = 256;  // connections waiting for a thread before 503
    int requestTimeoutSeconds = 10;
    int connectionsPerPeer = 64;
    int channelIdleSeconds = 600;
    int channels = 256;       // sign-in channels open at once, in all
    int channelsPerPeer = 8;  // and from one address
    int lockoutSeconds = 30;  // the first cooling period after repeated wrong passwords
    bool help = false;
};

// Throws std::invalid_argument with a readable text on a bad command line.
DemoOptions parseOptions(int argc, char** argv);
std::string helpText();

}  // namespace demo
