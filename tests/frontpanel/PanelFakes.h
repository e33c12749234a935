/*
 * Stands in for the clock, the GPIO chips and a page, so that panel code can run without hardware
 * and in simulated time. The GPIO fake holds shared chip states, which hold shared line states;
 * the chip and line objects it hands out are thin handles on them, so a test can change a line
 * while the code under test owns the handle. Edges travel as bytes through a real pipe, whose read
 * end is what the fake clock's poll looks at. The recording page stamps actions with that same
 * clock.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OLEDPage.h"
#include "PanelSeams.h"

namespace zuvtest {

// Time that moves only when the loop waits: a poll with nothing ready or a
// sleep moves it by its full time-out, so passes are repeatable.
class FakePanelClock : public PanelClock {
public:
    uint64_t now() override { return t; }
    void sleep(uint64_t micros) override { t += micros; }
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override {
        // A zero time-out checks the real descriptors without blocking. Only a result of 0 moves
        // the time: a 50 ms wait adds 50000 microseconds at once, while a ready descriptor leaves
        // the clock still.
        const int r = ::poll(fds, count, 0);
        if (r == 0) {
            t += static_cast<uint64_t>(timeoutMs) * 1000u;
        }
        ++polls;
        return r;
    }
    void advance(uint64_t micros) { t += micros; }

    // In microseconds, starting at 1000 s, so a time stamp of 0 lies well in the past.
    uint64_t t = 1000000000;
    int polls = 0;
};

// One fake line: the test sets its level and, for an edge, writes a byte to
// the pipe the loop polls.
struct FakeLineState {
    FakeLineState() {
        // Non-blocking, so reading a line without a waiting edge returns at once instead of
        // hanging the test. If no pipe can be made, both ends are -1, which poll() skips.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds[0] = fds[1] = -1;
        }
    }
    ~FakeLineState() {
        close(fds[0]);
        close(fds[1]);
    }
    void edge(int newLevel) {
        // The level changes before the byte is written, so a reader woken by the edge already sees
        // the new level.
        level = newLevel;
        const char b = 'e';
        (void)!::write(fds[1], &b, 1);
    }
    int level = 1;
    int fds[2];
    // These two flags make requestEdges() and requestInput() return null for this line.
    bool edgesFail = false;
    bool inputFails = false;
    int edgeRequests = 0;
    // Live FakeLine handles on this line; back at 0 once all are released.
    int held = 0;
};

class FakeLine : public PanelLine {
public:
    FakeLine(std::shared_ptr<FakeLineState> s, bool e) : state(std::move(s)), events(e) { ++state->held; }
    ~FakeLine() override { --state->held; }
    // A line requested as plain input has no descriptor to poll, only a level to read.
    int eventDescriptor() override { return events ? state->fds[0] : -1; }
    bool readEvent() override {
        char b;
        // Takes one byte a call, so two edges raised before a read are seen as two events; false
        // when none is waiting.
        return ::read(state->fds[0], &b, 1) == 1;
    }
    int getValue() override { return state->level; }

private:
    std::shared_ptr<FakeLineState> state;
    bool events;
};

struct FakeChipState {
    std::string name;
    std::string label;
    std::map<unsigned, std::shared_ptr<FakeLineState>> lines;
    unsigned count = 32;
    std::shared_ptr<FakeLineState> line(unsigned n) {
        // Created on first use, so the test and the code under test share one state whichever asks
        // first.
        auto& l = lines[n];
        if (!l) {
            l = std::make_shared<FakeLineState>();
        }
        return l;
    }
};

class FakeChip : public PanelChip {
public:
    explicit FakeChip(std::shared_ptr<FakeChipState> s) : state(std::move(s)) {}
    std::string name() override { return state->name; }
    std::string label() override { return state->label; }
    unsigned numLines() override { return state->count; }
    std::unique_ptr<PanelLine> requestInput(unsigned line, const std::string&) override {
        auto l = state->line(line);
        return l->inputFails ? nullptr : std::make_unique<FakeLine>(l, false);
    }
    std::unique_ptr<PanelLine> requestEdges(unsigned line, PanelEdges, const std::string&) override {
        auto l = state->line(line);
        // Counted before the failure test, so refused requests show too.
        ++l->edgeRequests;
        return l->edgesFail ? nullptr : std::make_unique<FakeLine>(l, true);
    }
    // Key chips drive nothing.
    std::unique_ptr<PanelOutputLines> requestOutputs(const std::vector<unsigned>&, const std::vector<int>&,
                                                     const std::string&) override {
        return nullptr;
    }

private:
    std::shared_ptr<FakeChipState> state;
};

// Chips by number ("0" is gpiochip0) and by name or label.
class FakePanelGpio : public PanelGpio {
public:
    std::shared_ptr<FakeChipState> chip(const std::string& number, const std::string& label = "") {
        auto& c = chips[number];
        // The label counts only when the chip is first made; later calls return the existing chip
        // unchanged.
        if (!c) {
            c = std::make_shared<FakeChipState>();
            c->name = "gpiochip" + number;
            c->label = label;
        }
        return c;
    }
    std::unique_ptr<PanelChip> openChip(const std::string& which) override {
        for (auto& [number, c] : chips) {
            if (which == number || which == c->name || which == c->label) {
                return std::make_unique<FakeChip>(c);
            }
        }
        return nullptr;
    }

    std::map<std::string, std::shared_ptr<FakeChipState>> chips;
};

// A page that records what reaches it.
class RecordingPage : public OLEDPage {
public:
    struct Seen {
        std::string action;
        uint64_t at;
    };
    explicit RecordingPage(FakePanelClock* c) : clock(c) {}
    bool doAction(const std::string& action) override {
        actions.push_back({ action, clock->now() });
        return false;
    }
    void displaying() override { ++shown; }
    bool doIteration(bool& displayOn) override {
        ++iterations;
        // Passes are counted even when nothing is drawn, and displayOn is left as it came.
        if (drawOnIteration && !oledForcedOff) {
            clearDisplay();
            printString(0, 0, "iteration");
            flushDisplay();
        }
        return false;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& s : actions) {
            n.push_back(s.action);
        }
        return n;
    }

    // Not owned; the clock must outlive the page, since each action reads it.
    FakePanelClock* clock;
    std::vector<Seen> actions;
    int shown = 0;
    int iterations = 0;
    bool drawOnIteration = true;
};

} // namespace zuvtest
