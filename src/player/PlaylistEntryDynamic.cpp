/*
 * Fetches a JSON list of playlist entries and plays them in its own place. For "url" and "plugin",
 * StartPlaying only queues the request; Process later takes the answer, ReadFromString parses it
 * and PlayFetched starts the first entry. A file is read at once within StartPlaying. From then on
 * Process steps the current entry, moves to the next and, with drainQueue set, starts over. Calls
 * that run fetched entries go through CallFetched, because such a call may replace the list that
 * owns the entry.
 */
#include "PlaylistEntryDynamic.h"

#include "ExceptionBoundary.h"
#include "Playlist.h"
#include "PlaylistEntryConfig.h"
#include "PlaylistEntryFactory.h"
#include "common.h"
#include "log.h"

PlaylistEntryDynamic::PlaylistEntryDynamic(Playlist* playlist, PlaylistEntryBase* parentEntry) :
    PlaylistEntryBase(playlist, parentEntry) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::PlaylistEntryDynamic()\n");
    m_type = "dynamic";
}

PlaylistEntryDynamic::~PlaylistEntryDynamic() {
    // The fetcher goes first: its thread never outlives what it reports to.
    m_fetcher.reset();
}

// Counts nested calls into fetched entries. While the count is above 0, ClearPlaylistEntries sets
// dropped entries aside, and the outermost return deletes them, so an entry that caused a new
// fetch still exists while its own call unwinds. For a call within a call the count goes 1, 2, 1,
// 0, and only the 0 frees them.
template <typename F>
void PlaylistEntryDynamic::CallFetched(F call) {
    ++m_callDepth;
    call();
    if (--m_callDepth == 0) {
        m_retiredEntries.clear();
    }
}

bool PlaylistEntryDynamic::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::Init()\n");
    m_subType = EntryConfig::text(config, "subType").value_or("");
    m_drainQueue = EntryConfig::integer(config, "drainQueue").value_or(0);
    if (auto host = EntryConfig::text(config, "pluginHost")) {
        m_pluginHost = *host;
    }

    // m_data holds the one source value, whichever key the sub-type names; "command" has no such
    // key.
    const char* dataKey = m_subType == "file"     ? "dataFile"
                          : m_subType == "url"    ? "url"
                          : m_subType == "plugin" ? "pluginName"
                                                  : nullptr;
    if (dataKey) {
        m_data = EntryConfig::text(config, dataKey).value_or("");
    }

    // A file or command entry leaves m_fetcher null, and Prep, Stop and Process test for that.
    if (m_subType == "url" || m_subType == "plugin") {
        m_fetcher = std::make_unique<DynamicEntryFetcher>(MAX_DOCUMENT_BYTES);
        CURL* c = m_fetcher->Handle();
        if (!c) {
            LogErr(VB_PLAYLIST, "Unable to create curl instance\n");
            return false;
        }
        // Keeps libcurl from using signals for its timeouts, which does not go together with
        // requests on a thread of their own.
        CURLcode rc = curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &DynamicEntryFetcher::Write);
        }
        if (rc != CURLE_OK) {
            LogErr(VB_PLAYLIST, "curl_easy_setopt() Error setting write callback function: %s\n",
                   curl_easy_strerror(rc));
            return false;
        }
        if ((rc = curl_easy_setopt(c, CURLOPT_WRITEDATA, m_fetcher.get())) != CURLE_OK) {
            LogErr(VB_PLAYLIST, "curl_easy_setopt() Error setting class pointer: %s\n", curl_easy_strerror(rc));
            return false;
        }
        // Plug-in pages keep their state in a session between the requests.
        if ((rc = curl_easy_setopt(c, CURLOPT_COOKIEFILE, "")) != CURLE_OK) {
            LogErr(VB_PLAYLIST, "curl_easy_setopt() Error initializing cookie jar: %s\n", curl_easy_strerror(rc));
            return false;
        }
        // The limit is per transfer: an unprepared plug-in start sends two requests, so its answer
        // may take almost 10 seconds.
        if ((rc = curl_easy_setopt(c, CURLOPT_TIMEOUT, 5L)) != CURLE_OK) {
            LogErr(VB_PLAYLIST, "curl_easy_setopt() Error setting timeout: %s\n", curl_easy_strerror(rc));
            return false;
        }
    } else if (!dataKey && m_subType != "command") {
        LogWarn(VB_PLAYLIST, "Unknown dynamic entry subType '%s': the entry will play nothing\n", m_subType.c_str());
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryDynamic::Prep() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::Prep()\n");
    // The plug-in's prepare request goes ahead of the next fetch, on the
    // fetcher's thread; a prepare that fails fails that fetch.
    if (m_subType == "plugin" && m_fetcher) {
        LogDebug(VB_PLAYLIST, "URL: %s\n", PluginURL("prepNextItem").c_str());
        // The return value is dropped, since Process awaits no answer to this request.
        m_fetcher->Queue({ { PluginURL("prepNextItem"), false } }, false);
    }
    return PlaylistEntryBase::Prep();
}

