// Running a playlist: starting, the step of the main loop, sections, repeat,
// stopping, pausing, jumps, inserted playlists and the playlist topics.
#include "Playlist.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Commands.h"
#include "Events.h"
#include "LenientInt.h"
#include "MediaOutputBase.h"
#include "PlaybackListener.h"
#include "Player.h"
#include "PlaylistEntryBase.h"
#include "PresetEvents.h"
#include "Sequence.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "mediaoutput.h"
#include "settings.h"

namespace {

// Finished child playlists and entries removed while they may still be on
// the stack (a command entry that stops its own playlist, a playlist that
// handed over to an inserted one). They are deleted at the start of the
// next outermost step. Reached only under the player's lock.
std::vector<Playlist*> PL_CLEANUPS;
std::vector<std::unique_ptr<PlaylistEntryBase>> retiredEntries;
// Number of Process() calls now on the stack. While it is above zero, an outer call may still hold
// a pointer to a finished playlist or a retired entry, so nothing is deleted.
int processDepth = 0;
// Branch jumps and hand-overs to inserted playlists since an entry last
// started playing or the main section last began another loop. Branches
// that lead onto one another would otherwise jump for ever without playing
// anything; through playlists that insert one another, all within one step,
// until the stack ran out.
int jumpsWithoutPlaying = 0;
// Jumps 1 to 100 pass; the 101st in a row trips the limit.
constexpr int MAX_JUMPS_WITHOUT_PLAYING = 100;

const std::string EQUALS_LINE(76, '=');

// Keeps the depth count balanced on every way out of Process(), early returns included.
struct DepthGuard {
    DepthGuard() { ++processDepth; }
    ~DepthGuard() { --processDepth; }
};

} // namespace

// Takes a playlist that has finished but may still have methods on the stack. Null is ignored, and
// queueing the same playlist twice does no harm because the duplicates are dropped before
// deletion.
void Playlist::QueueForCleanup(Playlist* finished) {
    if (finished) {
        PL_CLEANUPS.push_back(finished);
    }
}

// Deletes what was queued, but only when no Process() call is on the stack. Process() therefore
// calls it before raising the depth; afterwards the test would fail every time.
void Playlist::DeleteFinishedPlaylists() {
    if (processDepth > 0) {
        return;
    }
    // A child that never got to play can be queued by its own SetIdle() and again by
    // SwitchToInsertedPlaylist(). Sorting brings equal pointers together so that unique() can drop
    // them; otherwise the second delete would hit freed memory.
    std::sort(PL_CLEANUPS.begin(), PL_CLEANUPS.end());
    PL_CLEANUPS.erase(std::unique(PL_CLEANUPS.begin(), PL_CLEANUPS.end()), PL_CLEANUPS.end());
    // The list is emptied into a local one first, so a destructor that queues another playlist
    // does not change the list being walked.
    std::vector<Playlist*> doomed;
    doomed.swap(PL_CLEANUPS);
    for (Playlist* p : doomed) {
        if (p == playlist) {
            continue; // never delete the playlist being driven
        }
        delete p;
    }
    // Destroying an entry may retire further entries, so this repeats until none are left. Each
    // batch is destroyed when doomedEntries goes out of scope.
    while (!retiredEntries.empty()) {
        std::vector<std::unique_ptr<PlaylistEntryBase>> doomedEntries;
        doomedEntries.swap(retiredEntries);
    }
}

// Empties all three sections. With retire set, the entries live on in retiredEntries until the
// next clean-up, as is needed when one of them may be running the current call; without it they
// are destroyed here.
void Playlist::ClearSections(bool retire) {
    for (Section* s : { &m_leadIn, &m_mainPlaylist, &m_leadOut }) {
        while (!s->empty()) {
            if (retire) {
                // The move leaves a null pointer behind, so the pop_back below destroys nothing.
                retiredEntries.push_back(std::move(s->back()));
            }
            s->pop_back();
        }
    }
}

// Every start of an entry goes through here, so that m_entryCallDepth is above zero while the
// entry's own code runs. Play() reads that count to tell a request made from inside an entry from
// one made outside.
int Playlist::StartEntry(PlaylistEntryBase* entry) {
    // Anything but a branch counts as progress and clears the jump count. A branch must not, or a
    // ring of branches would never reach the limit.
    if (entry->GetType() != "branch") {
        jumpsWithoutPlaying = 0;
    }
    ++m_entryCallDepth;
    int result = entry->StartPlaying();
    --m_entryCallDepth;
    return result;
}

// Counts the call in the same way as StartEntry(), so a play request made during the entry's
// Process() is deferred too.
int Playlist::ProcessEntry(PlaylistEntryBase* entry) {
    ++m_entryCallDepth;
    int result = entry->Process();
    --m_entryCallDepth;
    return result;
}

bool Playlist::IsPlaying() const noexcept {
    return PlayerStatusIsPlaying(m_status);
}

// False for no section, a negative position or one past the end. The size is cast to int so that
// the comparison stays signed.
bool Playlist::SectionValid() const {
    return m_currentSection && m_sectionPosition >= 0 && m_sectionPosition < (int)m_currentSection->size();
}

// The pointer is borrowed: the section keeps ownership, and the entry must not be used after a
// clean-up unless it was retired rather than destroyed.
PlaylistEntryBase* Playlist::CurrentEntry() {
    return SectionValid() ? (*m_currentSection)[m_sectionPosition].get() : nullptr;
}

void Playlist::PublishSectionStatus() {
    Events::Publish("playlist/section/status", m_currentSectionName);
    Events::Publish("playlist/sectionPosition/status", m_sectionPosition);
}

