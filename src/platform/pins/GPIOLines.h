#pragma once

#include <memory>

class PinCapabilities;

// One GPIO line requested as an input for edge events. The destructor
// releases the line.
class GPIOEdgeLine {
public:
    virtual ~GPIOEdgeLine() = default;
    // Readable when an edge event waits; it may be 0.
    virtual int eventDescriptor() const = 0;
    // Reads one waiting event; false when none could be read.
    virtual bool readEdge(bool& rising) = 0;
    // The line's current level; false when it cannot be read.
    virtual bool readValue(int& value) = 0;
};

enum class GPIOEdges { Both, Rising, Falling };

// Where the GPIO inputs get their edge-event lines (libgpiod in the daemon).
// Called on the main-loop thread only.
class GPIOLineSource {
public:
    virtual ~GPIOLineSource() = default;
    // The pin's line requested for the edges, or null when the pin is to be
    // polled instead (no such chip or line, or no edge events on it).
    virtual std::unique_ptr<GPIOEdgeLine> requestEdges(const PinCapabilities& pin, GPIOEdges edges) = 0;
    // Closes the chips opened so far.
    virtual void closeChips() = 0;
};

// Lines of the chips libgpiod sees, by the pin's chip number (0 to 7) and
// line number.
std::unique_ptr<GPIOLineSource> MakeGPIODLineSource();