int PlaylistEntryDynamic::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    // A restart while an answer is still awaited drops that fetch, so that Process cannot take an
    // outdated answer for the new one.
    if (m_pendingFetch && m_fetcher) {
        m_fetcher->CancelAll();
    }
    m_pendingFetch.reset();

    if (m_subType == "plugin" || m_subType == "url") {
        // What an earlier fetch left is done with; the status shows none
        // of it while the next answer is awaited.
        ClearPlaylistEntries();
        if (m_subType == "plugin") {
            ReadFromPlugin();
        } else {
            ReadFromURL(m_data);
        }
        // Still empty when there was no fetcher to queue on.
        if (!m_pendingFetch) {
            FinishPlay();
            return 0;
        }
        // Playing while the answer is awaited, so that the playlist steps
        // this entry; the play is counted once something plays.
        m_isStarted = 1;
        m_isPlaying = 1;
        m_isFinished = 0;
        return 1;
    }

    // Only the sub-types without HTTP get this far; for a plug-in, ReadFromURL puts the prepare
    // request ahead of the fetch.
    if (!m_isPrepped && !Prep()) {
        FinishPlay();
        return 0;
    }
    // An unknown sub-type leaves this false, so PlayFetched finishes the entry.
    bool fetched = false;
    if (m_subType == "command") {
        fetched = ReadFromCommand();
    } else if (m_subType == "file") {
        fetched = ReadFromFile();
    }
    return PlayFetched(fetched) ? 1 : 0;
}

// The common end of a fetch, whether it was read at once or taken by Process: either the first
// entry plays and the base class marks the start, or this entry finishes with an empty list.
bool PlaylistEntryDynamic::PlayFetched(bool fetched) {
    PlaylistEntryBase* current = fetched ? GetCurrentEntry() : nullptr;
    if (!current) {
        // What an earlier fetch left is not played again.
        ClearPlaylistEntries();
        FinishPlay();
        return false;
    }
    // The preparation is spent with this fetch. The next start has to prepare again, which for a
    // plug-in means sending prepNextItem first.
    m_isPrepped = 0;
    // The lambda holds the plain pointer, so the call does not depend on the vector, which may be
    // emptied while it runs.
    CallFetched([current] { current->StartPlaying(); });
    Started();
    PlaylistEntryBase::StartPlaying();
    return true;
}

bool PlaylistEntryDynamic::ReadFromCommand() {
    LogDebug(VB_PLAYLIST, "ReadFromCommand: %s\n", m_data.c_str());
    return false;
}

bool PlaylistEntryDynamic::ReadFromFile() {
    LogDebug(VB_PLAYLIST, "ReadFromFile: %s\n", m_data.c_str());
    if (m_data.empty() || !FileExists(m_data)) {
        LogErr(VB_PLAYLIST, "Filename " + m_data + " does not exist\n");
        return false;
    }
    std::string text;
    // ReadFromString refuses an empty text, so an empty file finishes the entry.
    ReadFileContents(m_data, text, nullptr, kLargestJsonDocument);
    return ReadFromString(text);
}

void PlaylistEntryDynamic::ReadFromURL(const std::string& url) {
    LogDebug(VB_PLAYLIST, "ReadFromURL: %s\n", url.c_str());
    if (!m_fetcher) {
        LogErr(VB_PLAYLIST, "m_curl is null\n");
        return;
    }
    std::vector<DynamicEntryFetcher::Request> requests;
    // An unprepared plug-in gets prepNextItem and loadNextItem in one batch, in that order; one
    // that is already prepared gets only the second.
    if (!m_isPrepped && m_subType == "plugin") {
        LogDebug(VB_PLAYLIST, "URL: %s\n", PluginURL("prepNextItem").c_str());
        requests.push_back({ PluginURL("prepNextItem"), false });
    }
    requests.push_back({ url, true });
    // Process passes this number to Take, which ties the answer to this batch.
    m_pendingFetch = m_fetcher->Queue(std::move(requests), true);
}