void Playlist::TriggerPlaylistPreset(const std::string& preset) {
    std::map<std::string, std::string> keywords;
    keywords["PLAYLIST_NAME"] = m_name;
    CommandManager::INSTANCE.TriggerPreset(preset, keywords);
}

void Playlist::MakePluginCallback(const std::string& action) {
    ThePlaybackListener().playlistCallback(GetInfo(), action, m_currentSectionName, m_sectionPosition);
}

// Returns 1 when the playlist was started or the request was put off, and 0 when it was refused,
// with the reason in m_startRefusal. There are three ways through: a jump within the playlist
// already loaded, a deferral when called from one of its entries, and otherwise a full Replace().
int Playlist::Play(const std::string& name, int position, int repeat, int scheduleEntry, int endPosition) {
    // A copy: the name may be a member this call changes.
    const std::string n = name;
    // The mutex has to be recursive: an entry started under this lock may call Play() again on the
    // same thread.
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (n.empty()) {
        m_startRefusal = { 400, "No playlist name was given" };
        return 0;
    }
    LogDebug(VB_PLAYLIST, "Playlist::Play('" + LogExcerpt(n) + "', " + std::to_string(position) + ", " +
                              std::to_string(repeat) + ", " + std::to_string(scheduleEntry) + ")\n");
    m_startRefusal = {};

    const bool running = PlayerStatusIsRunning(getPlaylistStatus());
    if (running) {
        // Same file, same repeat and an explicit position: the loaded entries are kept and only
        // the position changes. A negative position or another repeat value goes on to the checks
        // below.
        if (getZUVMediaDir() + "/playlists/" + n + ".json" == m_filename && repeat == m_repeat && position >= 0 &&
            m_currentSection) {
            if (PlaylistEntryBase* e = CurrentEntry(); e && e->IsPlaying()) {
                e->Stop();
            }
            m_sectionPosition = 0;
            SetPosition(position);
            setStatus(PLAYER_PLAYING);
            Start();
            return 1;
        }
        // Asked from inside one of this playlist's own entries (a command
        // or script entry starting another playlist): replacing the
        // playlist now would delete the entry under its own call.
        if (m_entryCallDepth > 0) {
            // Kept until PlayDeferred() runs, once the entry has finished. There is room for one
            // request, so a later one overwrites an earlier one. The 1 returned means accepted;
            // the name has not been loaded or checked yet.
            m_deferredPlaylist = n;
            m_deferredPosition = position;
            m_deferredRepeat = repeat;
            m_deferredScheduleEntry = scheduleEntry;
            m_deferredEndPosition = endPosition;
            return 1;
        }
    }
    return Replace(n, position, repeat, scheduleEntry, endPosition, running && m_currentSection, true);
}

// Hands the entries of a state that is no longer wanted to retiredEntries instead of destroying
// them, since one of them may be further up the call stack.
void Playlist::Retire(LoadedState& state) {
    for (Section* s : { &state.leadIn, &state.mainPlaylist, &state.leadOut }) {
        while (!s->empty()) {
            retiredEntries.push_back(std::move(s->back()));
            s->pop_back();
        }
    }
}

