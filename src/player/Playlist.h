#pragma once

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "PlayerStatus.h"
#include "PlaylistEntryPlace.h"
#include "PlaylistFileProblems.h"

class PlaylistEntryBase;

// One loaded playlist: its three sections of entries, and the running of
// them. The player owns the top playlist; an inserted playlist runs as a
// child to which the global `playlist` points until it hands control back.
//
// Locking: every outside call reaches a playlist through the player, under
// the player's lock (see Player.h); `m_playlistMutex` is recursive and taken
// inside it, so public operations may call each other. All playlists share
// that one mutex: a parent steps its inserted child under its own lock and
// the child hands control back to (and resumes) its parent under the
// child's, so mutexes of their own would be taken in both orders.
class Playlist {
public:
    using Section = std::vector<std::unique_ptr<PlaylistEntryBase>>;

    // Entries and inclusions one load may expand to: a playlist that
    // includes itself many times would otherwise multiply them.
    static constexpr int MAX_EXPANDED_ENTRIES = 2000;
    // Inclusion depth beyond which an included playlist is refused.
    static constexpr int MAX_SUB_PLAYLIST_DEPTH = 4;

    explicit Playlist(Playlist* parent = nullptr);
    ~Playlist();
    Playlist(const Playlist&) = delete;
    Playlist& operator=(const Playlist&) = delete;

    // Loading (the playlist file).
    // Names are taken whole: one that holds a NUL names no file.
    int Load(const std::string& name);
    int Load(Json::Value& config);
    Json::Value LoadJSON(const std::string& path);
    int LoadJSONIntoPlaylist(Section& section, const Json::Value& entries);
    // The entry factory: an entry of the class the object's "type" names, or
    // null for an unknown type or an entry that does not initialise.
    std::unique_ptr<PlaylistEntryBase> LoadPlaylistEntry(Json::Value entry);
    int Cleanup();
    bool FileHasBeenModified();
    void ReloadIfNeeded();
    bool ReloadPlaylist();
    void RandomizeMainPlaylist();

    // Running.
    int Play(const std::string& name, int position = -1, int repeat = -1, int scheduleEntry = -1, int endPosition = -1);
    int Start();
    int Process();
    int StopNow(int forceStop = 0);
    int StopGracefully(int forceStop = 0, int afterCurrentLoop = 0);
    void SetIdle(bool ended = true);
    void RestartItem();
    void NextItem();
    void PrevItem();
    void Pause();
    void Resume();
    void InsertPlaylistAsNext(const std::string& name, const int startPosition = -1, const int endPosition = -1);
    void InsertPlaylistImmediate(const std::string& name, const int startPosition = -1, const int endPosition = -1);
    Playlist* SwitchToInsertedPlaylist(bool stopping);
    bool WillStopAfterCurrent();
    void SetRepeat(int repeat);
    void SetPosition(int position);
    void SwitchToMainPlaylist();
    void SwitchToLeadOut();
    bool MQTTHandler(const std::string& topic, const std::string& payload);
    // PLAYER_PAUSED while the current entry is paused, whatever stop is under way.
    int getPlaylistStatus() const noexcept { return m_paused ? PLAYER_PAUSED : m_status.load(); }
    bool IsPlaying() const noexcept;
    void ProcessMedia();
    std::string ReplaceMatches(const std::string& in);

    // Status documents and positions.
    void GetInfo(Json::Value& result);
    Json::Value GetInfo();
    Json::Value GetConfig();
    std::string GetConfigStr();
    Json::Value GetMqttStatusJSON();
    void GetCurrentStatus(Json::Value& result);
    void Dump();
    int GetPosition();
    int GetSize();
    Json::Value GetCurrentEntry();
    uint64_t GetCurrentPosInMS(int& position, uint64_t& posms);
    uint64_t GetCurrentPosInMS();
    uint64_t GetPosStartInMS(int position);
    int FindPosForMS(uint64_t& ms);
    void GetFilenamesForPos(int position, std::string& sequenceName, std::string& mediaName);
    void GetParentPlaylistNames(std::vector<std::string>& names);

