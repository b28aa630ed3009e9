/*
 * Turns the command line into a DemoOptions value and holds the help text. parseOptions starts
 * from the defaults of the struct and overwrites them one argument at a time, so the last use of
 * an option wins, except for --fault, which collects its values. Numbers pass through parseInt,
 * which checks them against the range given for that option. A missing value, a number out of
 * range or an unknown option throws std::invalid_argument with a text that names the option. The
 * state folder is settled after the loop.
 */
#include "DemoOptions.h"

#include <cstdlib>
#include <stdexcept>

namespace demo {
namespace {

// Accepts text only if std::stoi uses all of it and the value lies between low and high, both
// included. "12x" stops after two of three characters and is refused; "+5" and " 5" pass, since
// stoi allows a sign and leading spaces.
int parseInt(const std::string& text, const std::string& option, int low, int high) {
    size_t used = 0;
    int value = 0;
    try {
        // Throws for text without a number and for one too large for int, such as 99999999999;
        // both end as used = 0 and get the same message as a number out of range.
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The test for 0 is not covered by the size test: for empty text both are 0, and value is
    // still 0, which would pass for options whose range starts at 0, such as --port.
    if (used == 0 || used != text.size() || value < low || value > high) {
        throw std::invalid_argument(option + " needs a number from " + std::to_string(low) + " to " +
                                    std::to_string(high) + ", not \"" + text + "\"");
    }
    return value;
}

// An environment variable that is set but empty counts as unset. Without HOME the folder lies
// under the current directory.
std::string defaultStateDir() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/orbalune-demo";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/state/orbalune-demo";
}

}  // namespace

DemoOptions parseOptions(int argc, char** argv) {
    DemoOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        // Only arguments that begin with two dashes are split, so a short option with an equals
        // sign ends in the unknown option error.
        if (arg.rfind("--", 0) == 0) {
            // The first equals sign divides name from value and later ones stay in the value:
            // --fault=/a=close gives --fault and /a=close.
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inlineValue = true;
            }
        }
        // Fetches the value for the current option, from after the equals sign or from the next
        // argument, whatever that looks like. It moves i past a separate value, so that the loop
        // does not read it as an option; a branch must therefore call it just once.
        auto next = [&]() -> std::string {
            if (inlineValue) return value;
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        // Each branch compares the whole name, so abbreviations are not accepted. Help only sets a
        // flag: parsing goes on, and a bad option after it still throws. The largest bound, 365 *
        // 24 * 3600 = 31536000 seconds, fits an int.
        if (arg == "-h" || arg == "--help")
            o.help = true;
        else if (arg == "--port")
            o.port = parseInt(next(), arg, 0, 65535);
        else if (arg == "--bind")
            o.bind = next();
        else if (arg == "--state")
            o.stateDir = next();
        else if (arg == "--data")
            o.dataFile = next();
        else if (arg == "--dump-data")
            o.dumpData = true;
        else if (arg == "-v" || arg == "--verbose")
            o.verbosity = 2;
        else if (arg == "-q" || arg == "--quiet")
            o.verbosity = 0;
        else if (arg == "--control")
            o.control = true;
        else if (arg == "--fault")
            o.faults.push_back(next());
        else if (arg == "--resend-cooldown")
            o.resendCooldownSeconds = parseInt(next(), arg, 0, 3600);
        else if (arg == "--token-lifetime")
            o.tokenLifetimeSeconds = parseInt(next(), arg, 1, 365 * 24 * 3600);
        else if (arg == "--threads")
            o.threads = parseInt(next(), arg, 0, 4096);
        else if (arg == "--queue")
            o.queue = parseInt(next(), arg, 1, 65536);
        else if (arg == "--request-timeout")
            o.requestTimeoutSeconds = parseInt(next(), arg, 1, 3600);
        else if (arg == "--connections-per-peer")
            o.connectionsPerPeer = parseInt(next(), arg, 1, 65536);
        else if (arg == "--channel-idle")
            o.channelIdleSeconds = parseInt(next(), arg, 1, 24 * 3600);
        else if (arg == "--channels")
            o.channels = parseInt(next(), arg, 1, 65536);
        else if (arg == "--channels-per-peer")
            o.channelsPerPeer = parseInt(next(), arg, 1, 65536);
        else if (arg == "--lockout")
            o.lockoutSeconds = parseInt(next(), arg, 1, 24 * 3600);
        else
            throw std::invalid_argument("unknown option \"" + arg + "\" (see --help)");
    }
    // Left until the end, so the environment is read only when the folder is still empty after all
    // arguments; --state= with nothing after it also gets the default.
    if (o.stateDir.empty()) o.stateDir = defaultStateDir();
    return o;
}