// Loads the new playlist first and stops the old one only when the new one has something to play.
// The members are swapped with a local state several times: out for the load, back for the stop,
// and in again for the start. On failure it returns 0 with the old playlist still in place.
int Playlist::Replace(const std::string& n, int position, int repeat, int scheduleEntry, int endPosition, bool stop,
                      bool wait) {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    // A child that has given control back is finished: the request is for
    // the playlist that now runs (its parent), not for this one, which is
    // queued for deletion.
    if (m_handedBack && m_parent) {
        return m_parent->Play(n, position, repeat, scheduleEntry, endPosition);
    }

    // A sequence or media file played by its name becomes a playlist of one
    // entry whatever the file: one that is not there would play nothing.
    // (A name that would leave its directory is the load's to refuse.)
    const std::string extension = toLowerCopy(GetFileExtension(n));
    const bool media = IsExtensionAudio(extension) || IsExtensionVideo(extension);
    if (endsWith(n, ".vseq") ? IsPlainFileName(n) : media && !HasParentDirectoryPart(n)) {
        if (const std::string problem = PlayableNameProblem(n); !problem.empty()) {
            m_startRefusal = { 404, problem + "; nothing was changed" };
            LogWarn(VB_PLAYLIST, "%s\n", m_startRefusal.reason.c_str());
            return 0;
        }
    }

    // The new playlist is loaded while the one playing is set aside: a name
    // mistyped or a file that is no valid JSON must not take the show down.
    LoadedState other;
    // The playing entries now sit in other, and the load below fills the blank state that was
    // swapped in.
    SwapLoaded(other);
    m_startRefusal = {};
    LoadNamed(n, false);
    if (NothingLoaded()) {
        // The warning reads m_name and m_filename, so it is issued while they are still as the
        // load left them, before the old state is swapped back.
        WarnNothingToPlay();
        const PlaylistStartRefusal why =
            m_startRefusal.status != 0
                ? m_startRefusal
                : PlaylistStartRefusal{ 400, "Playlist " + LogExcerpt(n) + " has nothing to play" };
        SwapLoaded(other);
        m_startRefusal = { why.status, why.reason + "; nothing was changed" };
        LogWarn(VB_PLAYLIST, "%s\n", m_startRefusal.reason.c_str());
        return 0;
    }
    // The old playlist goes back into the members because StopNow() works on them: it must stop
    // the old entry and announce the old name. The new one waits in other meanwhile.
    SwapLoaded(other);
    if (stop) {
        StopNow(1);
        if (wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // The stop may have ended this playlist as a child and given control back to its parent. What
    // was loaded here is then dropped, and the parent loads the name afresh.
    if (m_handedBack && m_parent) {
        Retire(other);
        return m_parent->Play(n, position, repeat, scheduleEntry, endPosition);
    }
    // What played was cleaned up by its stop; what is left of an idle or
    // paused playlist goes the way its entries would have gone.
    SwapLoaded(other);
    Retire(other);
    Events::Publish("playlist/name/status", n);

    m_scheduleEntry = scheduleEntry;
    m_forceStop = 0;

    // Only a start from the top is shuffled. An explicit position above 0 keeps the file's order,
    // so that it points at the entry the caller meant.
    if (position == -1 || position == 0) {
        if (m_random > 0) {
            RandomizeMainPlaylist();
        }
    } else if (position == -2) {
        // -2 asks for a random entry of the main section. With 2 lead-in and 5 main entries the
        // result is 2 + (0 to 4), so 2 to 6. With two main entries or fewer the position stays -2
        // and SetPosition() below is skipped.
        if (m_mainPlaylist.size() > 2) {
            position = (int)m_leadIn.size() + (int)((unsigned)rand() % m_mainPlaylist.size());
        }
    }
    if (position >= 0) {
        SetPosition(position);
    }
    // A negative repeat leaves the value that came with the loaded playlist.
    if (repeat >= 0) {
        SetRepeat(repeat);
    }

    m_endPosition = endPosition;
    setStatus(PLAYER_PLAYING);
    int result = Start();
    // The started preset fires only after Start() has succeeded, so a refused playlist does not
    // announce itself.
    if (result == 1) {
        TriggerPlaylistPreset(PresetEvent::PLAYLIST_STARTED);
    } else if (m_startRefusal.status == 0) {
        m_startRefusal = { 400, "Playlist " + LogExcerpt(n) + " has nothing to play" };
    }
    return result;
}

// Must be called while m_name and m_filename still describe the playlist that failed. A refusal
// recorded by the load selects the "could not be loaded" text, and no refusal selects "is empty".
void Playlist::WarnNothingToPlay() {
    // A playlist file without a "name" is named by its file; one whose
    // file could not be read (the load said why) is not empty but not
    // there.
    const bool unread = m_startRefusal.status != 0;
    const std::string label = unread ? NameForWarnings() : m_name.empty() ? m_filename : m_name;
    const std::string what = unread ? " could not be loaded. Nothing to play." : " is empty. Nothing to play.";
    WarningHolder::AddWarningTimeout(label.empty() ? "Playlist" + what : "Playlist " + LogExcerpt(label) + what, 30);
}

// Starts the loaded entries at m_startPosition, a zero-based index that runs through lead-in, main
// section and lead-out in turn. It also resets the loop count and any forced stop. Returns 0 and
// goes idle when nothing is loaded.
int Playlist::Start() {
    LogDebug(VB_PLAYLIST, "Playlist::Start()\n");
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);

    if (NothingLoaded()) {
        WarnNothingToPlay();
        SetIdle(true);
        return 0;
    }

    // Kept because m_currentState is overwritten below: the plugin callback reports "playing" for
    // a jump within a running playlist and "start" for a new one.
    std::string oldState = m_currentState;
    setStatus(PLAYER_PLAYING);
    setPaused(false);
    m_currentState = "playing";
    m_startTime = GetTime();
    m_loop = 0;
    m_forceStop = 0;
    if (!m_parent) {
        // A playlist started anew (an inserted one is started by the
        // branch that jumps to it).
        jumpsWithoutPlaying = 0;
    }
    LogDebug(VB_PLAYLIST, EQUALS_LINE + "\n");

    int leadIn = (int)m_leadIn.size();
    int main = (int)m_mainPlaylist.size();
    int total = leadIn + main + (int)m_leadOut.size();
    // A position beyond the last entry falls back to the beginning. With 2 + 5 + 1 entries the
    // total is 8, so 7 is the last one accepted and 8 becomes 0.
    if (m_startPosition > 0 && m_startPosition >= total) {
        m_startPosition = 0;
    }

    // Turns the overall index into a section and a position inside it. With 2 lead-in, 5 main and
    // 1 lead-out entries, 1 is LeadIn 1, 4 is MainPlaylist 2 and 7 is LeadOut 0.
    if (m_startPosition > 0) {
        if (m_startPosition < leadIn) {
            m_currentSectionName = "LeadIn";
            m_currentSection = &m_leadIn;
            m_sectionPosition = m_startPosition;
        } else if (m_startPosition < leadIn + main) {
            m_currentSectionName = "MainPlaylist";
            m_currentSection = &m_mainPlaylist;
            m_sectionPosition = m_startPosition - leadIn;
        } else {
            m_currentSectionName = "LeadOut";
            m_currentSection = &m_leadOut;
            m_sectionPosition = m_startPosition - leadIn - main;
        }
    } else {
        // Takes the first section that has entries. The lead-out is chosen without a test because
        // a playlist with nothing loaded has already returned above.
        m_sectionPosition = 0;
        if (leadIn) {
            m_currentSectionName = "LeadIn";
            m_currentSection = &m_leadIn;
        } else if (main) {
            m_currentSectionName = "MainPlaylist";
            m_currentSection = &m_mainPlaylist;
        } else {
            m_currentSectionName = "LeadOut";
            m_currentSection = &m_leadOut;
        }
    }

    MakePluginCallback(oldState == "playing" ? "playing" : "start");
    Events::Publish("status", m_currentState);
    PublishSectionStatus();

    // Comes last because the entry may call back into this playlist, and must then find the
    // section, position and state already set.
    StartEntry((*m_currentSection)[m_sectionPosition].get());
    LogDebug(VB_PLAYLIST, "Exiting Playlist::Start()\n");
    return 1;
}

// Counts one jump. When it returns true, the whole chain of playlists has been stopped, so the
// caller must return at once and not go on to a next entry.
bool Playlist::TooManyJumpsWithoutPlaying() {
    if (++jumpsWithoutPlaying <= MAX_JUMPS_WITHOUT_PLAYING) {
        return false;
    }
    jumpsWithoutPlaying = 0;
    const std::string warning = "Playlist " + (m_name.empty() ? m_filename : m_name) + " jumped " +
                                std::to_string(MAX_JUMPS_WITHOUT_PLAYING) +
                                " times from branch to branch without playing an entry; it is stopped";
    LogWarn(VB_PLAYLIST, warning + "\n");
    WarningHolder::AddWarningTimeout(warning, 60);
    // This playlist and every one it was inserted into: a parent given
    // control back would only jump again.
    for (Playlist* p = this; p;) {
        // StopNow() climbs to the parents itself, but returns early for a playlist that is already
        // idle. Walking the chain here as well reaches the parents in that case, and those already
        // stopped just return.
        Playlist* parent = p->m_parent;
        p->StopNow(0);
        p = parent;
    }
    return true;
}

// Runs the child's first step within the current one, so no time is lost between the playlists.
// The jump is counted on the child so that, past the limit, the walk upwards stops the child and
// then its parents.
int Playlist::HandOverTo(Playlist* child) {
    if (child->TooManyJumpsWithoutPlaying()) {
        return 1;
    }
    return child->Process();
}

// One turn of the main loop. Calls nest when a playlist hands over to an inserted one, and only
// the outermost call cleans up.
int Playlist::Process() {
    DeleteFinishedPlaylists();
    DepthGuard depth;
    return ProcessStep();
}

// Lets the current entry work and returns while it is unfinished. Once it has finished, the checks
// run in order of precedence: deferred play request, graceful stop, end position, inserted
// playlist, and last the entry's own branch or successor. Returns 0 only when the position is
// invalid.
int Playlist::ProcessStep() {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);

    if (!SectionValid()) {
        LogErr(VB_PLAYLIST, "Section position %d is outside of section %s\n", m_sectionPosition,
               LogExcerpt(m_currentSectionName).c_str());
        StopNow(0);
        return 0;
    }

    PlaylistEntryBase* entry = CurrentEntry();
    if (!entry->IsPaused() && entry->IsPlaying()) {
        ProcessEntry(entry);
    }

    if (entry->IsPaused()) {
        // This is how an immediate insert takes effect: InsertPlaylistImmediate() paused the
        // entry, and this step switches. It passes false because this playlist has to stay as the
        // parent to be resumed later.
        if (Playlist* child = SwitchToInsertedPlaylist(false)) {
            return HandOverTo(child);
        }
    }

    if (!entry->IsFinished()) {
        return 1;
    }

    LogDebug(VB_PLAYLIST, "Playlist entry finished\n");
    if (WillLog(LOG_DEBUG, VB_PLAYLIST)) {
        entry->Dump();
    }
    LogDebug(VB_PLAYLIST, EQUALS_LINE + "\n");

    // A play request deferred by the entry that just finished replaces the
    // playlist now, before the next entry would start (and run) needlessly.
    if (!m_deferredPlaylist.empty()) {
        return PlayDeferred();
    }

    if (m_status == PLAYER_STOPPING_GRACEFULLY &&
        (m_currentSectionName == "LeadIn" || m_currentSectionName == "MainPlaylist")) {
        // A reload may change the lead-out, so it comes before the test for an empty one. A stop
        // requested during the lead-out does not come here; that section simply plays to its end.
        ReloadIfNeeded();
        if (!m_leadOut.empty()) {
            LogDebug(VB_PLAYLIST, "Stopping Gracefully\n");
            SwitchToLeadOut();
        } else {
            SetIdle(true);
        }
        return 1;
    }

    // -1 means no end position. GetPosition() is one above the zero-based index, as RestartItem()
    // shows, so the end position is the index of the last entry played: with 4, the entry at index
    // 4 gives 4 < 5 and the playlist ends after it.
    if (m_endPosition != -1 && m_endPosition < GetPosition()) {
        if (Playlist* child = SwitchToInsertedPlaylist(true)) {
            return HandOverTo(child);
        }
        LogDebug(VB_PLAYLIST, "Stopping after end position\n");
        SetIdle(true);
        return 1;
    }

    if (Playlist* child = SwitchToInsertedPlaylist(WillStopAfterCurrent())) {
        return HandOverTo(child);
    }

    // Copied out now, because the calls that follow may stop the playlist and retire the entry.
    const int branch = entry->GetNextBranchType();
    const std::string branchSection = entry->GetNextSection();
    const int branchItem = entry->GetNextItem();
    if (branch == 1 && !branchSection.empty()) {
        LogDebug(VB_PLAYLIST, "Attempting Switch to %s section.\n", LogExcerpt(branchSection).c_str());
    } else if (branch == 2) {
        // Added in 64 bits, so a large offset cannot overflow int.
        const long long n = (long long)m_sectionPosition + branchItem;
        LogDebug(VB_PLAYLIST, "Attempting Offset Branch to section position %lld\n", n);
        if (n < 0) {
            LogDebug(VB_PLAYLIST, "New position negative, branching to first position in section\n");
        } else if (n > (long long)m_currentSection->size()) {
            LogDebug(VB_PLAYLIST, "Offset outside current section, ending section\n");
        }
    }
    if ((branch == 1 || branch == 2) && TooManyJumpsWithoutPlaying()) {
        return 1;
    }
    const BranchLanding landing = ResolveBranch(m_currentSection, m_sectionPosition, branch, branchSection, branchItem);
    if (landing.section != m_currentSection || (branch == 1 && !branchSection.empty())) {
        m_currentSectionName = SectionName(landing.section);
        m_currentSection = landing.section;
    }
    const int size = (int)m_currentSection->size();
    const int next = landing.index;
    // The finished entry is not touched again: a clean-up below may retire it.
    entry = nullptr;

    // An index equal to the size means the section is over. A branch to a named but empty section
    // gives index 0 with size 0, so it also falls through to the end-of-section handling of that
    // section.
    if (next < size) {
        m_sectionPosition = next;
        StartEntry((*m_currentSection)[m_sectionPosition].get());
    } else if (m_currentSectionName == "LeadIn") {
        LogDebug(VB_PLAYLIST, "At end of leadIn.\n");
        ReloadIfNeeded();
        if (!m_mainPlaylist.empty()) {
            SwitchToMainPlaylist();
        } else if (!m_leadOut.empty()) {
            SwitchToLeadOut();
        } else {
            LogDebug(VB_PLAYLIST, "No more playlist entries, switching to idle.\n");
            SetIdle(true);
        }
    } else if (m_currentSectionName == "MainPlaylist") {
        m_loop++;
        LogDebug(VB_PLAYLIST, "mainPlaylist loop now: %d\n", m_loop);
        // With m_repeat set and a loop count of 3, m_loop is 1 and then 2 after the first passes
        // and the section repeats; at 3 the test 3 <= 3 ends it, after three passes. A loop count
        // of 0 repeats without limit.
        if (m_repeat == 0 || (m_loopCount != 0 && m_loopCount <= m_loop)) {
            if (!m_leadOut.empty()) {
                ReloadIfNeeded();
                SwitchToLeadOut();
            } else {
                LogDebug(VB_PLAYLIST, "No more playlist entries, switching to idle.\n");
                SetIdle(true);
            }
        } else {
            // Another loop of the main section is progress, even when its
            // entries play nothing (a branch waiting for its time window).
            jumpsWithoutPlaying = 0;
            ReloadIfNeeded();
            // Reached only when another pass would follow. A playlist on its last pass has already
            // ended above, so a stop after the loop needs no extra handling there.
            if (m_status == PLAYER_STOPPING_AFTER_LOOP) {
                if (!m_leadOut.empty()) {
                    LogDebug(VB_PLAYLIST, "Stopping Gracefully after loop\n");
                    SwitchToLeadOut();
                } else {
                    LogDebug(VB_PLAYLIST, "Stopping Gracefully after loop. Empty leadOut, setting to Idle state\n");
                    SetIdle(true);
                }
                return 1;
            }
            if (m_loopCount != 0) {
                LogDebug(VB_PLAYLIST, "mainPlaylist repeating for another loop, %d <= %d\n", m_loop, m_loopCount);
            } else {
                LogDebug(VB_PLAYLIST, "mainPlaylist repeating for another loop, loopCount == 0\n");
            }
            // Mode 2 shuffles again before every loop, while other modes above 0 are shuffled only
            // when the playlist is started.
            if (m_random == 2) {
                RandomizeMainPlaylist();
            }
            m_currentSectionName = "MainPlaylist";
            m_currentSection = &m_mainPlaylist;
            m_sectionPosition = 0;
            if (!m_mainPlaylist.empty()) {
                StartEntry(m_mainPlaylist[0].get());
            } else {
                // A reload emptied the main section.
                SetIdle(true);
            }
        }
    } else {
        LogDebug(VB_PLAYLIST, "No more playlist entries, switching to idle.\n");
        SetIdle(true);
    }

    // The entry just started may itself have asked for another playlist, so deferred requests are
    // looked at once more before the step ends.
    return PlayDeferred();
}

