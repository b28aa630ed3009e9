// orbalune-hostile-server: an HTTPS (and WebSocket) server on loopback that
// plays broken or hostile peers for the client's tests. It runs as a process
// of its own, so the client's signal settings, memory and threads stay the
// client's. It generates its own certificate authority at start-up.
//
// Usage:
//   orbalune-hostile-server --dir DIR [--port N] [--max-tls 1.0|1.1]
//                           [--route PATH BEHAVIOUR]... [--default BEHAVIOUR]
//
// DIR receives ca.pem (the CA a client must trust; the server certificate is
// for localhost and 127.0.0.1). --port 0 (the default) takes a free port. Once
// listening it prints "Listening on https://localhost:<port>". --max-tls
// makes it an old server that speaks TLS 1.0 (or up to 1.1) only, at
// OpenSSL's lowest security level.
//
// PATH is matched against the request's path (without the query): exactly, or
// as a prefix when it ends in '*'. The first matching route wins; requests no
// route matches get the default behaviour ("body,status=404,text=" unless
// given).
//
// BEHAVIOUR is "name[,key=value]..."; values are percent-decoded, so a comma
// is written %2C. Names and their keys:
//   body       a whole answer. status (200), type (application/json),
//              text (the body), file (body read from a file), pad (when the
//              body ends with '}', a "padding" member of that many bytes is
//              added), bytes (a body of that many 'x' when there is no text or
//              file; streamed, never held in memory), length: "exact"
//              (default), "none" (no length, the connection closes at the
//              end), "chunked", or a number announced as Content-Length
//              whatever the real size.
//   drip       as body, but written chunk (1) bytes every interval_ms (1000)
//              ms, from the first byte of the answer, or from the first byte
//              of the body with from=body.
//   stall      at=handshake: accepts the TCP connection, never starts TLS;
//              at=request: reads the request, never answers; at=headers
//              (default): sends the status line and headers of the answer
//              body would give, then nothing; at=body: as headers plus the
//              first `sent` bytes of the body. The connection stays open until
//              the client closes it.
//   close      closes the connection: at=handshake (right after accepting),
//              at=headers (after reading the request headers, leaving any
//              body unread: the client's further writes fail), at=request
//              (default, after reading the whole request, no answer).
//   websocket  accepts the upgrade (subprotocol: the protocol to select,
//              "quorvex" by default, empty for none), then sends count (1)
//              copies of the message (text, file and pad as for body), each
//              split into fragments (1) frames, or into frames of
//              fragment_bytes bytes, interval_ms (0) apart, then the message
//              `then` (if given) in one frame; then answers pings and a
//              close, and logs every text message it receives. With
//              lines=1 each line of the message (text or file) is a message
//              of its own, sent once, interval_ms apart.
//
// Every request and event is a line on standard output:
//   "ACCEPTED"                           a TCP connection accepted
//   "REQUEST <method> <target>"          a request as received
//   "WS-RECEIVED <text>"                 a WebSocket text message
//   "PEER-CLOSED <target>"               the client went away while the
//                                        server was stalling or writing
//   "RESPONDED <target> <bytes>"         an answer (body bytes) fully written
// Ends on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Request limits: the server reads at most this much of a request's head.
constexpr std::size_t maxHeadBytes = 64 * 1024;
constexpr std::size_t streamChunkBytes = 16 * 1024;

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "orbalune-hostile-server: %s\n", text.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(2);
}

// --- Behaviours -----------------------------------------------------------------

std::string percentDecode(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex = text.substr(i + 1, 2);
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                decoded += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        decoded += text[i];
    }
    return decoded;
}

struct Behaviour {
    std::string name;
    std::map<std::string, std::string> values;

