/*
 * Builds the run's settings from the command line, the environment and the build defaults.
 * parseCommandLine first collects raw values by option index, then fills gaps from the
 * environment, and only then validates and applies them over the defaults. The API host is applied
 * first because it resets the channel and the portal, which their own options may then replace.
 * The first problem found ends the parse with a Refuse result.
 */
#include "platform/RunSettings.h"

#include "platform/BuildSettings.h"
#include "platform/HttpsUrl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace platform {

namespace {

constexpr const char* webSocketPath = "/api/v1/public/websocket";

// "host" or "host:port" of an API URL that parsed, as the user wrote it.
std::string authorityOf(const std::string& written) {
    const std::size_t start = written.find("://") + 3;
    const std::size_t end = written.find_first_of("/?#", start);
    return written.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool isWebSocketUrl(const std::string& url) {
    // The channel URL has the same shape as a web address with a ws scheme.
    if (url.rfind("wss://", 0) == 0) {
        return parseHttpsUrl("https://" + url.substr(6)).has_value();
    }
    return false;
}

bool isHost(const std::string& host) {
    // Delimiters are refused before the parse, which judges a whole URL and not just a host.
    return !host.empty() && host.find_first_of("/?#@") == std::string::npos &&
           parseHttpsUrl("https://" + host).has_value();
}

bool isReadableFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // Peeking forces a real read, so a file that opens but is empty or fails to read counts as
    // unreadable.
    return file.good() && file.peek() != std::ifstream::traits_type::eof();
}

// The most a CA bundle may hold; the system's own is well under 1 MiB.
constexpr std::uintmax_t kMaxCaBundleBytes = 16u * 1024u * 1024u;

// Whether the file holds at least one PEM certificate that parses (the TLS
// layer reads nothing else from it).
bool holdsPemCertificate(const std::string& path) {
    std::error_code error;
    // The size is checked first, so that an oversized file is never scanned. A path without a
    // readable size fails here too.
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > kMaxCaBundleBytes) {
        return false;
    }
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    // Reading stops at the first certificate, so later entries are not checked. The result may be
    // null, which X509_free accepts.
    X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    const bool found = certificate != nullptr;
    X509_free(certificate);
    BIO_free(file);
    // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later TLS call
    // could take them for its own.
    ERR_clear_error();
    return found;
}

struct Option {
    const char* flag;
    const char* variable;
    std::string RunSettings::*field;
};

// The order matters: parseCommandLine uses the indexes 0 to 3 for the API, channel, portal and CA
// bundle, so a reordered row would be validated by another option's rules.
const Option options[] = {
    {"--api-url", "ORBALUNE_API_BASE_URL", &RunSettings::apiBaseUrl},
    {"--websocket-url", "ORBALUNE_WEBSOCKET_URL", &RunSettings::webSocketUrl},
    {"--portal-host", "ORBALUNE_PORTAL_HOST", &RunSettings::portalHost},
    {"--ca-bundle", "ORBALUNE_CA_BUNDLE", &RunSettings::caBundle},
};

// The settings stay empty in a refused result, so the action has to be checked before they are
// used.
CommandLine refuse(std::string message) {
    CommandLine line;
    line.action = CommandLine::Action::Refuse;
    line.error = std::move(message);
    return line;
}

}  // namespace

