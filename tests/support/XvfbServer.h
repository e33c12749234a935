#pragma once

#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace zuvtest {

// An Xvfb server of the test's own on a display number the server picks
// as free, ready for clients when the constructor returns (display() is
// empty when it could not start).
class XvfbServer {
public:
    explicit XvfbServer(const std::string& screen = "640x480x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", the value for DISPLAY.
    const std::string& display() const noexcept { return m_display; }
    // Ends the server, as a crash of the X server would.
    void stop();

private:
    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_process;
    std::string m_display;
};

} // namespace zuvtest
