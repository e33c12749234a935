/*
 * Captures a peer namespace's traffic with a tshark child process and later reads the file back as
 * E1.31 fields. The constructor starts the child; a test then calls waitStarted, sends its
 * traffic, calls finish, and only then dissects the file. Progress is seen only through two files:
 * the log tells when the capture has begun, and the capture file shows when the marker datagrams
 * and the expected payloads have arrived. Dissection runs tshark twice, once for the requested
 * rows and once for packets to the E1.31 port that were not recognised.
 */
#include "support/TsharkCapture.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"
#include "support/CurlClient.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

namespace zuvtest {

namespace {

// The discard port: nothing in a test listens there.
constexpr int MARKER_PORT = 9;

constexpr int E131_PORT = 5568;

// tshark reading a file with the E1.31 dissector on, its own heuristic
// dissector tried before those registered on the packet's ports; what it
// prints as fields, one line a packet, the fields split at '|'.
std::vector<std::vector<std::string>> readE131Fields(const std::string& file, const std::string& displayFilter,
                                                     const std::vector<std::string>& fields) {
    // The shell is there only to discard tshark's error output. "tshark" becomes $0 and the rest
    // "$@", so file names and filters reach it as whole arguments, with no quoting needed and none
    // of their characters read by the shell.
    std::vector<std::string> argv = { "sh",
                                      "-c",
                                      "exec \"$0\" \"$@\" 2>/dev/null",
                                      "tshark",
                                      "-n",
                                      "-r",
                                      file,
                                      "--enable-heuristic",
                                      "acn",
                                      "-o",
                                      "acn.dmx_enable:TRUE",
                                      "-o",
                                      "udp.try_heuristic_first:TRUE",
                                      "-Y",
                                      displayFilter,
                                      "-T",
                                      "fields",
                                      "-E",
                                      "separator=|" };
    // The order of the -e options is the order of the columns in each row.
    for (const std::string& field : fields) {
        argv.push_back("-e");
        argv.push_back(field);
    }
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : split(runProgram(argv), '\n')) {
        // A packet with none of the fields still prints its separators, so it keeps its row when
        // two or more fields are asked for; with a single field its line is blank and is dropped.
        if (!line.empty()) {
            rows.push_back(split(line, '|'));
        }
    }
    return rows;
}

} // namespace

TsharkCapture::TsharkCapture(const PeerNamespace& peer, const std::string& filter, const std::string& file) :
    m_peer(peer),
    m_file(file),
    m_log(file + ".log") {
    static std::atomic<int> counter{ 0 };
    // The process id separates test processes and the counter separates captures within one, so a
    // marker sent for another capture is not mistaken for this one's.
    m_marker = "zuvt-capture-end-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    // tshark runs inside the peer's namespace, on its end of the link. The parentheses keep the
    // caller's filter in one piece, so an "and" or "or" in it cannot absorb the marker's clause.
    std::vector<std::string> args = {
        "ip",     "netns",
        "exec",   peer.name(),
        "tshark", "-n",
        "-i",     peer.peerIf(),
        "-f",     "(" + filter + ") or (udp dst port " + std::to_string(MARKER_PORT) + ")",
        "-w",     file
    };
    m_tshark = std::make_unique<ChildProcess>(args, m_log);
}

TsharkCapture::~TsharkCapture() = default;

bool TsharkCapture::waitStarted(int timeoutMs) {
    return waitFor([&]() { return readFile(m_log).find("Capture started") != std::string::npos; },
                   std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(50));
}

bool TsharkCapture::finish(int timeoutMs) {
    // A count of 0 is met without any search, so the marker alone decides.
    return finish("", 0, timeoutMs);
}

bool TsharkCapture::finish(const std::string& pattern, size_t count, int timeoutMs) {
    // Counts up to `count` and then stops. The search resumes one byte after each match, so
    // overlapping copies count too: "aa" is found twice in "aaa".
    const auto whole = [&](const std::string& captured) {
        size_t seen = 0;
        for (size_t at = captured.find(pattern); seen < count && at != std::string::npos;
             at = captured.find(pattern, at + 1)) {
            seen++;
        }
        return seen >= count;
    };
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(MARKER_PORT);
    inet_pton(AF_INET, m_peer.peerAddress().c_str(), &to.sin_addr);
    // The capture child writes in blocks: markers keep coming until one of
    // them has pushed everything before it into the file.
    bool found = waitFor(
        [&]() {
            // The result is not looked at, because a marker that is lost or not sent is followed
            // by another in the next round, 50 ms later.
            sendto(fd, m_marker.data(), m_marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            // The whole file is read again each round, and both conditions must hold for the same
            // reading.
            const std::string captured = readFile(m_file);
            return captured.find(m_marker) != std::string::npos && whole(captured);
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(50));
    if (fd >= 0) {
        close(fd);
    }
    // tshark takes SIGINT as a request to end the capture in order and close its file; it is sent
    // after a time-out too.
    m_tshark->stop(SIGINT);
    return found;
}

std::string E131Dissection::describeUndecoded() const {
    std::string text;
    for (const std::string& packet : undecoded) {
        text += packet + "\n";
    }
    return text;
}

E131Dissection DissectE131(const std::string& file, const std::string& displayFilter,
                           const std::vector<std::string>& fields) {
    E131Dissection dissection;
    dissection.rows = readE131Fields(file, displayFilter, fields);
    const std::string port = std::to_string(E131_PORT);
    // "acn" matches whatever was dissected as E1.31, so its negation on this destination port
    // leaves the packets read as something else. A row of 7, a source, 44818 and ENIP becomes
    // "frame 7 from", the source and ":44818 to port 5568 read as ENIP".
    for (const auto& row : readE131Fields(file, "udp.dstport == " + port + " && !acn",
                                          { "frame.number", "ip.src", "udp.srcport", "_ws.col.Protocol" })) {
        // All four columns are used below, so a line split into any other number is passed over.
        if (row.size() == 4) {
            dissection.undecoded.push_back("frame " + row[0] + " from " + row[1] + ":" + row[2] + " to port " + port +
                                           " read as " + row[3]);
        }
    }
    return dissection;
}

std::string TsharkCapture::log() const {
    return readFile(m_log);
}

} // namespace zuvtest