RunSettings buildDefaults() {
    RunSettings settings;
    settings.apiBaseUrl = buildsettings::apiBaseUrl;
    settings.webSocketUrl = buildsettings::webSocketUrl;
    settings.portalHost = buildsettings::portalHost;
    settings.caBundle = buildsettings::caBundle;
    return settings;
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments, const EnvironmentLookup& environment,
                             const RunSettings& defaults) {
    // Where each value came from, for the messages.
    std::string given[std::size(options)];
    // An empty source marks an option as not given. The value cannot serve for that, because
    // "--ca-bundle=" gives an empty value on purpose.
    std::string source[std::size(options)];
    CommandLine line;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            // Scanning goes on, so an unknown option after --help is still refused. Help wins over
            // --version in either order.
            line.action = CommandLine::Action::Help;
            continue;
        }
        if (argument == "--version") {
            if (line.action != CommandLine::Action::Help) {
                line.action = CommandLine::Action::Version;
            }
            continue;
        }
        bool known = false;
        for (std::size_t o = 0; o < std::size(options); ++o) {
            const std::string flag = options[o].flag;
            if (argument == flag) {
                if (i + 1 >= arguments.size()) {
                    return refuse(flag + " needs a value");
                }
                // The next argument is taken as the value whatever it looks like: "--api-url
                // --help" makes "--help" the URL. When an option is repeated, the last value wins.
                given[o] = arguments[++i];
            } else if (argument.rfind(flag + "=", 0) == 0) {
                given[o] = argument.substr(flag.size() + 1);
            } else {
                continue;
            }
            source[o] = flag;
            known = true;
            break;
        }
        if (!known) {
            return refuse("unknown option '" + argument + "'");
        }
    }
    // Help and version return before the environment is read or values are validated, so a bad
    // setting cannot block them.
    if (line.action != CommandLine::Action::Run) {
        return line;
    }

    for (std::size_t o = 0; o < std::size(options); ++o) {
        if (!source[o].empty()) {
            continue;
        }
        // A variable set to an empty string counts as not set, unlike an empty value on the
        // command line.
        const std::string value = environment(options[o].variable);
        if (!value.empty()) {
            given[o] = value;
            source[o] = options[o].variable;
        }
    }

    RunSettings& settings = line.settings;
    settings = defaults;
    // A new API host carries the channel and portal with it unless those are
    // given too.
    if (!source[0].empty()) {
        const auto api = parseHttpsUrl(given[0]);
        if (!api || api->scheme != "https") {
            return refuse(source[0] + ": not an https:// URL: '" + given[0] + "'");
        }
        // Every request path starts at /api/v1 on the host; a path here would
        // be dropped silently.
        if (api->target != "/" || given[0].find('#') != std::string::npos ||
            given[0].find('?') != std::string::npos) {
            return refuse(source[0] + ": a scheme and host only, without a path: '" + given[0] + "'");
        }
        // "https://host/" is "https://host": request paths are appended to it.
        settings.apiBaseUrl = given[0].back() == '/' ? given[0].substr(0, given[0].size() - 1) : given[0];
        const std::string authority = authorityOf(given[0]);
        settings.webSocketUrl = "wss://" + authority + webSocketPath;
        settings.portalHost = authority;
    }
    if (!source[1].empty()) {
        if (!isWebSocketUrl(given[1])) {
            return refuse(source[1] + ": not a wss:// URL: '" + given[1] + "'");
        }
        settings.webSocketUrl = given[1];
    }
    if (!source[2].empty()) {
        if (!isHost(given[2])) {
            return refuse(source[2] + ": not a host or host:port: '" + given[2] + "'");
        }
        settings.portalHost = given[2];
    }
    if (!source[3].empty()) {
        // An empty value from the command line switches off the built-in bundle and skips the
        // checks below.
        settings.caBundle = given[3];
    }
    // The built-in bundle is checked as well, so a default path that cannot be used also refuses
    // the run.
    if (!settings.caBundle.empty()) {
        const std::string from = source[3].empty() ? std::string("the built-in CA bundle") : source[3];
        if (!isReadableFile(settings.caBundle)) {
            return refuse(from + ": cannot read '" + settings.caBundle + "'");
        }
        if (!holdsPemCertificate(settings.caBundle)) {
            return refuse(from + ": no PEM certificate in '" + settings.caBundle + "'");
        }
    }
    return line;
}

// Option and variable names are written out by hand here, so a change to the options table must be
// repeated in this text.
std::string usageText(const std::string& program) {
    return "Usage: " + program +
           " [OPTION]...\n"
           "A desktop client for the game and asset catalogue.\n"
           "\n"
           "Options (each overrides the environment variable named after it):\n"
           "  --api-url URL        the REST API, https://host[:port], no path\n"
           "                       (ORBALUNE_API_BASE_URL)\n"
           "  --websocket-url URL  the sign-in channel, wss://...      (ORBALUNE_WEBSOCKET_URL)\n"
           "  --portal-host HOST   the web portal, host[:port]         (ORBALUNE_PORTAL_HOST)\n"
           "  --ca-bundle FILE     extra trusted CAs, PEM              (ORBALUNE_CA_BUNDLE)\n"
           "  -h, --help           show this text and exit\n"
           "      --version        show the versions and exit\n"
           "\n"
           "The channel and the portal follow the API's host unless given.\n"
           "Certificate verification is always on.\n"
           "\n"
           "Files:\n"
           "  $XDG_DATA_HOME/quorvex/orbalune/images/   the image cache\n"
           "  $XDG_DATA_HOME/quorvex/orbalune/device_token  spares the e-mailed code\n"
           "  $XDG_CONFIG_HOME/orbalune/                 window and layout state\n"
           "  the Downloads folder                       downloaded build files\n"
           "Logs go to standard error (more with SDL_LOGGING=app=debug).\n";
}

std::string describe(const RunSettings& settings) {
    return "API " + settings.apiBaseUrl + ", channel " + settings.webSocketUrl + ", portal " +
           settings.portalHost + ", extra CA " +
           (settings.caBundle.empty() ? std::string("(none)") : settings.caBundle);
}

}  // namespace platform