// Without a plug-in host the request goes to the web server on this machine. The command is the
// only part that differs between preparing, loading and reporting a start.
std::string PlaylistEntryDynamic::PluginURL(const char* command) const {
    return "http://" + (m_pluginHost.empty() ? std::string("127.0.0.1") : m_pluginHost) +
           "/plugin.php?plugin=" + m_data + "&page=playlistCallback.php&nopage=1&command=" + command;
}

void PlaylistEntryDynamic::ReadFromPlugin() {
    LogDebug(VB_PLAYLIST, "ReadFromPlugin: %s\n", m_data.c_str());
    ReadFromURL(PluginURL("loadNextItem"));
}

// No answer is awaited, but Process holds back a normal finish until the fetcher is idle, so the
// notice has time to go out.
void PlaylistEntryDynamic::StartedPlugin() {
    if (m_fetcher) {
        m_fetcher->Queue({ { PluginURL("startedNextItem"), false } }, false);
    }
}

void PlaylistEntryDynamic::Started() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::Started()\n");
    if (m_subType == "plugin") {
        StartedPlugin();
    }
}

// Replaces the fetched entries with those of a JSON text. True means that at least one entry was
// made and that each one passed Init. One bad entry drops the whole list: of three entries with a
// bad second one, none plays.
bool PlaylistEntryDynamic::ReadFromString(const std::string& text) {
    LogDebug(VB_PLAYLIST, "ReadFromString(): String:\n%s\n", text.c_str());
    if (text.empty()) {
        LogDebug(VB_PLAYLIST, "Empty string in ReadFromString()\n");
        return false;
    }
    Json::Value root;
    if (!LoadJsonFromString(text, root)) {
        LogErr(VB_PLAYLIST, "Error parsing JSON: %s\n", text.c_str());
        return false;
    }
    // Comes after the parse, so a text that is no JSON leaves the old list to PlayFetched, which
    // clears it.
    ClearPlaylistEntries();

    const Json::Value* list = nullptr;
    // Sections are not merged. The first key present is the only one read, so a document with both
    // mainPlaylist and leadOut plays mainPlaylist alone.
    for (const char* key : { "mainPlaylist", "leadIn", "leadOut", "playlistEntries" }) {
        if ((list = EntryConfig::member(root, key))) {
            break;
        }
    }
    if (!list || !list->isArray()) {
        LogErr(VB_PLAYLIST, "Error, no valid playlistEntries in dynamic data!\n");
        return false;
    }

    for (const Json::Value& element : *list) {
        std::string type = EntryConfig::text(element, "type").value_or("");
        std::unique_ptr<PlaylistEntryBase> entry = CreatePlaylistEntry(type, m_playlist, true);
        if (!entry) {
            LogErr(VB_PLAYLIST, "Invalid Playlist Entry Type: %s\n", type.c_str());
            ClearPlaylistEntries();
            return false;
        }
        // Init takes a non-const reference, so it gets a copy of the element.
        Json::Value config = element;
        // Stays false when Init throws, so a throw and a refusal end the same way.
        bool ok = false;
        if (!CatchAndLog(
                VB_PLAYLIST, [&] { return "Invalid " + type + " playlist entry"; },
                [&] { ok = entry->Init(config); }) ||
            !ok) {
            LogErr(VB_PLAYLIST, "Error initializing %s Playlist Entry\n", type.c_str());
            ClearPlaylistEntries();
            return false;
        }
        m_playlistEntries.push_back(std::move(entry));
    }
    if (m_playlistEntries.empty()) {
        LogErr(VB_PLAYLIST, "Error, no valid playlistEntries in dynamic data!\n");
        return false;
    }
    // ClearPlaylistEntries left this at -1; GetCurrentEntry returns null until it is set here.
    m_currentEntry = 0;
    return true;
}

// Empties the list and raises the generation, which tells Process that a call it made has replaced
// the entries. Within CallFetched the entries are only moved aside; otherwise they are deleted
// here.
void PlaylistEntryDynamic::ClearPlaylistEntries() {
    m_currentEntry = -1;
    ++m_fetchGeneration;
    if (m_callDepth > 0) {
        for (auto& e : m_playlistEntries) {
            m_retiredEntries.push_back(std::move(e));
        }
    }
    m_playlistEntries.clear();
}

