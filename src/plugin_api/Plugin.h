#pragma once

#include <map>
#include <string>

#include <json/value.h>

#include "Reactor.h"

class ChannelOutput;
class MediaDetails;
namespace httpserver {
class webserver;
}

// The interfaces a plug-in implements. A plug-in object derives from Plugin
// and from one or more of the interface classes. The order of the virtual
// operations is the plug-in interface: plug-ins are built separately.
namespace ZUVPlugins {

class Plugin {
public:
    explicit Plugin(const std::string& n);
    virtual ~Plugin();

    virtual void multiSyncData(const uint8_t* data, int len) {}

    const std::string& getName() const noexcept { return name; }
    const std::map<std::string, std::string>& getSettings() const noexcept { return settings; }

    // Reads <media>/config/plugin.<name>: one key=value a line.
    void reloadSettings();

protected:
    std::string name;
    std::map<std::string, std::string> settings;
};

class ChannelOutputPlugin {
public:
    virtual ~ChannelOutputPlugin() {}
    // A new output the caller owns, or null.
    virtual ChannelOutput* createChannelOutput(unsigned int startChannel, unsigned int channelCount) { return nullptr; }
};

class PlaylistEventPlugin {
public:
    virtual ~PlaylistEventPlugin() {}
    virtual void eventCallback(const char* id, const char* impetus) {}
    virtual void mediaCallback(const Json::Value& playlist, const MediaDetails& mediaDetails) = 0;
    virtual void playlistCallback(const Json::Value& playlist, const std::string& action, const std::string& section,
                                  int item) = 0;
};

class ChannelDataPlugin {
public:
    virtual ~ChannelDataPlugin() {}
    virtual void modifySequenceData(int ms, uint8_t* seqData) {}
    virtual void modifyChannelData(int ms, uint8_t* seqData) {}
};

class APIProviderPlugin {
public:
    virtual ~APIProviderPlugin() {}
    virtual void registerApis(httpserver::webserver* m_ws) {}
    virtual void unregisterApis(httpserver::webserver* m_ws) {}
    virtual void addControlCallbacks(FDCallbackMap& callbacks) {}
};

} // namespace ZUVPlugins
