#pragma once

#include <memory>
#include <string>

// How a panel's logical rows and columns reach its shift registers and
// address lines. Panels whose scan covers half their height take the pixels
// in order; others interleave their rows into longer shift chains in one of
// a few wirings. The handlers are built once by the panel output's Init and
// then only read (the output precomputes their maps).
class InterleaveHandler {
public:
    virtual ~InterleaveHandler() = default;
    // row: a row of the panel's upper half; becomes the address row.
    virtual void mapRow(int& row) const = 0;
    // col: a column of the given (unmapped) row; becomes the clock position
    // within the panel's part of the shift chain.
    virtual void mapCol(int row, int& col) const = 0;
};

class NoInterleaveHandler : public InterleaveHandler {
public:
    void mapRow(int&) const override {}
    void mapCol(int, int&) const override {}
};

// Interleave, panel width, panel height and panel scan of the handlers that
// do map; the constructor takes them in that order.
class InterleaveHandlerBase : public InterleaveHandler {
public:
    InterleaveHandlerBase(int interleave, int panelWidth, int panelHeight, int panelScan) :
        interleave(interleave),
        panelWidth(panelWidth),
        panelHeight(panelHeight),
        panelScan(panelScan) {}
    void mapRow(int& row) const override;

    const int interleave;
    const int panelWidth;
    const int panelHeight;
    const int panelScan;
};

class SimpleInterleaveHandler : public InterleaveHandlerBase {
public:
    SimpleInterleaveHandler(int interleave, int panelWidth, int panelHeight, int panelScan, bool flip) :
        InterleaveHandlerBase(interleave, panelWidth, panelHeight, panelScan),
        flip(flip) {}
    void mapCol(int row, int& col) const override;

    const bool flip;
};

class ZigZagInterleaveHandler : public InterleaveHandlerBase {
public:
    using InterleaveHandlerBase::InterleaveHandlerBase;
    void mapCol(int row, int& col) const override;
};

class ZigZagClusterInterleaveHandler : public ZigZagInterleaveHandler {
public:
    using ZigZagInterleaveHandler::ZigZagInterleaveHandler;
    void mapCol(int row, int& col) const override;
};

class StripeClusterInterleaveHandler : public InterleaveHandlerBase {
public:
    using InterleaveHandlerBase::InterleaveHandlerBase;
    void mapCol(int row, int& col) const override;

    static const int MAPPING[32];
};

// What the output's "panelInterleave" text asks for.
struct PanelInterleave {
    enum class Kind { Simple, SimpleFlip, ZigZag, ZigZagCluster, StripeCluster };
    int interleave = 0; // 0: none
    Kind kind = Kind::Simple;
    // The text was neither one of the named wirings nor a plain number; its
    // leading number was taken.
    bool guessed = false;
};

// The wiring named by text ("8z", "16f", "8c", "8s", or a number); an absent
// key is the empty text and gives no interleave.
PanelInterleave ParsePanelInterleave(const std::string& text);

// The handler for a panel: a mapping one when there is an interleave and the
// scan does not cover half the panel (2 x scan != height), else the one that
// maps nothing. interleave > 0 and panelScan > 0 for a mapping handler.
std::unique_ptr<InterleaveHandler> CreateInterleaveHandler(const PanelInterleave& choice, int panelWidth,
                                                           int panelHeight, int panelScan);