// The text is one raw string literal, so quotes and line breaks in it are printed as they stand,
// and a closing parenthesis followed directly by a double quote would end it. Its numbers are
// plain text: a new option or a changed range or default has to be entered here as well, or the
// help and the parser disagree.
std::string helpText() {
    return R"(Usage: orbalune-demo [options]

A local stand-in for the Orbalune catalogue and account service: the REST API,
the sign-in channel (WebSocket) and the web portal's pages, over HTTPS on one
port, with a certificate authority of its own.

Options:
  --port N              port to listen on (default 8443; 0 picks a free one,
                        printed as "Listening on https://HOST:PORT")
  --bind ADDRESS        address to bind (default 127.0.0.1, loopback only)
  --state FOLDER        where the CA, the server certificate and the token
                        signing key are kept (default
                        $XDG_STATE_HOME/orbalune-demo or
                        ~/.local/state/orbalune-demo); clients trust
                        FOLDER/ca.pem
  --data FILE           serve the catalogue in FILE instead of the built-in
                        one (the JSON form that --dump-data prints)
  --dump-data           print the built-in catalogue as JSON and exit
  -v, --verbose         also log request headers (the token header redacted)
  -q, --quiet           log errors and e-mailed codes only
  --control             enable the control endpoint /_demo/... (answered only
                        to loopback peers that send the header X-Demo-Control
                        with the token in FOLDER/control.token) and the
                        channel's automatic sign-in (GET
                        /portal/login?conn=ID&account=EMAIL, same header);
                        for tests
  --fault SPEC          inject a fault, repeatable; SPEC is ROUTE=[N*]KIND[:ARG]
                        ROUTE   an exact path, or a prefix ending in '*'
                        N*      only the next N matching requests
                        KIND    delay:MS           answer MS milliseconds late
                                status:CODE[:BODY] answer CODE with BODY (default:
                                                   an error envelope)
                                badjson            answer 200 with invalid JSON
                                truncate[:BYTES]   send BYTES of the body (default
                                                   half), then cut the connection
                                short[:BYTES]      a complete answer holding only
                                                   BYTES of the body (a damaged file)
                                stall[:BYTES]      send BYTES of the body (default
                                                   half), then nothing until the
                                                   client goes (at most 60 s)
                                close              close the connection, no answer
                                drop[:MESSAGES]    (channel route) drop the channel
                                                   after MESSAGES messages
                        e.g. --fault '/api/v1/public/games=1*status:503'
                             --fault '/images/*=truncate:100'
  --resend-cooldown S   seconds before another code may be e-mailed (default 30)
  --token-lifetime S    lifetime of issued tokens in seconds (default 3600)

Limits (a slow, idle or guessing client cannot starve or outwait the service):
  --threads N           request threads (default: chosen for the machine)
  --queue N             connections waiting for a thread; beyond them the
                        service answers 503 (default 256)
  --request-timeout S   time for the TLS handshake and each whole request,
                        headers and body (default 10)
  --connections-per-peer N
                        connections one address may hold open (default 64)
  --channel-idle S      a channel without a frame for S seconds is closed
                        (default 600)
  --channels N          sign-in channels open at once (default 256); each
                        holds a thread of its own, apart from the request
                        threads; beyond them the upgrade answers 503
  --channels-per-peer N
                        channels one address may hold open (default 8);
                        beyond them the upgrade answers 429
  --lockout S           after 5 wrong passwords for an account (20 from one
                        address) sign-in answers 429 for S seconds, doubling
                        with each further wrong one until a success
                        (default 30); codes allow 5 wrong tries likewise
  -h, --help            show this text

Control endpoint (with --control, loopback peers only):
  GET    /_demo/faults             the active fault rules
  POST   /_demo/faults             add one: {"route", "kind", "delay_ms",
                                   "status", "body", "bytes", "times"}
  POST   /_demo/faults/clear       remove all
  POST   /_demo/channel/drop       drop every open channel now
  POST   /_demo/reset              accounts back to their seeded state
  POST   /_demo/clock              move the accounts' clock on: {"advance_ms"}
                                   (code expiry, cooling periods)

E-mailed codes are printed as a line of their own:  MAIL to=ADDRESS code=CODE
SIGINT or SIGTERM shuts the service down cleanly.
)";
}

}  // namespace demo