    std::string get(const std::string& key, const std::string& fallback = "") const {
        const auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    long long number(const std::string& key, long long fallback) const {
        const auto it = values.find(key);
        return it == values.end() ? fallback : std::atoll(it->second.c_str());
    }
    bool has(const std::string& key) const { return values.count(key) != 0; }
};

Behaviour parseBehaviour(const std::string& spec) {
    Behaviour behaviour;
    std::stringstream parts(spec);
    std::string part;
    bool first = true;
    while (std::getline(parts, part, ',')) {
        if (first) {
            behaviour.name = part;
            first = false;
            continue;
        }
        const auto equals = part.find('=');
        if (equals == std::string::npos) {
            behaviour.values[part] = "";
        } else {
            behaviour.values[part.substr(0, equals)] = percentDecode(part.substr(equals + 1));
        }
    }
    static const char* names[] = {"body", "drip", "stall", "close", "websocket"};
    if (std::find_if(std::begin(names), std::end(names),
                     [&](const char* name) { return behaviour.name == name; }) == std::end(names)) {
        fail("unknown behaviour: " + spec);
    }
    return behaviour;
}

struct Route {
    std::string path;
    Behaviour behaviour;
};

std::vector<Route> routes;
Behaviour fallbackBehaviour = parseBehaviour("body,status=404,text=");

const Behaviour& behaviourFor(const std::string& path) {
    for (const auto& route : routes) {
        const bool prefix = !route.path.empty() && route.path.back() == '*';
        if (prefix ? path.compare(0, route.path.size() - 1, route.path, 0, route.path.size() - 1) == 0
                   : path == route.path) {
            return route.behaviour;
        }
    }
    return fallbackBehaviour;
}

// The body a behaviour names, when it is held in memory (text, file, pad);
// nothing when it is generated (bytes).
std::optional<std::string> fixedBody(const Behaviour& behaviour) {
    std::optional<std::string> body;
    if (behaviour.has("text")) {
        body = behaviour.get("text");
    } else if (behaviour.has("file")) {
        std::ifstream in(behaviour.get("file"), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        body = buffer.str();
    } else if (!behaviour.has("bytes")) {
        body = std::string();
    }
    const long long pad = behaviour.number("pad", 0);
    if (body && pad > 0 && !body->empty() && body->back() == '}') {
        body->insert(body->size() - 1,
                     ",\"padding\":\"" + std::string(static_cast<std::size_t>(pad), 'x') + "\"");
    }
    return body;
}

// --- Connections ------------------------------------------------------------------

struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string target = "-";

    ~Connection() {
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    bool write(const char* data, std::size_t size) {
        while (size > 0) {
            const int written = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
            if (written <= 0) {
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }
    bool write(const std::string& text) { return write(text.data(), text.size()); }

    // Reads up to size bytes; 0 when the peer closed or failed.
    int read(char* buffer, std::size_t size) {
        if (ssl == nullptr) {  // before the handshake
            const ssize_t got = recv(fd, buffer, size, 0);
            return got > 0 ? static_cast<int>(got) : 0;
        }
        const int got = SSL_read(ssl, buffer, static_cast<int>(size));
        return got > 0 ? got : 0;
    }

    // Waits until the peer closes the connection, discarding what it sends.
    void waitForPeerClose() {
        char buffer[4096];
        while (read(buffer, sizeof buffer) > 0) {
        }
        say("PEER-CLOSED " + target);
    }
};

struct Request {
    std::string method;
    std::string target;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string bodyStart;                       // body bytes read with the head
};

std::optional<Request> readHead(Connection& connection) {
    std::string head;
    char buffer[4096];
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > maxHeadBytes) {
            return std::nullopt;
        }
        const int got = connection.read(buffer, sizeof buffer);
        if (got == 0) {
            return std::nullopt;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    Request request;
    request.bodyStart = head.substr(end + 4);
    head.resize(end);
    std::stringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    std::stringstream first(line);
    first >> request.method >> request.target;
    request.path = request.target.substr(0, request.target.find('?'));
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
    }
    return request;
}

void readBody(Connection& connection, const Request& request) {
    const auto it = request.headers.find("content-length");
    if (it == request.headers.end()) {
        return;
    }
    long long remaining = std::atoll(it->second.c_str()) - static_cast<long long>(request.bodyStart.size());
    char buffer[16384];
    while (remaining > 0) {
        const int got = connection.read(buffer, sizeof buffer);
        if (got == 0) {
            return;
        }
        remaining -= got;
    }
}

std::string statusText(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// The answer a body-like behaviour gives: its head, and its body either held
// or generated.
struct Answer {
    std::string head;
    std::optional<std::string> body;
    long long generatedBytes = 0;
    bool chunked = false;
};

Answer buildAnswer(const Behaviour& behaviour) {
    Answer answer;
    answer.body = fixedBody(behaviour);
    answer.generatedBytes = answer.body ? 0 : behaviour.number("bytes", 0);
    const long long size = answer.body ? static_cast<long long>(answer.body->size()) : answer.generatedBytes;
    const int status = static_cast<int>(behaviour.number("status", 200));
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
    head += "Content-Type: " + behaviour.get("type", "application/json") + "\r\n";
    const std::string length = behaviour.get("length", "exact");
    if (length == "exact") {
        head += "Content-Length: " + std::to_string(size) + "\r\n";
    } else if (length == "chunked") {
        head += "Transfer-Encoding: chunked\r\n";
        answer.chunked = true;
    } else if (length != "none") {
        head += "Content-Length: " + length + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    answer.head = head;
    return answer;
}

// Hands the body out piece by piece, at most `limit` bytes at a time, with
// chunked framing when asked for.
class BodySource {
public:
    explicit BodySource(const Answer& answer) : answer(answer) {}

    bool done() const { return finished; }
    long long bodyBytes() const { return produced; }

    std::string next(std::size_t limit) {
        std::string piece;
        const long long total =
            answer.body ? static_cast<long long>(answer.body->size()) : answer.generatedBytes;
        const long long left = total - produced;
        const std::size_t take =
            static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(limit)));
        if (take > 0) {
            piece = answer.body ? answer.body->substr(static_cast<std::size_t>(produced), take)
                                : std::string(take, 'x');
            produced += static_cast<long long>(take);
        }
        if (answer.chunked) {
            if (piece.empty()) {
                finished = true;
                return "0\r\n\r\n";
            }
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            return size + piece + "\r\n";
        }
        if (produced >= total) {
            finished = true;
        }
        return piece;
    }

private:
    const Answer& answer;
    long long produced = 0;
    bool finished = false;
};

void serveBody(Connection& connection, const Behaviour& behaviour) {
    const Answer answer = buildAnswer(behaviour);
    if (!connection.write(answer.head)) {
        say("PEER-CLOSED " + connection.target);
        return;
    }
    BodySource source(answer);
    while (!source.done()) {
        if (!connection.write(source.next(streamChunkBytes))) {
            say("PEER-CLOSED " + connection.target);
            return;
        }
    }
    say("RESPONDED " + connection.target + " " + std::to_string(source.bodyBytes()));
}

void serveDrip(Connection& connection, const Behaviour& behaviour) {
    const Answer answer = buildAnswer(behaviour);
    const auto interval = std::chrono::milliseconds(behaviour.number("interval_ms", 1000));
    const std::size_t chunk = static_cast<std::size_t>(std::max<long long>(1, behaviour.number("chunk", 1)));
    const bool fromBody = behaviour.get("from") == "body";
    std::string pending = fromBody ? std::string() : answer.head;
    if (fromBody && !connection.write(answer.head)) {
        say("PEER-CLOSED " + connection.target);
        return;
    }
    BodySource source(answer);
    while (true) {
        if (pending.empty()) {
            if (source.done()) {
                break;
            }
            pending = source.next(streamChunkBytes);
            continue;
        }
        const std::size_t take = std::min(chunk, pending.size());
        if (!connection.write(pending.data(), take)) {
            say("PEER-CLOSED " + connection.target);
            return;
        }
        pending.erase(0, take);
        if (pending.empty() && source.done()) {
            break;
        }
        // A closed peer shows when the next write fails; polling for its close
        // meanwhile ends the wait early.
        pollfd descriptor{connection.fd, POLLIN, 0};
        if (poll(&descriptor, 1, static_cast<int>(interval.count())) > 0 &&
            (descriptor.revents & (POLLHUP | POLLERR | POLLIN)) != 0) {
            char probe[256];
            if (connection.read(probe, sizeof probe) == 0) {
                say("PEER-CLOSED " + connection.target);
                return;
            }
        }
    }
    say("RESPONDED " + connection.target + " " + std::to_string(source.bodyBytes()));
}

void serveStall(Connection& connection, const Behaviour& behaviour) {
    const std::string at = behaviour.get("at", "headers");
    if (at == "headers" || at == "body") {
        const Answer answer = buildAnswer(behaviour);
        std::string sent = answer.head;
        if (at == "body") {
            BodySource source(answer);
            sent += source.next(static_cast<std::size_t>(behaviour.number("sent", 1)));
        }
        if (!connection.write(sent)) {
            say("PEER-CLOSED " + connection.target);
            return;
        }
    }
    connection.waitForPeerClose();
}

// --- WebSocket ----------------------------------------------------------------------

std::string base64(const unsigned char* data, std::size_t size) {
    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), data, static_cast<int>(size));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

std::string frameHeader(int opcode, bool fin, std::size_t size) {
    std::string header;
    header += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (size < 126) {
        header += static_cast<char>(size);
    } else if (size <= 0xFFFF) {
        header += static_cast<char>(126);
        header += static_cast<char>((size >> 8) & 0xFF);
        header += static_cast<char>(size & 0xFF);
    } else {
        header += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            header += static_cast<char>((size >> shift) & 0xFF);
        }
    }
    return header;
}

bool sendFrame(Connection& connection, int opcode, bool fin, const std::string& payload) {
    return connection.write(frameHeader(opcode, fin, payload.size()) + payload);
}

bool readExact(Connection& connection, char* buffer, std::size_t size) {
    while (size > 0) {
        const int got = connection.read(buffer, size);
        if (got == 0) {
            return false;
        }
        buffer += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Reads the client's frames until it closes: pings are answered, text
// messages logged (fragments joined), a close is echoed.
void readClientFrames(Connection& connection, std::string pending) {
    std::string message;
    constexpr std::size_t maxFrameBytes = 16 * 1024 * 1024;
    auto take = [&](char* out, std::size_t size) {
        const std::size_t fromPending = std::min(size, pending.size());
        std::memcpy(out, pending.data(), fromPending);
        pending.erase(0, fromPending);
        return readExact(connection, out + fromPending, size - fromPending);
    };
    while (true) {
        unsigned char header[2];
        if (!take(reinterpret_cast<char*>(header), 2)) {
            break;
        }
        const int opcode = header[0] & 0x0F;
        const bool fin = (header[0] & 0x80) != 0;
        std::uint64_t size = header[1] & 0x7F;
        if (size == 126 || size == 127) {
            unsigned char extended[8];
            const std::size_t count = size == 126 ? 2 : 8;
            if (!take(reinterpret_cast<char*>(extended), count)) {
                break;
            }
            size = 0;
            for (std::size_t i = 0; i < count; ++i) {
                size = (size << 8) | extended[i];
            }
        }
        if (size > maxFrameBytes) {
            break;
        }
        unsigned char mask[4] = {0, 0, 0, 0};
        if ((header[1] & 0x80) != 0 && !take(reinterpret_cast<char*>(mask), 4)) {
            break;
        }
        std::string payload(static_cast<std::size_t>(size), '\0');
        if (!take(payload.data(), payload.size())) {
            break;
        }
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        }
        if (opcode == 0x9) {
            sendFrame(connection, 0xA, true, payload);
        } else if (opcode == 0x8) {
            sendFrame(connection, 0x8, true, payload.substr(0, 2));
            break;
        } else if (opcode == 0x1 || opcode == 0x0) {
            message += payload;
            if (fin) {
                say("WS-RECEIVED " + message);
                message.clear();
            }
        }
    }
    say("PEER-CLOSED " + connection.target);
}

void serveWebSocket(Connection& connection, const Request& request, const Behaviour& behaviour) {
    const auto key = request.headers.find("sec-websocket-key");
    if (key == request.headers.end()) {
        connection.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const std::string accept = key->second + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(accept.data()), accept.size(), digest);
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        base64(digest, sizeof digest) + "\r\n";
    const std::string subprotocol = behaviour.get("subprotocol", "quorvex");
    if (!subprotocol.empty()) {
        head += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
    }
    head += "\r\n";
    if (!connection.write(head)) {
        say("PEER-CLOSED " + connection.target);
        return;
    }

    const std::string message = fixedBody(behaviour).value_or(std::string());
    const long long count = behaviour.number("count", message.empty() ? 0 : 1);
    std::size_t pieceBytes = message.size();
    if (behaviour.has("fragment_bytes")) {
        pieceBytes = static_cast<std::size_t>(std::max<long long>(1, behaviour.number("fragment_bytes", 1)));
    } else {
        const auto fragments =
            static_cast<std::size_t>(std::max<long long>(1, behaviour.number("fragments", 1)));
        pieceBytes = std::max<std::size_t>(1, (message.size() + fragments - 1) / fragments);
    }
    const auto interval = std::chrono::milliseconds(behaviour.number("interval_ms", 0));
    if (behaviour.number("lines", 0) != 0) {
        std::istringstream lines(message);
        bool first = true;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) {
                continue;
            }
            if (!first && interval.count() > 0) {
                std::this_thread::sleep_for(interval);
            }
            first = false;
            if (!sendFrame(connection, 0x1, true, line)) {
                say("PEER-CLOSED " + connection.target);
                return;
            }
        }
        readClientFrames(connection, request.bodyStart);
        return;
    }
    for (long long sent = 0; sent < count; ++sent) {
        if (sent > 0 && interval.count() > 0) {
            std::this_thread::sleep_for(interval);
        }
        std::size_t offset = 0;
        do {
            const std::string piece = message.substr(offset, pieceBytes);
            const bool last = offset + piece.size() >= message.size();
            if (!sendFrame(connection, offset == 0 ? 0x1 : 0x0, last, piece)) {
                say("PEER-CLOSED " + connection.target);
                return;
            }
            offset += piece.size();
        } while (offset < message.size());
    }
    if (behaviour.has("then") && !sendFrame(connection, 0x1, true, behaviour.get("then"))) {
        say("PEER-CLOSED " + connection.target);
        return;
    }
    readClientFrames(connection, request.bodyStart);
}

