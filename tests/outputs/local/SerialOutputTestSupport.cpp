/*
 * Builds an output through its plug-in, initialises it from JSON on a pty, and turns the bytes it
 * sent into JSON for the tests to compare. Problems are recorded with EXPECT, so a helper carries
 * on and still returns; the calling test has to check the pointer or started itself before it
 * sends data.
 */
#include "outputs/local/SerialOutputTestSupport.h"

#include <gtest/gtest.h>

#include "Plugin.h"
#include "PluginManager.h"
#include "Warnings.h"
#include "common.h"
#include "support/PtyPeer.h"

namespace zuvtest {

std::unique_ptr<ChannelOutput> LoadOutput(const std::string& type, unsigned int start, unsigned int count) {
    // The cast also gives null for a plug-in that makes no channel outputs, so both cases end in
    // an empty pointer.
    auto* plugin =
        dynamic_cast<ZUVPlugins::ChannelOutputPlugin*>(PluginManager::INSTANCE.findPlugin(type, "zuv-co-" + type));
    EXPECT_NE(plugin, nullptr) << type;
    return std::unique_ptr<ChannelOutput>(plugin ? plugin->createChannelOutput(start, count) : nullptr);
}

RunningSerialOutput::RunningSerialOutput(const std::string& type, unsigned int count, const std::string& keys,
                                         PtyPeer& pty) {
    output = LoadOutput(type, 0, count);
    if (output) {
        started =
            output->Init(OutputConfig(R"({"enabled":1,"startChannel":1,"channelCount":)" + std::to_string(count) +
                                      R"(,"device":")" + pty.device() + "\"" + (keys.empty() ? "" : "," + keys) + "}"));
    }
}

RunningSerialOutput::~RunningSerialOutput() {
    // An output whose Init failed is deleted without Close. A test that closes the output itself
    // must clear started, or Close runs a second time here.
    if (output && started) {
        output->Close();
    }
}

Json::Value OutputConfig(const std::string& json) {
    Json::Value value;
    EXPECT_TRUE(LoadJsonFromString(json, value)) << json;
    return value;
}

bool HasWarningWith(const std::string& text) {
    for (const auto& w : WarningHolder::GetWarnings()) {
        if (w.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

Json::Value Decode(const std::vector<uint8_t>& bytes, const std::string& protocol, const std::string& args) {
    Json::Value value;
    const std::string text = DecodeSerialBytes(bytes, protocol, args);
    EXPECT_TRUE(LoadJsonFromString(text, value)) << protocol << ": " << text;
    return value;
}

std::vector<uint8_t> Bytes(const Json::Value& list) {
    std::vector<uint8_t> out;
    for (const auto& v : list) {
        out.push_back(static_cast<uint8_t>(v.asInt()));
    }
    return out;
}

} // namespace zuvtest
