// Runs the demo service (tools/demo, built as orbalune-demo) as a child
// process for tests: a fresh state folder in a temporary directory, a free
// port, and its log in a file the test can read (e-mailed codes included).
// One test thread uses it; the destructor stops the service.
#pragma once

#include <sys/types.h>
#include <csignal>
#include <string>
#include <vector>

class DemoServiceProcess {
public:
    DemoServiceProcess() = default;
    ~DemoServiceProcess();
    DemoServiceProcess(const DemoServiceProcess&) = delete;
    DemoServiceProcess& operator=(const DemoServiceProcess&) = delete;

    // The built binary, and whether it exists (it is not built in every configuration).
    static std::string binaryPath();
    static bool available();

    // Starts the service with --port 0 --state <temp> and the extra
    // arguments, and waits until it listens. False (with the log in
    // lastError()) when it does not come up within a few seconds.
    bool start(const std::vector<std::string>& extraArguments = {});
    // Sends the signal (SIGTERM or SIGINT) and waits; returns the exit status
    // (-1 when it had to be killed).
    int stop(int signal = SIGTERM);

    int port() const { return listenPort; }
    std::string caFile() const { return stateDir + "/ca.pem"; }
    std::string stateFolder() const { return stateDir; }
    std::string log() const;
    const std::string& lastError() const { return error; }

    // With --control, the control endpoint and the automatic channel sign-in
    // want this header with the token the service keeps in its state folder.
    static constexpr const char* kControlHeader = "X-Demo-Control";
    std::string controlToken() const;

    // The newest code e-mailed to the address after the first `skip` ones,
    // from the "MAIL to=<address> code=<code>" lines; "" when there is none.
    std::string mailedCode(const std::string& address, size_t skip = 0) const;
    size_t mailCount(const std::string& address) const;

private:
    pid_t pid = -1;
    int listenPort = 0;
    std::string tempDir, stateDir, logPath, error;
};
