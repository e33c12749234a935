#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace zuvtest {

class PeerNamespace;

// A capture's E1.31 packets as tshark's dissector reads them.
struct E131Dissection {
    // The fields asked for, one row for each E1.31 packet the display
    // filter keeps, in capture order.
    std::vector<std::vector<std::string>> rows;
    // The packets to the E1.31 port that tshark did not read as E1.31,
    // each named by its frame, its source and what it was read as.
    std::vector<std::string> undecoded;
    // The undecoded packets, one a line, for failure messages.
    std::string describeUndecoded() const;
};

// Reads the E1.31 packets of a capture file with tshark. E1.31 has no
// dissector registered on its port, only a heuristic one, and tshark tries
// the dissectors registered on either port first: a packet whose source
// port (any port is a sender's to choose) is one of those (44818 is
// EtherNet/IP's) would otherwise be read as that protocol, not as E1.31.
E131Dissection DissectE131(const std::string& file, const std::string& displayFilter,
                           const std::vector<std::string>& fields);

// A live tshark capture on a peer namespace's interface, written to a file.
//
// tshark prints "Capturing on" before its capture child has even opened the
// interface, and the child writes and flushes the file in blocks; under load
// both gaps grow to seconds. So a capture is ready only once tshark reports
// "Capture started", and it is complete only once a marker datagram sent
// after the traffic is in the file. Packets sent from one processor are
// captured in order, so everything sent before the marker is there too;
// but one the kernel put off on another processor (its receive work ran
// out of time there) can come after the marker, so a test that knows what
// it sent can also wait for all of it.
class TsharkCapture {
public:
    // filter is a capture filter; the capture also takes the markers.
    TsharkCapture(const PeerNamespace& peer, const std::string& filter, const std::string& file);
    ~TsharkCapture();
    TsharkCapture(const TsharkCapture&) = delete;
    TsharkCapture& operator=(const TsharkCapture&) = delete;

    // Waits until the capture runs with its filter attached.
    bool waitStarted(int timeoutMs = 60000);
    // Sends markers from this namespace to the peer until one is in the
    // file, then stops tshark so that the file is whole. False on timeout
    // (tshark is stopped all the same).
    bool finish(int timeoutMs = 60000);
    // The same, but markers keep coming until the file also holds `count`
    // copies of `pattern` (bytes each packet sent carries once).
    bool finish(const std::string& pattern, size_t count, int timeoutMs = 60000);
    // What tshark printed, for failure messages.
    std::string log() const;
    // The file's E1.31 packets (see DissectE131), once finished.
    E131Dissection dissectE131(const std::string& displayFilter, const std::vector<std::string>& fields) const {
        return DissectE131(m_file, displayFilter, fields);
    }

private:
    const PeerNamespace& m_peer;
    std::string m_file;
    std::string m_log;
    std::string m_marker;
    std::unique_ptr<ChildProcess> m_tshark;
};

} // namespace zuvtest