    // What the player reads of the loaded playlist.
    const std::string& GetName() const noexcept { return m_name; }
    const std::string& GetFilename() const noexcept { return m_filename; }
    // The playlist as warnings name it: the name of its file
    // (playlists/<name>.json), or, for one made from a sequence, a media
    // file or a JSON object, its name.
    std::string NameForWarnings() const;
    const std::string& GetCurrentSectionName() const noexcept { return m_currentSectionName; }
    Playlist* GetParent() const noexcept { return m_parent; }
    int GetRepeat() const noexcept { return m_repeat; }
    int GetLoop() const noexcept { return m_loop; }
    int GetScheduleEntry() const noexcept { return m_scheduleEntry; }
    time_t GetFileTime() const noexcept { return m_fileTime; }
    int GetForceStop() const noexcept { return m_forceStop; }
    // Why the last Play started nothing (status 0 when it started).
    const PlaylistStartRefusal& GetStartRefusal() const noexcept { return m_startRefusal; }

    // Deletes the finished child playlists queued for clean-up. Does nothing
    // while any playlist's step is on the stack: a playlist that handed over
    // to an inserted one is still running its own step when it is queued.
    static void DeleteFinishedPlaylists();
    // Queues a finished playlist for deletion by DeleteFinishedPlaylists.
    static void QueueForCleanup(Playlist* finished);

    // The lock shared by every playlist.
    static std::recursive_mutex& Mutex();

private:
    // What a load puts in place: the file, its keys, its entries and where
    // the playlist stands in them. A start loads the new playlist while the
    // one playing is set aside, and stops that one only once the new one
    // has something to play.
    struct LoadedState {
        std::string filename;
        time_t fileTime = 0;
        std::string name;
        std::string desc;
        int repeat = 0;
        int loopCount = 0;
        int random = 0;
        uint64_t startTime = 0;
        Json::Value playlistInfo;
        std::string currentSectionName = "New";
        int sectionPosition = 0;
        int startPosition = 0;
        Section leadIn;
        Section mainPlaylist;
        Section leadOut;
        // 0 lead-in, 1 main, 2 lead-out; -1 none.
        int currentSection = -1;
    };
    // Exchanges what is loaded with the state given.
    void SwapLoaded(LoadedState& other);
    // Hands the entries of a state no longer wanted to the clean-up of the
    // next step: they may be the ones whose call is on the stack.
    static void Retire(LoadedState& state);
    // Load(name), saying the name on the playlist topic or not.
    int LoadNamed(const std::string& name, bool publish);
    // Loads the playlist named and, when it has entries, stops what plays
    // (stop; and waits 100 ms, wait) and starts it; otherwise changes
    // nothing and says why (GetStartRefusal).
    int Replace(const std::string& name, int position, int repeat, int scheduleEntry, int endPosition, bool stop,
                bool wait);
    bool NothingLoaded() const noexcept;
    // The warning of a start that found nothing to play.
    void WarnNothingToPlay();
    // Reports a name that would leave the playlists directory as the file
    // that is not there.
    void refuseName(const std::string& name);
    // Loads the entries of one section of the playlist file named, where the
    // load stands at m_loadPlace, into the section given.
    void LoadEntries(Section& section, const std::string& file, int fileSection, const Json::Value& entries);
    // Gives each loaded entry its place (the shortest way in to it, so that
    // an entry repeated by inclusions is named alike every time) and warns
    // of the entries left out for their type.
    void PlaceLoadedEntries();
    PlaylistEntryBase* CurrentEntry();
    bool SectionValid() const;
    void PublishSectionStatus();
    void TriggerPlaylistPreset(const std::string& preset);
    void MakePluginCallback(const std::string& action);
    void JumpTo(int target);
    void SwitchToSection(const char* name, Section& section);
    // Where a jump of the given type (PlaylistEntryBranch::NextBranchType)
    // from the entry at position in current lands: the section and an index
    // in it (the section's size ends the section).
    struct BranchLanding {
        Section* section;
        int index;
    };
    BranchLanding ResolveBranch(Section* current, int position, int type, const std::string& section, int item);
    const char* SectionName(const Section* section) const;
    // A branch side that would land on its own entry goes on to the next one.
    void RefuseBranchesOntoThemselves();
    int ProcessStep();
    // Counts one jump that played nothing; past the bound, warns and stops
    // this playlist and those it was inserted into (true).
    bool TooManyJumpsWithoutPlaying();
    // The inserted child takes over this step, unless the jumps are too many.
    int HandOverTo(Playlist* child);
    int PlayDeferred();
    int StartEntry(PlaylistEntryBase* entry);
    int ProcessEntry(PlaylistEntryBase* entry);
    void ClearSections(bool retire);

