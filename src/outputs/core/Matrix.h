#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

// An RGB matrix area of the channel-data buffer, with smaller RGB blocks from
// elsewhere in the buffer pasted into it before output. Built by its output's
// Init; OverlaySubMatrices runs every frame on the output's thread.
class Matrix {
public:
    struct subMatrix {
        int enabled;      // non-zero: always pasted
        int startChannel; // 0-based first channel of the source block
        int width;
        int height;
        int xOffset; // where it goes inside the matrix, in pixels
        int yOffset;
    };

    Matrix(int startChannel, int width, int height);
    ~Matrix();
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;

    // A block that is empty, does not fit in the channel data or lies
    // wholly outside the matrix is logged and kept in the list, never
    // pasted; one that reaches past the matrix's edges is pasted inside it.
    void AddSubMatrix(int enabled, int startChannel, int width, int height, int xOffset, int yOffset);
    // Adds the entries of an output's "subMatrices" list ("enabled",
    // "startChannel" counted from 1, "width", "height", "xOffset",
    // "yOffset"); an entry that cannot be read (a start channel below 1
    // among them) or that AddSubMatrix would never paste is handed to
    // skipped with the reason and keeps its place in the list without ever
    // being pasted. Anything but a list adds nothing.
    void AddSubMatrices(const Json::Value& list,
                        const std::function<void(const Json::Value& entry, const std::string& why)>& skipped);

    // channelData is the whole channel-data buffer. A sub-matrix that is not
    // always enabled is pasted only while the channel after the matrix area
    // at its index is non-zero.
    void OverlaySubMatrices(unsigned char* channelData);
    void OverlaySubMatrix(unsigned char* channelData, int index);
    // The same without touching channelData: writes the matrix area with the
    // sub-matrices pasted into area (width × height × 3 bytes), for an
    // output that keeps its own copy of the frame.
    void ComposeInto(const unsigned char* channelData, unsigned char* area) const;
    bool HasSubMatrices() const noexcept { return !subMatrices.empty(); }

    int startChannel;
    int width;
    int height;
    int switchChannel; // the first channel after the matrix area

private:
    // Why a block with these values can never be pasted ("" when it can).
    // Works in 64 bits: sizes and offsets may be anything an int holds.
    std::string subMatrixFault(int startChannel, int width, int height, int xOffset, int yOffset) const;
    void pasteSubMatrix(const unsigned char* channelData, int index, unsigned char* area) const;

    std::vector<unsigned char> buffer;
    std::vector<subMatrix> subMatrices;
};