// Carries out deferred requests, then reports the section and position, also when there was no
// request. It loops because the first entry of the new playlist may defer yet another one.
int Playlist::PlayDeferred() {
    while (!m_deferredPlaylist.empty()) {
        std::string name;
        // The swap clears the request before Replace() runs. Otherwise the loop would not end, and
        // a request made during Replace() could not be told from the old one.
        name.swap(m_deferredPlaylist);
        Replace(name, m_deferredPosition, m_deferredRepeat, m_deferredScheduleEntry, m_deferredEndPosition, true,
                false);
    }
    MakePluginCallback("playing");
    PublishSectionStatus();
    return 1;
}

// Works out where a branch leads without changing any member. The index returned may equal the
// section's size, which the caller treats as the end of that section. A type other than 1 or 2
// gives the next entry.
Playlist::BranchLanding Playlist::ResolveBranch(Section* current, int position, int type, const std::string& section,
                                                int item) {
    const int size = (int)current->size();
    BranchLanding to{ current, position + 1 };
    if (type == 1) {
        if (!section.empty()) {
            // Any name other than "leadIn" or "leadOut" lands in the main section.
            to.section = section == "leadIn" ? &m_leadIn : section == "leadOut" ? &m_leadOut : &m_mainPlaylist;
            const int n = (int)to.section->size();
            // With a section named, an item out of range means its first entry. Without one,
            // below, -1 is the next entry and other items out of range end the section.
            to.index = (item >= 0 && item < n) ? item : 0;
        } else if (item == -1) {
            to.index = position + 1;
        } else {
            to.index = (item >= 0 && item < size) ? item : size;
        }
    } else if (type == 2) {
        // From position 3 in a section of 5, an offset of -5 gives -2 and lands on 0, an offset of
        // 1 gives 4, and an offset of 9 gives 12, which is cut to 5 and ends the section.
        const long long n = (long long)position + item;
        to.index = n < 0 ? 0 : n <= size ? (int)n : size;
    }
    return to;
}

