#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CurlHandles.h"
#include "PlaylistEntryBase.h"

// Plays entries it fetches when it starts: from a file, a URL or a plug-in's
// callback page (sub-types "file", "url", "plugin"; "command" fetches
// nothing). The fetched entries play one after the other in its place; with
// drain-queue set it fetches again after the last one until the source has
// nothing more. Requests block the caller for at most 5 seconds each.
//
// The sources are trusted configuration: what they send runs as playlist
// entries, commands and scripts included.
class PlaylistEntryDynamic : public PlaylistEntryBase {
public:
    PlaylistEntryDynamic(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryDynamic() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    int Prep() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

    // The fetched entry playing now, or null.
    PlaylistEntryBase* GetCurrentEntry();

    // A source document larger than this is refused.
    static constexpr size_t MAX_DOCUMENT_BYTES = 1024 * 1024;

private:
    bool ReadFromCommand();
    bool ReadFromFile();
    bool ReadFromURL(const std::string& url);
    bool ReadFromPlugin();
    bool ReadFromString(const std::string& text);
    bool PrepPlugin();
    bool StartedPlugin();
    bool Started();
    void ClearPlaylistEntries();
    size_t ProcessData(const char* data, size_t size, size_t count);
    static size_t write_data(char* data, size_t size, size_t count, void* self);
    std::string PluginURL(const char* command) const;
    // A GET into m_response with the entry's handle, for the plug-in
    // callbacks whose answer is not used.
    bool PluginRequest(const char* command);

    std::string m_subType;
    std::string m_data;
    CurlEasy m_curl;
    int m_drainQueue = 0;
    int m_currentEntry = -1;
    std::vector<std::unique_ptr<PlaylistEntryBase>> m_playlistEntries;
    std::string m_pluginHost;
    std::string m_response;

    // A fetched entry may start this entry again from inside one of its own
    // calls (a command restarting the playlist): entries dropped then are
    // kept until no call into them is under way.
    template <typename F>
    void CallFetched(F call);
    int m_callDepth = 0;
    unsigned m_fetchGeneration = 0;
    std::vector<std::unique_ptr<PlaylistEntryBase>> m_retiredEntries;
};
