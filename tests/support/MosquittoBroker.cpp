#include "support/MosquittoBroker.h"

#include <chrono>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/CurlClient.h"

namespace zuvtest {

namespace {

// Finds a free port from inside the namespace the broker will use.
const char* const FREE_PORT_SCRIPT =
    "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Gives the complete lines only: "a\nb" yields just "a", and "b" follows on a later read once its
// newline is there.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A line still being written is not complete yet.
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

// The socket is closed again before the return, so the port was free at that moment but is not
// reserved.
int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Options{}) {
}

// The port is fixed here and written into the file once, so that each later start() listens on the
// same one.
MosquittoBroker::MosquittoBroker(Options options) : m_options(std::move(options)) {
    if (m_options.port == 0) {
        if (m_options.namespaceOf > 0) {
            std::vector<std::string> argv = clientPrefix();
            argv.insert(argv.end(), { "python3", "-c", FREE_PORT_SCRIPT });
            // atoi stops at the newline that print adds; if the script printed nothing, the port
            // stays 0.
            m_options.port = atoi(runProgram(argv).c_str());
        } else {
            m_options.port = FreeLoopbackPort();
        }
    }
    // Runs as root, so it keeps access to the test's files; nothing is kept
    // between runs.
    std::string config = "user root\npersistence false\nlog_dest stderr\n";
    config += m_options.logEveryPacket ? "log_type all\n"
                                       : "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    config += "allow_anonymous true\n";
    config += "listener " + std::to_string(m_options.port) + " 127.0.0.1\n" + m_options.listenerConfig + "\n";
    writeFile(m_dir.file("mosquitto.conf"), config);
}

MosquittoBroker::~MosquittoBroker() {
    stop();
}

// Empty for the current namespace, so callers can append their program's words either way.
// Otherwise the result reads nsenter -t 4711 -n for process 4711.
std::vector<std::string> MosquittoBroker::clientPrefix() const {
    if (m_options.namespaceOf <= 0) {
        return {};
    }
    return { "nsenter", "-t", std::to_string(m_options.namespaceOf), "-n" };
}

bool MosquittoBroker::start() {
    stop();
    // A log file for each run: in a shared one, the " running" of an earlier run would end the
    // wait below at once.
    const std::string logFile = m_dir.file("broker-" + std::to_string(++m_runs) + ".log");
    std::vector<std::string> argv = clientPrefix();
    argv.insert(argv.end(), { "mosquitto", "-c", m_dir.file("mosquitto.conf") });
    m_process = std::make_unique<ChildProcess>(argv, logFile);
    const bool listening = waitFor(
        [&] {
            const std::string log = readFile(logFile);
            return contains(log, " running") || contains(log, "Error");
        },
        std::chrono::seconds(10));
    // An error line also ends the wait, so a bad configuration fails quickly instead of using up
    // the ten seconds. The log is read again to tell the two outcomes apart.
    return listening && !contains(readFile(logFile), "Error");
}

void MosquittoBroker::stop() {
    // Destroying the ChildProcess sends SIGTERM and waits for the end, so the port is released
    // before start() launches the next run.
    m_process.reset();
}

std::string MosquittoBroker::log() const {
    std::string all;
    for (int run = 1; run <= m_runs; ++run) {
        all += readFile(m_dir.file("broker-" + std::to_string(run) + ".log"));
    }
    return all;
}

MqttSubscriber::MqttSubscriber(const MosquittoBroker& broker, const std::vector<std::string>& topics,
                               const std::string& format, const std::vector<std::string>& options) {
    std::vector<std::string> argv = broker.clientPrefix();
    // Line-buffered: the test reads the lines while it runs.
    argv.insert(argv.end(), { "stdbuf", "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1", "-p",
                              std::to_string(broker.port()), "-q", "1", "-F", format });
    for (const auto& topic : topics) {
        argv.insert(argv.end(), { "-t", topic });
    }
    argv.insert(argv.end(), options.begin(), options.end());
    m_process = std::make_unique<ChildProcess>(argv, m_dir.file("output"));
}

MqttSubscriber::~MqttSubscriber() = default;

// Call this before publishing: a message that is not retained and reaches the broker before the
// subscription is not delivered to this client.
bool MqttSubscriber::waitSubscribed(int seconds) const {
    return waitFor([&] { return contains(readFile(m_dir.file("output")), "Subscribed (mid:"); },
                   std::chrono::seconds(seconds));
}

// The whole line must match, topic and all in the default format, and a message that came before
// the call counts as well.
bool MqttSubscriber::waitForLine(const std::string& line, int seconds) const {
    return waitFor(
        [&] {
            for (const auto& l : lines()) {
                if (l == line) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(seconds));
}

std::vector<std::string> MqttSubscriber::lines() const {
    std::vector<std::string> messages;
    for (auto& line : splitLines(readFile(m_dir.file("output")))) {
        // The debug lines of -d tell of the protocol, not of messages.
        if (line.rfind("Client ", 0) == 0 || line.rfind("Subscribed (mid:", 0) == 0) {
            continue;
        }
        messages.push_back(std::move(line));
    }
    return messages;
}

bool MqttPublish(const MosquittoBroker& broker, const std::string& topic, const std::string& message,
                 const std::vector<std::string>& options) {
    std::vector<std::string> argv = broker.clientPrefix();
    argv.insert(argv.end(),
                { "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1", "-t", topic });
    // From standard input, so any bytes (zeros too) go as they are.
    argv.push_back(message.empty() ? "-n" : "-s");
    // Options come after the fixed words, so a caller can add to them, for instance -r to retain
    // the message.
    argv.insert(argv.end(), options.begin(), options.end());
    int status = -1;
    runProgram(argv, &status, message);
    return status == 0;
}

} // namespace zuvtest