// --- The server ----------------------------------------------------------------------

void serve(SSL_CTX* context, int fd) {
    Connection connection;
    connection.fd = fd;
    say("ACCEPTED");
    // A connection whose first request is routed to "stall at=handshake" or
    // "close at=handshake" cannot be told apart before TLS: those behaviours
    // apply to every connection when they are the default behaviour.
    if (fallbackBehaviour.name == "stall" && fallbackBehaviour.get("at") == "handshake") {
        connection.waitForPeerClose();
        return;
    }
    if (fallbackBehaviour.name == "close" && fallbackBehaviour.get("at") == "handshake") {
        return;
    }
    connection.ssl = SSL_new(context);
    SSL_set_fd(connection.ssl, fd);
    if (SSL_accept(connection.ssl) <= 0) {
        SSL_free(connection.ssl);
        connection.ssl = nullptr;
        return;
    }
    const std::optional<Request> request = readHead(connection);
    if (!request) {
        return;
    }
    connection.target = request->target;
    say("REQUEST " + request->method + " " + request->target);
    const Behaviour& behaviour = behaviourFor(request->path);
    if (behaviour.name == "close") {
        if (behaviour.get("at", "request") == "request") {
            readBody(connection, *request);
        }
        // Unread data makes the kernel reset the connection: later writes of
        // the client fail at once.
        SSL_free(connection.ssl);
        connection.ssl = nullptr;
        return;
    }
    if (behaviour.name == "websocket") {
        serveWebSocket(connection, *request, behaviour);
        return;
    }
    readBody(connection, *request);
    if (behaviour.name == "stall") {
        serveStall(connection, behaviour);
    } else if (behaviour.name == "drip") {
        serveDrip(connection, behaviour);
    } else {
        serveBody(connection, behaviour);
    }
}

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertificatePointer = std::unique_ptr<X509, decltype(&X509_free)>;

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX extensionContext;
    X509V3_set_ctx_nodb(&extensionContext);
    X509V3_set_ctx(&extensionContext, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensionContext, nid, value);
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
        fail("cannot add a certificate extension");
    }
    X509_EXTENSION_free(extension);
}