// Compares addresses, so the argument must point to one of this playlist's own sections; anything
// else is reported as the main one.
const char* Playlist::SectionName(const Section* section) const {
    return section == &m_leadIn ? "LeadIn" : section == &m_leadOut ? "LeadOut" : "MainPlaylist";
}

// Callers check first that the section has entries. An empty one would become current with nothing
// started, and the next step would find the position invalid and stop the playlist.
void Playlist::SwitchToSection(const char* name, Section& section) {
    LogDebug(VB_PLAYLIST, "Switching to %s\n", name);
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    m_currentSectionName = name;
    m_sectionPosition = 0;
    m_currentSection = &section;
    if (!section.empty()) {
        StartEntry(section[0].get());
    }
}

void Playlist::SwitchToMainPlaylist() {
    SwitchToSection("MainPlaylist", m_mainPlaylist);
}

void Playlist::SwitchToLeadOut() {
    SwitchToSection("LeadOut", m_leadOut);
}

// Tells whether nothing follows the current entry in normal order. It ignores branches, and with
// m_repeat set it says false even on the last counted loop; an inserted playlist then nests under
// this one instead of replacing it.
bool Playlist::WillStopAfterCurrent() {
    if (m_currentSection && m_sectionPosition + 1 < (int)m_currentSection->size()) {
        return false;
    }
    if (m_currentSectionName == "LeadIn") {
        return m_mainPlaylist.empty() && m_leadOut.empty();
    }
    if (m_currentSectionName == "MainPlaylist") {
        if (m_repeat) {
            return false;
        }
        return m_leadOut.empty();
    }
    return true;
}