    // Playing or the stop under way; a pause (an immediate insert, a user's
    // pause) is kept apart so that resuming never forgets a stop.
    // Written through setStatus and setPaused, which tell the player.
    std::atomic<int> m_status{ PLAYER_IDLE };
    std::atomic<bool> m_paused{ false };
    void setStatus(int status);
    void setPaused(bool paused);
    Playlist* m_parent;
    std::string m_filename;
    std::string m_name;
    std::string m_desc;
    int m_repeat = 0;
    int m_loop = 0;
    int m_loopCount = 0;
    int m_random = 0;
    int m_blankBetweenSequences = 0;
    int m_blankBetweenIterations = 0;
    int m_blankAtEnd = 1;
    uint64_t m_startTime = 0;
    int m_subPlaylistDepth = 0;
    // State of one load: the entries and inclusions expanded so far, the
    // included files read (each is read once per load) and the inclusions
    // refused for depth (each is reported once per load).
    int m_expandedEntries = 0;
    std::map<std::string, Json::Value> m_includedFiles;
    std::set<std::string> m_refusedInclusions;
    InclusionLoops m_inclusionLoops;
    // Where the load stands, where each entry made was found, and the
    // elements no entry was made of for their type.
    PlaylistEntryPlace m_loadPlace;
    std::vector<std::pair<PlaylistEntryBase*, PlaylistEntryPlace>> m_loadedPlaces;
    PlaylistEntryProblems m_loadProblems;
    int m_scheduleEntry = -1;
    int m_forceStop = 0;
    int m_endPosition = -1;
    time_t m_fileTime = 0;
    // Why the file of m_filename could not be read when it was last loaded
    // ("is locked by another process"); empty when it was read.
    std::string m_unreadable;
    Json::Value m_configJSON;
    time_t m_configTime = 0;
    Json::Value m_playlistInfo;
    std::string m_currentState = "idle";
    std::string m_currentSectionName = "New";
    int m_sectionPosition = 0;
    int m_startPosition = 0;
    std::string m_insertedPlaylist;
    int m_insertedPlaylistStartPos = -1;
    int m_insertedPlaylistEndPos = -1;
    std::string m_deferredPlaylist;
    int m_deferredPosition = 0;
    int m_deferredRepeat = 0;
    int m_deferredScheduleEntry = 0;
    int m_deferredEndPosition = 0;
    PlaylistStartRefusal m_startRefusal;
    std::recursive_mutex& m_playlistMutex;
    Section m_leadIn;
    Section m_mainPlaylist;
    Section m_leadOut;
    Section* m_currentSection = nullptr;
    // Set once this child has gone idle and handed control back to its
    // parent; a later play request then belongs to the parent.
    bool m_handedBack = false;
    // Calls into this playlist's entries under way (their start or step).
    int m_entryCallDepth = 0;
};

// The playlist the player drives: the top playlist or an inserted child.
extern Playlist* playlist;

// Media file name as found in the music or videos directory (raw or with
// unusable characters removed), or empty text.
std::string sanitizeMediaName(const std::string& name);
