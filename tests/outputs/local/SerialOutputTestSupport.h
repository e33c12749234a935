#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "ChannelOutput.h"

namespace zuvtest {

class PtyPeer;

// A channel output made by its plug-in, as the output set-up makes it.
std::unique_ptr<ChannelOutput> LoadOutput(const std::string& type, unsigned int start, unsigned int count);
// The output's configuration object from JSON text.
Json::Value OutputConfig(const std::string& json);
// Whether a user warning contains text.
bool HasWarningWith(const std::string& text);
// The python3 decoder's answer for bytes (see tests/support/serial_decode.py).
Json::Value Decode(const std::vector<uint8_t>& bytes, const std::string& protocol, const std::string& args = "");
// The channels a decoder listed, as bytes.
std::vector<uint8_t> Bytes(const Json::Value& list);

// An output of a type on a pty (its "device"), set up from the common keys
// and keys (further JSON members, or empty); closed before it is deleted.
struct RunningSerialOutput {
    RunningSerialOutput(const std::string& type, unsigned int count, const std::string& keys, PtyPeer& pty);
    ~RunningSerialOutput();
    RunningSerialOutput(const RunningSerialOutput&) = delete;
    RunningSerialOutput& operator=(const RunningSerialOutput&) = delete;

    std::unique_ptr<ChannelOutput> output;
    bool started = false;
};

} // namespace zuvtest