// Remembers the playlist until the current entry has finished and ProcessStep() picks it up. Only
// one can wait, so a second insert overwrites the first. An idle playlist has no entry to wait for
// and plays it straight away.
void Playlist::InsertPlaylistAsNext(const std::string& name, const int startPosition, const int endPosition) {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (m_status == PLAYER_IDLE) {
        Play(name, startPosition, 0, m_scheduleEntry, endPosition);
        return;
    }
    m_insertedPlaylist = name;
    m_insertedPlaylistStartPos = startPosition;
    m_insertedPlaylistEndPos = endPosition;
}

// Like InsertPlaylistAsNext(), but pauses the current entry so that the next step switches at
// once. If the entry does not go into pause, the insert waits for it to finish.
void Playlist::InsertPlaylistImmediate(const std::string& name, const int startPosition, const int endPosition) {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (m_status == PLAYER_IDLE) {
        Play(name, startPosition, 0, m_scheduleEntry, endPosition);
        return;
    }
    m_insertedPlaylist = name;
    m_insertedPlaylistStartPos = startPosition;
    m_insertedPlaylistEndPos = endPosition;
    Pause();
}

// Returns the child that is now driven, or null when nothing was waiting or the child did not
// start. The caller must hand over to a returned child and leave this playlist alone.
Playlist* Playlist::SwitchToInsertedPlaylist(bool stopping) {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (m_insertedPlaylist.empty()) {
        return nullptr;
    }
    // When this playlist ends with the current entry the child replaces it
    // rather than nesting a level deeper. This playlist is only given up
    // once the child really plays; until then it stays the one driven.
    bool replace = stopping && m_parent;
    // If A inserted B and B ends by inserting C, then C gets A as its parent and B drops out. A
    // chain of such hand-overs therefore does not grow deeper.
    auto* child = new Playlist(replace ? m_parent : this);
    std::string name;
    // Clears the request before the child starts, so a name that cannot be played is tried once
    // and not on every step.
    name.swap(m_insertedPlaylist);
    child->Play(name, m_insertedPlaylistStartPos, 0, m_scheduleEntry, m_insertedPlaylistEndPos);
    if (child->IsPlaying()) {
        if (replace) {
            QueueForCleanup(this);
            // Without a parent, this playlist can no longer give control back to it; that is now
            // the child's task.
            m_parent = nullptr;
        }
        LogDebug(VB_PLAYLIST, "Switching to inserted playlist '%s'\n", LogExcerpt(name).c_str());
        // While the child was starting it was not yet the driven playlist, so setStatus() reported
        // nothing for it. Its status is therefore passed on here.
        playlist = child;
        Player::INSTANCE.StatusChanged(child->getPlaylistStatus());
        return child;
    }
    QueueForCleanup(child);
    if (playlist == child) {
        playlist = this;
        Player::INSTANCE.StatusChanged(getPlaylistStatus());
    }
    // Paused for it by an immediate insert: this playlist goes on.
    if (m_paused) {
        Resume();
    }
    return nullptr;
}

// Ends this playlist and those it was inserted into, without playing a lead-out. Does nothing when
// idle, so repeated calls are harmless.
int Playlist::StopNow(int forceStop) {
    LogDebug(VB_PLAYLIST, "Playlist::StopNow(%d)\n", forceStop);
    if (m_status == PLAYER_IDLE) {
        return 1;
    }
    TriggerPlaylistPreset(PresetEvent::PLAYLIST_STOPPING_NOW);
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    setStatus(PLAYER_STOPPING_NOW);
    // The entry is stopped before SetIdle(), whose Cleanup() comes too early for an entry that is
    // still playing.
    if (PlaylistEntryBase* e = CurrentEntry(); e && e->IsPlaying()) {
        e->Stop();
    }
    m_forceStop = forceStop;
    // Read before SetIdle(), which gives control back to the parent and may resume it; the parent
    // is then stopped below.
    Playlist* parent = m_parent;
    SetIdle(true);
    // Stopping now stops the playlists this one was inserted into as well,
    // as a graceful stop does; otherwise a hard stop (a schedule's end among
    // them) during an inserted playlist would only resume the show.
    if (parent) {
        parent->StopNow(forceStop);
    }
    return 1;
}

