/*
 * Hands out libgpiod lines that report edge events, and answers null for a pin that has to be
 * polled. A request checks the chip and line numbers, opens the chip on first use, requests the
 * line for the wanted edges and wraps it in an object that releases it when destroyed. Library
 * exceptions are caught at each step and become null, false or -1.
 */
#include "GPIOLines.h"

#include <array>
#include <string>

#include <gpiod.hpp>

#include "PinCapabilities.h"
#include "log.h"

namespace {

const char* CONSUMER = "ZUVD";

class GPIODEdgeLine : public GPIOEdgeLine {
public:
    explicit GPIODEdgeLine(const gpiod::line& l) : line(l) {}
    // A destructor that lets an exception out ends the process, so a failing release is swallowed.
    ~GPIODEdgeLine() override {
        try {
            line.release();
        } catch (const std::exception&) {
        }
    }
    int eventDescriptor() const override {
        try {
            return line.event_get_fd();
        } catch (const std::exception&) {
            return -1;
        }
    }
    // Any event type other than a rising edge counts as falling. On failure rising keeps its old
    // value, because the read throws before the assignment.
    bool readEdge(bool& rising) override {
        try {
            rising = line.event_read().event_type == gpiod::line_event::RISING_EDGE;
            return true;
        } catch (const std::exception& e) {
            LogDebug(VB_GPIO, "Could not read an edge event: %s\n", e.what());
            return false;
        }
    }
    bool readValue(int& value) override {
        try {
            value = line.get_value() ? 1 : 0;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

private:
    gpiod::line line;
};

class GPIODLineSource : public GPIOLineSource {
public:
    std::unique_ptr<GPIOEdgeLine> requestEdges(const PinCapabilities& pin, GPIOEdges edges) override {
        const unsigned c = pin.gpioChip;
        if (c >= chips.size()) {
            return nullptr;
        }
        gpiod::line line;
        try {
            // An opened chip stays in its slot, so later pins on the same chip reuse it. After
            // closeChips the slot tests empty and the next request opens it again.
            if (!chips[c]) {
                chips[c].open(std::to_string(c), gpiod::chip::OPEN_BY_NUMBER);
            }
            if (pin.gpioLine >= chips[c].num_lines()) {
                return nullptr;
            }
            line = chips[c].get_line(pin.gpioLine);
        } catch (const std::exception& e) {
            LogDebug(VB_GPIO, "No GPIO chip %u for %s: %s\n", c, pin.name.c_str(), e.what());
            return nullptr;
        }
        try {
            // A failure here only logs; the edge request below is still tried and alone decides
            // the result.
            line.request({ CONSUMER, gpiod::line_request::DIRECTION_INPUT, 0 });
        } catch (const std::exception&) {
            LogWarn(VB_GPIO, "Could not config line as input\n");
        }
        try {
            // A line that is already requested cannot be requested again, so the plain input
            // request must go first.
            if (line.is_requested()) {
                line.release();
            }
            int type = edges == GPIOEdges::Both     ? gpiod::line_request::EVENT_BOTH_EDGES
                       : edges == GPIOEdges::Rising ? gpiod::line_request::EVENT_RISING_EDGE
                                                    : gpiod::line_request::EVENT_FALLING_EDGE;
            line.request({ CONSUMER, type, 0 });
        } catch (const std::exception&) {
            LogWarn(VB_GPIO, "Could not config line edge for %s, will poll\n", pin.name.c_str());
            // Nothing may stay requested when null is returned, or the line would remain taken
            // while the caller polls the pin.
            try {
                if (line.is_requested()) {
                    line.release();
                }
            } catch (const std::exception&) {
            }
            return nullptr;
        }
        return std::make_unique<GPIODEdgeLine>(line);
    }

    void closeChips() override {
        for (auto& chip : chips) {
            chip.reset();
        }
    }

private:
    std::array<gpiod::chip, 8> chips;
};

} // namespace

std::unique_ptr<GPIOLineSource> MakeGPIODLineSource() {
    return std::make_unique<GPIODLineSource>();
}
