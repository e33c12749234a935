/*
 * Connects the front panel's interfaces to the monotonic clock, poll(2) and libgpiod. The gpio
 * object opens a chip, the chip requests lines, and the line objects then serve levels, events or
 * writes until their destructors release them. Opening, requesting and line access turn the
 * library's exceptions into null, -1 or false, so callers test results instead of catching. The
 * two factories at the end are the way in, since the classes have internal linkage.
 */
#include "PanelSeams.h"

#include <cerrno>
#include <ctime>

#include <gpiod.hpp>

namespace {

class SystemPanelClock : public PanelClock {
public:
    uint64_t now() override {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        // Joins seconds and nanoseconds into microseconds: 2 s and 500000 ns give 2000000 + 500 =
        // 2000500. The cast comes before the multiplication, so the product is formed in 64 bits.
        return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
    }
    void sleep(uint64_t micros) override {
        // A signal ends the sleep early, so the loop sees it at once.
        timespec t{ time_t(micros / 1000000u), long(micros % 1000000u) * 1000 };
        // 1500000 micros arrive here as 1 s and 500000000 ns; the split keeps the nanoseconds
        // below the full second that nanosleep would reject.
        nanosleep(&t, nullptr);
    }
    // The leading :: reaches the system's poll; a bare name would find this method and recurse.
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
};

class GpiodPanelLine : public PanelLine {
public:
    GpiodPanelLine(const gpiod::line& l, bool e) : line(l), events(e) {}
    ~GpiodPanelLine() override {
        try {
            // Destructors are noexcept, so an exception leaving this one would end the program; a
            // failed release is dropped instead.
            line.release();
        } catch (const std::exception&) {
        }
    }
    int eventDescriptor() override {
        if (!events) {
            return -1;
        }
        try {
            return line.event_get_fd();
        } catch (const std::exception&) {
            return -1;
        }
    }
    bool readEvent() override {
        try {
            // Blocks while no event is queued, so call it once poll has reported the descriptor
            // readable. The event's edge and time are discarded.
            line.event_read();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    int getValue() override {
        try {
            return line.get_value() ? 1 : 0;
        } catch (const std::exception&) {
            return -1;
        }
    }

private:
    gpiod::line line;
    bool events;
};

class GpiodPanelOutputLines : public PanelOutputLines {
public:
    explicit GpiodPanelOutputLines(const gpiod::line_bulk& b) : bulk(b) {}
    ~GpiodPanelOutputLines() override {
        try {
            bulk.release();
        } catch (const std::exception&) {
        }
    }
    bool setValues(const std::vector<int>& values) override {
        try {
            // Needs exactly one value per requested line; libgpiod throws on another count, which
            // the caller sees as false.
            bulk.set_values(values);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

private:
    gpiod::line_bulk bulk;
};

class GpiodPanelChip : public PanelChip {
public:
    explicit GpiodPanelChip(gpiod::chip&& c) : chip(std::move(c)) {}
    std::string name() override { return chip.name(); }
    std::string label() override { return chip.label(); }
    unsigned numLines() override { return chip.num_lines(); }
    std::unique_ptr<PanelLine> requestInput(unsigned l, const std::string& consumer) override {
        return request(l, { consumer, gpiod::line_request::DIRECTION_INPUT, 0 }, false);
    }
    std::unique_ptr<PanelLine> requestEdges(unsigned l, PanelEdges edges, const std::string& consumer) override {
        int type = edges == PanelEdges::Rising    ? gpiod::line_request::EVENT_RISING_EDGE
                   : edges == PanelEdges::Falling ? gpiod::line_request::EVENT_FALLING_EDGE
                                                  : gpiod::line_request::EVENT_BOTH_EDGES;
        // The true flag lets the line hand out its event descriptor; plain inputs pass false and
        // answer -1 there.
        return request(l, { consumer, type, 0 }, true);
    }

    std::unique_ptr<PanelOutputLines> requestOutputs(const std::vector<unsigned>& lines, const std::vector<int>& values,
                                                     const std::string& consumer) override {
        // The line library reports its errors as exceptions; here they are
        // a display that cannot be driven.
        try {
            for (unsigned l : lines) {
                // All offsets are checked before anything is requested: on a chip with 32 lines,
                // 31 passes and 32 gives null.
                if (l >= chip.num_lines()) {
                    return nullptr;
                }
            }
            gpiod::line_bulk bulk = chip.get_lines(lines);
            // The starting values travel with the request, so the lines become outputs already at
            // these levels.
            bulk.request({ consumer, gpiod::line_request::DIRECTION_OUTPUT, 0 }, values);
            return std::make_unique<GpiodPanelOutputLines>(bulk);
        } catch (const std::exception&) {
            return nullptr;
        }
    }

private:
    std::unique_ptr<PanelLine> request(unsigned l, const gpiod::line_request& how, bool events) {
        try {
            if (l >= chip.num_lines()) {
                return nullptr;
            }
            gpiod::line line = chip.get_line(l);
            line.request(how);
            return std::make_unique<GpiodPanelLine>(line, events);
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    gpiod::chip chip;
};

class GpiodPanelGpio : public PanelGpio {
public:
    std::unique_ptr<PanelChip> openChip(const std::string& which) override {
        try {
            gpiod::chip chip(which, gpiod::chip::OPEN_LOOKUP);
            if (!chip) {
                return nullptr;
            }
            return std::make_unique<GpiodPanelChip>(std::move(chip));
        } catch (const std::exception&) {
            return nullptr;
        }
    }
};

} // namespace

std::shared_ptr<PanelClock> MakeSystemPanelClock() {
    return std::make_shared<SystemPanelClock>();
}

std::shared_ptr<PanelGpio> MakeGpiodPanelGpio() {
    return std::make_shared<GpiodPanelGpio>();
}