// Only records the wish to stop: ProcessStep() acts on the status when the current entry finishes,
// or at the end of the loop when afterCurrentLoop is set.
int Playlist::StopGracefully(int forceStop, int afterCurrentLoop) {
    LogDebug(VB_PLAYLIST, "Playlist::StopGracefully(%d, %d)\n", forceStop, afterCurrentLoop);
    // Nothing plays: there is nothing to wind down, and no stop to announce.
    if (m_status == PLAYER_IDLE) {
        return 1;
    }
    // A paused entry is not processed and would not finish, so the stop would wait for ever. A
    // parent waiting under an inserted playlist stays paused, and is resumed when its child hands
    // back.
    if (m_paused && playlist == this) {
        Resume();
    }
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (!afterCurrentLoop) {
        TriggerPlaylistPreset(PresetEvent::PLAYLIST_STOPPING_GRACEFULLY);
        setStatus(PLAYER_STOPPING_GRACEFULLY);
        m_currentState = "stoppingGracefully";
    } else {
        TriggerPlaylistPreset(PresetEvent::PLAYLIST_STOPPING_AFTER_LOOP);
        setStatus(PLAYER_STOPPING_AFTER_LOOP);
        m_currentState = "stoppingAfterLoop";
    }
    m_forceStop = forceStop;
    if (m_parent) {
        // The parents get the same status, so that they wind down as well once they have control
        // again.
        m_parent->StopGracefully(forceStop, afterCurrentLoop);
    }
    return 1;
}

// Common end of every playlist. The stopped preset uses m_name and is therefore sent before
// Cleanup(). With ended set, a child gives control back to its parent, and a playlist without a
// parent blanks the output.
void Playlist::SetIdle(bool ended) {
    if (!m_name.empty()) {
        TriggerPlaylistPreset(PresetEvent::PLAYLIST_STOPPED);
    }
    setStatus(PLAYER_IDLE);
    setPaused(false);
    m_currentState = "idle";
    Cleanup();
    MakePluginCallback("stop");

    if (m_parent && ended) {
        // From now on Replace() sends requests made to this playlist on to the parent.
        m_handedBack = true;
        playlist = m_parent;
        Player::INSTANCE.StatusChanged(m_parent->getPlaylistStatus());
        // The parent was paused by an immediate insert and continues where it left off.
        if (m_parent->m_paused) {
            m_parent->Resume();
        }
        // Queued and not deleted, because this method and its callers are still running on the
        // object.
        QueueForCleanup(this);
        // The show goes on in the parent, so the idle topics below must not be published.
        if (m_parent->m_status != PLAYER_IDLE) {
            return;
        }
    } else if (!m_parent && ended && sequence) {
        sequence->SendBlankingData();
    }

    Events::Publish("status", "idle");
    Events::Publish("playlist/name/status", "");
    Events::Publish("playlist/section/status", "");
    Events::Publish("playlist/sectionPosition/status", 0);
    Events::Publish("playlist/repeat/status", 0);
}

// Jumps to a zero-based index over all three sections. Since it goes through Start(), the loop
// count begins again at 0.
void Playlist::JumpTo(int target) {
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (PlaylistEntryBase* e = CurrentEntry(); e && e->IsPlaying()) {
        e->Stop();
    }
    m_sectionPosition = 0;
    m_startPosition = target;
    Start();
}

void Playlist::RestartItem() {
    LogDebug(VB_PLAYLIST, "RestartItem called for '%s'\n", LogExcerpt(m_name).c_str());
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (m_currentState == "idle" || getPlaylistStatus() != PLAYER_PLAYING) {
        return;
    }
    // GetPosition() counts from one and JumpTo() from zero, so the difference is the current entry
    // itself.
    JumpTo(GetPosition() - 1);
}

void Playlist::NextItem() {
    LogDebug(VB_PLAYLIST, "NextItem called for '%s'\n", LogExcerpt(m_name).c_str());
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (m_currentState == "idle" || getPlaylistStatus() != PLAYER_PLAYING || !SectionValid()) {
        return;
    }
    // Being one above the current index, this already is the index of the next entry: at index 4
    // it is 5. That also carries over from the last entry of one section to the first of the next.
    int target = GetPosition();
    bool valid = true;
    if (m_sectionPosition + 1 >= (int)m_currentSection->size()) {
        if (m_currentSectionName == "LeadIn") {
            valid = !m_mainPlaylist.empty() || !m_leadOut.empty();
        } else if (m_currentSectionName == "MainPlaylist") {
            if (m_repeat) {
                // Wraps round to the first main entry, skipping the lead-in: with 2 lead-in
                // entries the target is 2.
                target = (int)m_leadIn.size();
            } else {
                valid = !m_leadOut.empty();
            }
        } else {
            valid = false;
        }
    }
    if (!valid) {
        // Nothing follows: the step ends the playlist as usual.
        if (PlaylistEntryBase* e = CurrentEntry(); e && e->IsPlaying()) {
            e->Stop();
        }
        return;
    }
    JumpTo(target);
}

