/*
 * Builds a small certificate set by running the openssl command in a fresh folder. The constructor
 * works in a fixed order: the CA first, then two requests that its key signs, then a self-signed
 * certificate that needs no CA. Each step leaves files that later steps find by name, so the order
 * matters. Any failing step throws, and the half-filled folder is removed before the exception
 * leaves.
 */
#include "support/TestCertificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace {

// Paths come from mkdtemp under the system's temporary folder and contain no
// characters that need quoting beyond the single quotes used here.
std::string shellQuoted(const std::string& text) { return "'" + text + "'"; }

// Discards the command's output, so the exception carries the command itself as the clue. Any
// status other than zero counts as failure.
void run(const std::string& command) {
    const std::string full = command + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) {
        throw std::runtime_error("TestCertificates: command failed: " + command);
    }
}

// A stream that failed to open also fails the write, so the one check after it covers both cases.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("TestCertificates: cannot write " + path);
    }
}

const std::string openssl = ORBALUNE_TEST_OPENSSL;
// With -nodes the private keys are written unencrypted, so a server can load them without a
// passphrase.
const std::string keyOptions = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A key and a certificate signing request for the given subject.
void makeRequest(const std::string& dir, const std::string& name, const std::string& commonName) {
    run(openssl + " req -new" + keyOptions + " -keyout " + shellQuoted(dir + "/" + name + ".key") + " -out " +
        shellQuoted(dir + "/" + name + ".csr") + " -subj " + shellQuoted("/CN=" + commonName));
}

// Signs name.csr with the CA, adding the given subjectAltName.
void signWithCa(const std::string& dir, const std::string& name, const std::string& altNames, int serial) {
    // The extensions are given to the signing step in a file, because openssl x509 -req does not
    // take them from the request by default.
    const std::string ext = dir + "/" + name + ".ext";
    writeFile(ext,
              "basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=" +
                  altNames + "\n");
    // Reads name.csr, ca.pem and ca.key, so makeRequest and the CA step must have run before. The
    // caller passes a different serial for each certificate, since an issuer must not repeat one.
    run(openssl + " x509 -req -days 7 -in " + shellQuoted(dir + "/" + name + ".csr") + " -CA " +
        shellQuoted(dir + "/ca.pem") + " -CAkey " + shellQuoted(dir + "/ca.key") + " -set_serial " +
        std::to_string(serial) + " -extfile " + shellQuoted(ext) + " -out " +
        shellQuoted(dir + "/" + name + ".pem"));
}

}  // namespace

TestCertificates::TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orbalune-certs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("TestCertificates: mkdtemp failed");
    }
    folder = pattern;
    // A constructor that throws gets no destructor call, so the catch block has to remove the
    // folder itself.
    try {
        caFile = folder + "/ca.pem";
        caKeyFile = folder + "/ca.key";
        run(openssl + " req -x509 -days 7" + keyOptions + " -keyout " + shellQuoted(caKeyFile) + " -out " +
            shellQuoted(caFile) + " -subj " + shellQuoted("/CN=Orbalune Test CA") +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");

        const std::string localNames = "DNS:localhost,IP:127.0.0.1";
        makeRequest(folder, "localhost", "localhost");
        signWithCa(folder, "localhost", localNames, 2);
        localhostFiles = {folder + "/localhost.pem", folder + "/localhost.key"};

        makeRequest(folder, "other", otherHostName);
        signWithCa(folder, "other", std::string("DNS:") + otherHostName, 3);
        otherHostFiles = {folder + "/other.pem", folder + "/other.key"};

        // The paths are set before the command because it is built from them.
        selfSignedFiles = {folder + "/selfsigned.pem", folder + "/selfsigned.key"};
        run(openssl + " req -x509 -days 7" + keyOptions + " -keyout " + shellQuoted(selfSignedFiles.keyPath) +
            " -out " + shellQuoted(selfSignedFiles.certPath) + " -subj " + shellQuoted("/CN=localhost") +
            " -addext " + shellQuoted("subjectAltName=" + localNames));
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        throw;
    }
}

TestCertificates::~TestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

const TestCertificates& TestCertificates::shared() {
    // Lives until the process ends, so the files outlast every server and
    // client of the test; removed by the static destructor.
    static TestCertificates certificates;
    return certificates;
}

}  // namespace testsupport
