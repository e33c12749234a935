#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

class MediaDetails;

// What the playback side tells whoever listens (the plug-in manager, which
// passes it on to plug-ins), without knowing who that is: playlist and media
// changes, the channel data of each frame to modify, the plug-in data that
// came with a sync packet. Each call runs on the caller's thread; the data
// calls run on the channel-output thread every frame.
class PlaybackListener {
public:
    virtual ~PlaybackListener() = default;

    virtual void playlistCallback(const Json::Value& playlist, const std::string& action, const std::string& section,
                                  int item) = 0;
    virtual void mediaCallback(const Json::Value& playlist, const MediaDetails& mediaDetails) = 0;
    // The frame as read from the sequence, then the frame about to go out.
    virtual void modifySequenceData(int ms, uint8_t* seqData) = 0;
    virtual void modifyChannelData(int ms, uint8_t* seqData) = 0;
    virtual void multiSyncData(const std::string& name, const uint8_t* data, int len) = 0;
    // True when anyone listens (a plug-in may then draw into the frames).
    virtual bool hasPlugins() const = 0;
    // Whether the two data calls above may change the frames: some
    // listener modifies channel data.
    virtual bool modifiesChannelData() const { return true; }
};

// The process's listener: the plug-in manager once it exists, else one that
// ignores everything. Any thread.
PlaybackListener& ThePlaybackListener() noexcept;
// Installs the listener; nullptr puts the silent one back.
void SetPlaybackListener(PlaybackListener* listener) noexcept;
