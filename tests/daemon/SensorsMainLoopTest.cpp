// A buffered iio source on the main loop's dispatch: python3 writes scans
// into the device (a FIFO under a system root) while the loop waits on the
// descriptor the source registered, and the report follows within one pass.
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Sensors.h"
#include "SystemRoot.h"
#include "mainloop.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Writes one batch of little-endian 16-bit samples into the FIFO for each
// line of numbers it reads, then says "sent".
const char* kWriter = R"PY(
import struct, sys
fifo = open(sys.argv[1], 'wb', buffering=0)
for line in sys.stdin:
    values = [int(v) for v in line.split()]
    fifo.write(struct.pack('<%dH' % len(values), *values))
    print('sent', flush=True)
)PY";

} // namespace

TEST(SensorsOnTheMainLoop, ABufferedReportFollowsTheScansWithinOnePass) {
    zuvtest::TempDir dir;
    const std::string dev = dir.path() + "/sys/bus/iio/devices/iio:device0";
    fs::create_directories(dev + "/buffer");
    fs::create_directories(dev + "/scan_elements");
    fs::create_directories(dir.path() + "/dev");
    for (const char* f : { "/in_voltage0_raw", "/in_voltage1_raw", "/buffer/enable", "/buffer/length",
                           "/scan_elements/in_voltage1_en" }) {
        zuvtest::writeFile(dev + f, "0");
    }
    // Channel 0 is in the scans too (enabled by someone else).
    zuvtest::writeFile(dev + "/scan_elements/in_voltage0_en", "1");
    ASSERT_EQ(mkfifo((dir.path() + "/dev/iio:device0").c_str(), 0600), 0);
    SetSystemRoot(dir.path());

    Sensors sensors;
    sensors.addSensors(zuvtest::parseJson(R"([{"type": "sensor", "sensor": "iio", "channel": 1, "label": "V"}])"));
    FDCallbackMap callbacks;
    MapReactor reactor(callbacks);
    sensors.Init(reactor);
    ASSERT_EQ(callbacks.size(), 1u);

    zuvtest::writeFile(dir.file("writer.py"), kWriter);
    const std::string cmd =
        "python3 " + dir.file("writer.py") + " '" + dir.path() + "/dev/iio:device0' > " + dir.file("writer.out");
    FILE* writer = popen(cmd.c_str(), "we");
    ASSERT_NE(writer, nullptr);

    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    for (const auto& [fd, cb] : callbacks) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ASSERT_EQ(epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev), 0);
    }
    // One pass of the loop: wait for the descriptor, run its callback.
    auto pass = [&] {
        epoll_event events[20];
        int n;
        do {
            n = epoll_wait(epfd, events, 20, 60000); // python3 may start slowly on a busy machine
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            ADD_FAILURE() << "epoll_wait: " << strerror(errno);
        }
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            fds.push_back(events[i].data.fd);
        }
        RunFDCallbacks(callbacks, fds.data(), (int)fds.size());
        return n;
    };
    auto value = [&] {
        Json::Value doc(Json::objectValue);
        sensors.reportSensors(doc);
        return doc["sensors"][0]["value"].asDouble();
    };

    EXPECT_EQ(value(), 0.0);
    // Channel 1 of five scans of both channels: 100 100 200 100 0.
    fputs("7 100 7 100 7 200 7 100 7 0\n", writer);
    fflush(writer);
    ASSERT_EQ(pass(), 1);
    EXPECT_EQ(value(), 100.0);
    fputs("1 300 2 300 3 300\n", writer);
    fflush(writer);
    ASSERT_EQ(pass(), 1);
    EXPECT_EQ(value(), 300.0);

    pclose(writer);
    close(epfd);
    sensors.Close();
    SetSystemRoot("");
}
