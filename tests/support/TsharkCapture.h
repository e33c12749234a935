#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "support/ChildProcess.h"

namespace zuvtest {

class PeerNamespace;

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

private:
    const PeerNamespace& m_peer;
    std::string m_file;
    std::string m_log;
    std::string m_marker;
    std::unique_ptr<ChildProcess> m_tshark;
};

} // namespace zuvtest
