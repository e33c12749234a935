#pragma once

#include <functional>
#include <string>
#include <utility>

#include <json/value.h>

// Base of every channel output. Outputs live in plug-in libraries built apart
// from the daemon, so the order of the virtual operations below is part of
// the plug-in interface: new ones go at the end, none moves.
//
// Life of an output: the set-up code on the main thread constructs it
// through its plug-in, calls Init once, and at shutdown Close and then
// deletes it. In between the channel-output thread feeds it every frame
// (PrepData, then SendData) and tells it when that thread starts and stops.
// None of the operations may throw: an exception from Init loses only that
// output, but one on the channel-output thread stops the output of every
// frame.
class ChannelOutput {
public:
    ChannelOutput(unsigned int startChannel = 0, unsigned int channelCount = 0);
    // Main thread, after Close (or after an Init that failed, without Close).
    virtual ~ChannelOutput();
    // An output owns devices and threads; it is never copied.
    ChannelOutput(const ChannelOutput&) = delete;
    ChannelOutput& operator=(const ChannelOutput&) = delete;

    // Any thread (the channel tester asks while choosing outputs): the type
    // name the tester selects outputs by. Outputs that support testing
    // return a readable name; the default is the class name.
    virtual std::string GetOutputType() const;

    // Main thread, once, before any frame: reads the output's JSON object.
    // 1 when the output is ready; 0 when it is not, and the set-up code then
    // deletes it without calling Close, so a failing Init releases what it
    // took itself. The base part cannot fail.
    virtual int Init(Json::Value config);
    // Main thread, once, at shutdown after the last frame: stops the output's
    // own threads and releases its devices. The result is not used.
    virtual int Close();

    // Channel-output thread, every frame before SendData: receives the whole
    // channel-data buffer, which the output may still adjust. Must not block.
    virtual void PrepData(unsigned char* channelData) {}
    // Channel-output thread, every frame: receives the buffer from the
    // output's own first channel and sends its channels. Must not block on
    // a device (hand slow devices to a thread of their own, as
    // ThreadedChannelOutput does). The result is not used.
    virtual int SendData(unsigned char* channelData) = 0;

    // Main thread, after Init: calls addRange(first, last), 0-based and
    // inclusive, for each span of channels the output reads; spans outside
    // the channel buffer make the set-up code drop the output.
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) = 0;

    // Channel-output thread, when it starts and just before it stops; an
    // output that sends only while frames flow wakes up or idles here.
    virtual void StartingOutput() {}
    virtual void StoppingOutput() {}

    // Channel-output thread, every frame while the channel tester runs an
    // output-specific test: draws the output's own test pattern into the
    // whole channel-data buffer. Only called when SupportsTesting is true.
    virtual void OverlayTestData(unsigned char* channelData, int cycleCount, float percentOfCycle, int testType) {}
    // Any thread: whether OverlayTestData draws anything.
    virtual bool SupportsTesting() const { return false; }

    // The thread that calls Init (and Init itself): logs the configuration
    // at debug level.
    virtual void DumpConfig();

    // Any thread; reads only the configuration given: one-line text form of
    // an output's configuration.
    virtual void ConvertToCSV(Json::Value config, std::string& out);

    // Any thread: true when the output reads the channel data only inside
    // PrepData and the SendData after it (a pointer PrepData was handed may
    // be read again in that SendData, never later and by no other thread),
    // reads only its own channels and never writes them. The sequence may
    // then hand it a frame's own buffer instead of the channel-data buffer.
    virtual bool ReadsChannelsOnlyWhileCalled() const { return false; }

    unsigned int GetStartChannel() const noexcept { return m_firstChannel; }
    unsigned int GetChannelCount() const noexcept { return m_numChannels; }

    // The configuration file the output's entry comes from, and the entry's
    // number in the file's "channelOutputs" (from 1), for warnings that must
    // say where to look; set by the set-up code before Init, empty and 0 for
    // an output made otherwise.
    const std::string& GetConfigFile() const noexcept { return m_configFile; }
    int GetConfigEntry() const noexcept { return m_configEntry; }
    void SetConfigFile(std::string path, int entry = 0) {
        m_configFile = std::move(path);
        m_configEntry = entry;
    }

protected:
    // The GetRequiredChannelRanges of an output that reads every one of its
    // own channels: addRange(first, first + count - 1); nothing when it has
    // no channels.
    void AddOwnRange(const std::function<void(int, int)>& addRange) const;

    std::string m_typeName;
    unsigned int m_firstChannel;
    unsigned int m_numChannels;
    std::string m_configFile;
    int m_configEntry = 0;
};
