#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The front panel's clock and its one wait: the loop reads the time, sleeps
// and polls its inputs only through here.
class PanelClock {
public:
    virtual ~PanelClock() = default;
    // Monotonic microseconds.
    virtual uint64_t now() = 0;
    virtual void sleep(uint64_t micros) = 0;
    // As poll(2).
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
};

std::shared_ptr<PanelClock> MakeSystemPanelClock();

enum class PanelEdges { Rising, Falling, Both };

// One requested GPIO line; released by its destructor.
class PanelLine {
public:
    virtual ~PanelLine() = default;
    // Readable when an edge event waits; -1 for a line requested without
    // events.
    virtual int eventDescriptor() = 0;
    // Takes one waiting edge event; false when none could be read.
    virtual bool readEvent() = 0;
    // 0 or 1, or -1 when the level cannot be read.
    virtual int getValue() = 0;
};

// Output lines requested together, released by the destructor.
class PanelOutputLines {
public:
    virtual ~PanelOutputLines() = default;
    // One value (0 or 1) per line, in the order requested, written at once;
    // false when the write failed.
    virtual bool setValues(const std::vector<int>& values) = 0;
};

// One GPIO chip, open while its owner lives.
class PanelChip {
public:
    virtual ~PanelChip() = default;
    virtual std::string name() = 0;
    virtual std::string label() = 0;
    virtual unsigned numLines() = 0;
    // Null when the line cannot be requested.
    virtual std::unique_ptr<PanelLine> requestInput(unsigned line, const std::string& consumer) = 0;
    virtual std::unique_ptr<PanelLine> requestEdges(unsigned line, PanelEdges edges, const std::string& consumer) = 0;
    // The lines as outputs starting at the values given; null when any of
    // them cannot be requested.
    virtual std::unique_ptr<PanelOutputLines>
    requestOutputs(const std::vector<unsigned>& lines, const std::vector<int>& values, const std::string& consumer) = 0;
};

// Opens chips by number, name, path or label; null when none matches.
class PanelGpio {
public:
    virtual ~PanelGpio() = default;
    virtual std::unique_ptr<PanelChip> openChip(const std::string& which) = 0;
};

// The chips libgpiod sees.
std::shared_ptr<PanelGpio> MakeGpiodPanelGpio();
