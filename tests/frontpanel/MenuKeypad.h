#pragma once

// The front panel driven as a user would: the real core reads an analogue
// keypad from its value file (a fake clock moves 100 ms a pass), the real
// status page polls a python3 stand-in for the daemon (:32322) and the web
// interface (:80) shares the stand-in's request log. The binary runs in a
// network namespace of its own, with a veth "eth0" (10.0.0.5/8 and a
// default route), a "usb0" and an address-less "veth9".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "MemoryPanel.h"
#include "OLEDPage.h"
#include "PanelFakes.h"
#include "SystemActions.h"
#include "SystemRoot.h"
#include "ZUVOLEDUtils.h"
#include "ZUVStatusOLEDPage.h"
#include "common.h"
#include "support/HttpPeer.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

namespace zuvtest {

class MenuKeypadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Shell("ip link add eth0 type veth peer name eth0-peer && ip addr add 10.0.0.5/8 dev eth0 && "
              "ip link set eth0 up && ip link set eth0-peer up && ip route add default via 10.0.0.1 dev eth0 && "
              "ip link add usb0 type veth peer name usb0-peer && ip addr add 192.168.7.2/24 dev usb0 && "
              "ip link set usb0 up && ip link add veth9 type veth peer name veth9-peer && ip link set veth9 up");
        peerDir = new TempDir();
        daemon = new HttpPeer("tests/frontpanel/panel_peer.py", { "32322", peerDir->path() });
        web = new HttpPeer("tests/frontpanel/panel_peer.py", { "80", peerDir->path() });
    }
    static void TearDownTestSuite() {
        delete web;
        delete daemon;
        delete peerDir;
        web = nullptr;
        daemon = nullptr;
        peerDir = nullptr;
    }

    void SetUp() override {
        SetSystemRoot(root.path());
        Shell("mkdir -p " + root.path() + "/home/zuv/media/config " + root.path() + "/home/zuv/media/tmp " +
              root.path() + "/sys/bus/iio/devices/iio:device0 " + root.path() + "/etc");
        status("player");
        unlink(peerDir->file("requests").c_str());
        unlink(peerDir->file("playable").c_str());
        unlink(peerDir->file("e131stats").c_str());
        release(false);
        SetSystemActions(&recorder);
        OLEDPage::SetDriverFactory([this](int) {
            auto p = std::make_unique<MemoryPanel>(128, 64);
            panel = p.get();
            return p;
        });
        recordName = "zuvoled-menu-" + std::to_string(getpid());
    }

    void TearDown() override {
        oled.reset();
        OLEDPage::ReleaseDisplay();
        OLEDPage::SetDriverFactory(nullptr);
        SetSystemActions(nullptr);
        shm_unlink(recordName.c_str());
        SetSystemRoot("");
    }

    std::string media(const std::string& rel) { return root.path() + "/home/zuv/media/" + rel; }

    void status(const std::string& mode) {
        writeFile(peerDir->file("status"), R"({"mode_name": ")" + mode + R"(", "status_name": "idle"})");
    }

    // The daemon's request for the bus, straight into the shared record.
    void release(bool on) {
        if (oled) {
            auto* fields = static_cast<int32_t*>(recordMap());
            if (fields) {
                fields[2] = on ? 1 : 0;
                munmap(fields, 1024);
            }
        }
    }
    void* recordMap() {
        const int fd = shm_open(recordName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            return nullptr;
        }
        void* m = mmap(nullptr, 1024, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return m == MAP_FAILED ? nullptr : m;
    }

    // A keypad with all four directions (so the menu offers "Network").
    void start(bool fourKeys = true) {
        keyFile = root.path() + "/sys/bus/iio/devices/iio:device0/in_voltage0_raw";
        writeFile(keyFile, "4095\n");
        std::string actions = R"([{"action": "Up", "minValue": 0, "maxValue": 199},
            {"action": "Down", "minValue": 400, "maxValue": 600},
            {"action": "Enter", "minValue": 1400, "maxValue": 1600})";
        if (fourKeys) {
            actions += R"(, {"action": "Back", "minValue": 900, "maxValue": 1100})";
        }
        writeFile(media("tmp/cape-inputs.json"),
                  R"({"inputs": [{"pin": "P9-39", "mode": "ain", "input": 0, "actions": )" + actions + "]}]}");
        PanelEnvironment env;
        env.clock = std::shared_ptr<PanelClock>(&clock, [](PanelClock*) {});
        env.gpio = std::make_shared<FakePanelGpio>();
        env.recordName = recordName;
        env.makeStatusPage = [] { return std::make_unique<ZUVStatusOLEDPage>(); };
        oled = std::make_unique<ZUVOLEDUtils>(std::move(env));
        ASSERT_TRUE(oled->start(1));
        passes(12);
        // The main menu's first item follows the mode of the last status the
        // page read. The page reads it once a second with a 50 ms limit, which
        // a busy machine can miss: passes go on until one has read it.
        ASSERT_TRUE(waitFor(
            [&] {
                if (!statusPage()->getLastMode().empty()) {
                    return true;
                }
                passes(10);
                return false;
            },
            std::chrono::seconds(20)))
            << "the status page never read the status";
    }

    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            oled->runPass();
        }
    }

    // One press and release of a key; long enough apart that the next press
    // of the same key is not taken for a repeat.
    void key(const std::string& action) {
        const char* value = action == "Up" ? "100" : action == "Down" ? "500" : action == "Back" ? "1000" : "1500";
        writeFile(keyFile, std::string(value) + "\n");
        passes(1);
        writeFile(keyFile, "4095\n");
        passes(3);
    }
    void keys(const std::vector<std::string>& actions) {
        for (const auto& a : actions) {
            key(a);
        }
    }

    ZUVStatusOLEDPage* statusPage() { return static_cast<ZUVStatusOLEDPage*>(oled->getStatusPage()); }
    ListOLEDPage* list() { return dynamic_cast<ListOLEDPage*>(OLEDPage::GetCurrentPage()); }
    std::vector<std::string> items() { return list() ? list()->getItems() : std::vector<std::string>{}; }

    // The stand-ins' request log: {"method", "path", "body", "port"} each.
    std::vector<Json::Value> requests() {
        std::vector<Json::Value> out;
        const std::string log = peerDir->file("requests");
        for (const std::string& line : split(FileExists(log) ? readFile(log) : "", '\n')) {
            if (!line.empty()) {
                out.push_back(parseJson(line));
            }
        }
        return out;
    }
    static std::string said(const Json::Value& r) {
        return r["method"].asString() + " " + r["path"].asString() +
               (r["body"].asString().empty() ? "" : " " + r["body"].asString());
    }
    std::vector<std::string> said() {
        std::vector<std::string> out;
        for (const auto& r : requests()) {
            out.push_back(said(r));
        }
        return out;
    }

    static inline TempDir* peerDir = nullptr;
    static inline HttpPeer* daemon = nullptr;
    static inline HttpPeer* web = nullptr;
    TempDir root;
    FakePanelClock clock;
    RecordingSystemActions recorder;
    std::string recordName;
    std::string keyFile;
    std::unique_ptr<ZUVOLEDUtils> oled;
    MemoryPanel* panel = nullptr;
};

} // namespace zuvtest
