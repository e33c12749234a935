#pragma once

#include <memory>
#include <string>
#include <vector>

#include <optional>

#include "DynamicEntryFetcher.h"
#include "PlaylistEntryBase.h"

// Plays entries it fetches when it starts: from a file, a URL or a plug-in's
// callback page (sub-types "file", "url", "plugin"; "command" fetches
// nothing). The fetched entries play one after the other in its place; with
// drain-queue set it fetches again after the last one until the source has
// nothing more. HTTP requests (at most 5 seconds each) run on a thread of
// their own: the entry plays while it waits, later steps take the answer,
// and a stop cancels the request under way.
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
    // Queue the fetch of entries (with the plug-in's prepare request first
    // when the entry was not prepared); Process takes the answer.
    void ReadFromURL(const std::string& url);
    void ReadFromPlugin();
    bool ReadFromString(const std::string& text);
    void StartedPlugin();
    void Started();
    // Plays the first fetched entry; false (the entry finished) when the
    // fetch brought none.
    bool PlayFetched(bool fetched);
    void ClearPlaylistEntries();
    std::string PluginURL(const char* command) const;

    std::string m_subType;
    std::string m_data;
    std::unique_ptr<DynamicEntryFetcher> m_fetcher; // "url" and "plugin"
    // The fetch under way, taken by Process.
    std::optional<unsigned> m_pendingFetch;
    int m_drainQueue = 0;
    int m_currentEntry = -1;
    std::vector<std::unique_ptr<PlaylistEntryBase>> m_playlistEntries;
    std::string m_pluginHost;

    // A fetched entry may start this entry again from inside one of its own
    // calls (a command restarting the playlist): entries dropped then are
    // kept until no call into them is under way.
    template <typename F>
    void CallFetched(F call);
    int m_callDepth = 0;
    unsigned m_fetchGeneration = 0;
    std::vector<std::unique_ptr<PlaylistEntryBase>> m_retiredEntries;
};