CertificatePointer makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                                   long serial, bool authority) {
    CertificatePointer certificate(X509_new(), &X509_free);
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7L * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (authority) {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(certificate.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    if (X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
        fail("cannot sign a certificate");
    }
    return certificate;
}

SSL_CTX* makeContext(const std::string& directory, int maxVersion) {
    KeyPointer authorityKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    KeyPointer serverKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!authorityKey || !serverKey) {
        fail("cannot generate keys");
    }
    CertificatePointer authority =
        makeCertificate(authorityKey.get(), "Orbalune Hostile Test CA", nullptr, nullptr, 1, true);
    CertificatePointer server =
        makeCertificate(serverKey.get(), "localhost", authority.get(), authorityKey.get(), 2, false);

    const std::string caPath = directory + "/ca.pem";
    const std::string partPath = caPath + ".part";
    FILE* out = std::fopen(partPath.c_str(), "w");
    if (out == nullptr || PEM_write_X509(out, authority.get()) != 1 || std::fclose(out) != 0) {
        fail("cannot write " + caPath);
    }
    if (std::rename(partPath.c_str(), caPath.c_str()) != 0) {
        fail("cannot write " + caPath);
    }

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate(context, server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, serverKey.get()) != 1) {
        fail("cannot set up TLS");
    }
    if (maxVersion != 0) {
        SSL_CTX_set_security_level(context, 0);
        if (SSL_CTX_set_min_proto_version(context, TLS1_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(context, maxVersion) != 1 ||
            SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0") != 1) {
            fail("cannot set up old TLS");
        }
    }
    return context;
}

void usage() {
    std::fprintf(stderr,
                 "usage: orbalune-hostile-server --dir DIR [--port N] [--max-tls 1.0|1.1] "
                 "[--route PATH BEHAVIOUR]... "
                 "[--default BEHAVIOUR]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory;
    int port = 0;
    int maxVersion = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--dir" && i + 1 < argc) {
            directory = argv[++i];
        } else if (argument == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (argument == "--max-tls" && i + 1 < argc) {
            const std::string version = argv[++i];
            maxVersion = version == "1.0" ? TLS1_VERSION : version == "1.1" ? TLS1_1_VERSION : -1;
            if (maxVersion < 0) {
                usage();
            }
        } else if (argument == "--route" && i + 2 < argc) {
            const std::string path = argv[++i];
            routes.push_back({path, parseBehaviour(argv[++i])});
        } else if (argument == "--default" && i + 1 < argc) {
            fallbackBehaviour = parseBehaviour(argv[++i]);
        } else {
            usage();
        }
    }
    if (directory.empty()) {
        usage();
    }
    // Clients that go away mid-answer must not end the server.
    signal(SIGPIPE, SIG_IGN);

    SSL_CTX* context = makeContext(directory, maxVersion);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        fail("cannot listen on port " + std::to_string(port));
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    say("Listening on https://localhost:" + std::to_string(ntohs(address.sin_port)));

    while (true) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::thread(serve, context, fd).detach();
    }
}