void Playlist::PrevItem() {
    LogDebug(VB_PLAYLIST, "PrevItem called for '%s'\n", LogExcerpt(m_name).c_str());
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (m_currentState == "idle" || getPlaylistStatus() != PLAYER_PLAYING || !SectionValid()) {
        return;
    }
    int current = GetPosition() - 1;
    // On the very first entry this stays at 0, which restarts it.
    int target = std::max(current - 1, 0);
    // On the first main entry a repeating playlist wraps to the last main one: with 2 lead-in and
    // 5 main entries, 2 + 5 - 1 = 6. Otherwise it goes back to the last lead-in entry, or restarts
    // the current one if there is no lead-in.
    if (m_currentSectionName == "MainPlaylist" && m_sectionPosition == 0) {
        if (m_repeat) {
            target = (int)(m_leadIn.size() + m_mainPlaylist.size()) - 1;
        } else if (!m_leadIn.empty()) {
            target = (int)m_leadIn.size() - 1;
        } else {
            target = current;
        }
    }
    JumpTo(target);
}

// Only the driven playlist reports to the player. A parent waiting under an inserted playlist may
// change its own status without disturbing what is shown.
void Playlist::setStatus(int status) {
    m_status = status;
    if (playlist == this) {
        Player::INSTANCE.StatusChanged(getPlaylistStatus());
    }
}

void Playlist::setPaused(bool paused) {
    m_paused = paused;
    if (playlist == this) {
        Player::INSTANCE.StatusChanged(getPlaylistStatus());
    }
}

void Playlist::Pause() {
    LogDebug(VB_PLAYLIST, "Playlist::Pause called on %s\n", LogExcerpt(m_filename).c_str());
    if (!IsPlaying()) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    PlaylistEntryBase* e = CurrentEntry();
    if (e && e->IsPlaying()) {
        e->Pause();
        // Whether an entry can pause is up to the entry, so m_paused follows what it reports and
        // not what was asked.
        if (e->IsPaused()) {
            setPaused(true);
        }
    }
}

void Playlist::Resume() {
    LogDebug(VB_PLAYLIST, "Playlist::Resume called on %s\n", LogExcerpt(m_filename).c_str());
    if (!IsPlaying() || !m_paused) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_playlistMutex);
    if (PlaylistEntryBase* e = CurrentEntry()) {
        e->Resume();
    }
    // A stop asked for while paused stays: only the pause ends.
    setPaused(false);
    // An inserted playlist has published its own name in the meantime, so this one is announced
    // again.
    Events::Publish("playlist/name/status", m_name);
}

void Playlist::SetRepeat(int repeat) {
    m_repeat = repeat;
    Events::Publish("playlist/repeat/status", repeat);
}

// Sets the position for the next Start(); what is playing now is not moved.
void Playlist::SetPosition(int position) {
    m_startPosition = position;
    Events::Publish("playlist/position/status", position);
}

// Takes the topic without its "playlist/" prefix and returns false for one it does not know. Most
// commands are matched on the part from the first slash on, so "abc/next" and "xyz/next" both mean
// "/next"; the text before the slash is not compared with the playlist's name.
bool Playlist::MQTTHandler(const std::string& topic, const std::string& payload) {
    LogDebug(VB_PLAYLIST, "Playlist::MQTTHandler('%s', '%s') while playing '%s'\n", LogExcerpt(topic).c_str(),
             LogExcerpt(payload).c_str(), LogExcerpt(m_name).c_str());
    size_t slash = topic.find('/');
    if (slash == std::string::npos) {
        LogWarn(VB_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", LogExcerpt(topic).c_str());
        return false;
    }
    std::string rest = topic.substr(slash);
    // Converted up front for the commands that need a number; the others ignore it.
    int value = LenientInt(payload);

    if (topic == "ALLPLAYLISTS/stop/now") {
        StopNow(1);
    } else if (topic == "ALLPLAYLISTS/stop/graceful") {
        StopGracefully(1, 0);
    } else if (topic == "ALLPLAYLISTS/stop/afterloop") {
        StopGracefully(1, 1);
    } else if (rest == "/next") {
        NextItem();
    } else if (rest == "/prev") {
        PrevItem();
    } else if (rest == "/repeat") {
        SetRepeat(value);
    } else if (rest == "/startPosition") {
        SetPosition(value);
    } else if (rest == "/stop/now") {
        StopNow(1);
    } else if (rest == "/stop/graceful") {
        StopGracefully(1, 0);
    } else if (rest == "/stop/afterloop") {
        StopGracefully(1, 1);
    } else if (topic == "name/set") {
        LogInfo(VB_CONTROL, "playlist/%s is deprecated and will be removed in a future release\n", topic.c_str());
        // The last two arguments stand for no schedule entry and no end position.
        Play(payload, m_sectionPosition, m_repeat, -1, -1);
    } else if (topic == "repeat/set") {
        LogInfo(VB_PLAYLIST, "playlist/%s is deprecated and will be removed in a future release\n",
                LogExcerpt(topic).c_str());
        SetRepeat(value);
    } else if (topic == "sectionPosition/set") {
        LogInfo(VB_PLAYLIST, "playlist/%s is deprecated and will be removed in a future release\n",
                LogExcerpt(topic).c_str());
        SetPosition(value);
    } else {
        LogWarn(VB_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", LogExcerpt(topic).c_str());
        return false;
    }
    return true;
}

void Playlist::ProcessMedia() {
    // Media output has a lock of its own. The pointer is tested under it, so that it cannot be
    // cleared between the test and the call by code that holds the same lock.
    std::lock_guard<std::mutex> lock(mediaOutputLock);
    if (mediaOutput) {
        mediaOutput->Process();
    }
}

std::string Playlist::ReplaceMatches(const std::string& in) {
    LogDebug(VB_PLAYLIST, "In: '%s'\n", LogExcerpt(in).c_str());
    LogDebug(VB_PLAYLIST, "Out: '%s'\n", LogExcerpt(in).c_str());
    return in;
}