PlaylistEntryBase* PlaylistEntryDynamic::GetCurrentEntry() {
    if (m_currentEntry < 0 || m_currentEntry >= (int)m_playlistEntries.size()) {
        return nullptr;
    }
    return m_playlistEntries[m_currentEntry].get();
}

int PlaylistEntryDynamic::Process() {
    if (m_pendingFetch) {
        std::optional<DynamicEntryFetcher::Result> answer = m_fetcher->Take(*m_pendingFetch);
        if (!answer) {
            return 1; // still waiting
        }
        m_pendingFetch.reset();
        // The body is parsed only when the request went well. A failed request or a bad document
        // makes PlayFetched finish the entry.
        PlayFetched(answer->ok && ReadFromString(answer->body));
        return 1;
    }
    PlaylistEntryBase* current = GetCurrentEntry();
    if (!current) {
        return 0;
    }
    // Noted before the call below. If current->Process() starts this entry again, current may
    // already be deleted when CallFetched returns, so the generation has to be compared before
    // current is asked anything.
    const unsigned generation = m_fetchGeneration;
    if (current->IsPlaying() && !current->IsPaused()) {
        CallFetched([current] { current->Process(); });
    }
    // Fetched again meanwhile: the new entries are already under way.
    if (generation != m_fetchGeneration || !current->IsFinished()) {
        return 1;
    }

    // The plug-in hears of the last start before the entry goes (it is
    // deleted with its playlist); the player stays free meanwhile.
    const bool notified = !m_fetcher || m_fetcher->Idle();
    int status = m_playlist ? m_playlist->getPlaylistStatus() : PLAYER_IDLE;
    // On a graceful stop the current fetched entry plays out, but neither the next one nor a new
    // fetch begins.
    if (status == PLAYER_STOPPING_GRACEFULLY || status == PLAYER_STOPPING_AFTER_LOOP) {
        if (notified) {
            FinishPlay();
        }
        return 1;
    }
    // With three entries and index 1, 1 + 1 < 3 moves on to index 2; after that 2 + 1 < 3 fails
    // and the list is used up. The index changes before the call, so GetCurrentEntry already gives
    // the new entry during its start.
    if (m_currentEntry + 1 < (int)m_playlistEntries.size()) {
        PlaylistEntryBase* next = m_playlistEntries[++m_currentEntry].get();
        CallFetched([next] { next->StartPlaying(); });
        return 1;
    }
    // Without drainQueue and with the fetcher still busy, nothing happens in this step; the next
    // ones come back here until it is idle.
    if (m_drainQueue) {
        StartPlaying(); // fetches again; finishes this entry when nothing comes
    } else if (notified) {
        FinishPlay();
    }
    return 1;
}

int PlaylistEntryDynamic::Stop() {
    LogDebug(VB_PLAYLIST, "PlaylistEntryDynamic::Stop()\n");
    // A request under way (a source that never answers among them) ends now.
    if (m_fetcher) {
        m_fetcher->CancelAll();
    }
    // StartPlaying cleared the list before it queued this fetch, so there is no fetched entry to
    // stop.
    if (m_pendingFetch) {
        m_pendingFetch.reset();
        return PlaylistEntryBase::Stop();
    }
    if (PlaylistEntryBase* current = GetCurrentEntry(); current && current->IsPlaying()) {
        // Only the fetched entry stops here; finishing this one is left to Process.
        CallFetched([current] { current->Stop(); });
        return 1;
    }
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryDynamic::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(VB_PLAYLIST, "SubType    : %s\n", m_subType.c_str());
    LogDebug(VB_PLAYLIST, "Data       : %s\n", m_data.c_str());
    LogDebug(VB_PLAYLIST, "Drain Queue: %d\n", m_drainQueue);
    LogDebug(VB_PLAYLIST, "Plugin Host: %s\n", m_pluginHost.c_str());
}

Json::Value PlaylistEntryDynamic::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["subType"] = m_subType;
    // The source value is given twice, as "data" and under the key Init reads for the sub-type.
    result["data"] = m_data;
    if (m_subType == "file") {
        result["dataFile"] = m_data;
    } else if (m_subType == "plugin") {
        result["pluginName"] = m_data;
        result["pluginHost"] = m_pluginHost;
    } else if (m_subType == "url") {
        result["url"] = m_data;
    }
    result["drainQueue"] = m_drainQueue;
    if (PlaylistEntryBase* current = GetCurrentEntry(); current && current->IsPlaying()) {
        result["dynamic"] = current->GetConfig();
    }
    return result;
}
