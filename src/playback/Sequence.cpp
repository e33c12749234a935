#include "Sequence.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "ChannelOutputSetup.h"
#include "Commands.h"
#include "ExceptionBoundary.h"
#include "OutputScheduling.h"
#include "PresetEvents.h"
#include "SyncSink.h"
#include "Warnings.h"
#include "channeloutputthread.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "settings.h"

Sequence* sequence = nullptr;

std::string LocateSequenceFile(const std::string& name) {
    if (!IsPlainFileName(name)) {
        return "";
    }
    const std::string path = getZUVMediaDir("/sequences") + "/" + name;
    return FileExists(path) ? path : "";
}

std::string SequenceFileNotFoundText(const std::string& name) {
    if (!IsPlainFileName(name)) {
        return "sequence file '" + name + "' is not a name in the sequences directory";
    }
    const std::string directory = getZUVMediaDir("/sequences");
    const std::string meant = NameInOtherCase(directory, name);
    return "sequence file " + name + " does not exist (looked for it in " + directory +
           (meant.empty() ? std::string() : "; did you mean \"" + meant + "\"?") + ")";
}

namespace {
// The output pump reads, processes and sends whatever sequence the daemon
// (or a test) has made the process's one.
SequenceFrames* processSequence() {
    return sequence;
}
const bool s_pumpSequenceInstalled = (SetSequenceFramesLookup(&processSequence), true);
} // namespace

namespace {

using Clock = std::chrono::steady_clock;

long long elapsedMS(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Little-endian reader over an untrusted variable header; every read is
// bounded so that a damaged header ends parsing instead of overrunning.
class HeaderReader {
public:
    HeaderReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool u8(uint8_t& v) {
        if (m_pos + 1 > m_size) {
            return false;
        }
        v = m_data[m_pos++];
        return true;
    }
    bool u32(uint32_t& v) {
        if (m_pos + 4 > m_size) {
            return false;
        }
        v = (uint32_t)m_data[m_pos] | ((uint32_t)m_data[m_pos + 1] << 8) | ((uint32_t)m_data[m_pos + 2] << 16) |
            ((uint32_t)m_data[m_pos + 3] << 24);
        m_pos += 4;
        return true;
    }
    bool text(std::string& v) {
        const void* end = m_pos < m_size ? memchr(m_data + m_pos, 0, m_size - m_pos) : nullptr;
        if (!end) {
            return false;
        }
        size_t len = (const uint8_t*)end - (m_data + m_pos);
        v.assign((const char*)m_data + m_pos, len);
        m_pos += len + 1;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Stands in for a frame that cannot be read: it shows the last good frame
// again, so that the show holds still instead of going dark and the frames
// after the damage keep their ticks.
class HeldFrame : public VSEQFile::FrameData {
public:
    HeldFrame(uint32_t frame, std::shared_ptr<VSEQFile::FrameData> shown) :
        FrameData(frame, 0, {}),
        m_shown(std::move(shown)) {}

    bool readFrame(uint8_t* channelData, uint32_t bufferLength) override {
        return m_shown && m_shown->readFrame(channelData, bufferLength);
    }

private:
    std::shared_ptr<VSEQFile::FrameData> m_shown;
};

} // namespace

Sequence::Sequence() {
    m_seqData[ZUV_MAX_CHANNELS + 4] = (char)255;

    m_blankBetweenSequences = getSettingInt("blankBetweenSequences", 0);
    std::string priority = getSetting("bridgeDataPriority", "Warn If Sequence Running");
    if (priority == "Warn If Sequence Running") {
        m_dropBridgeDataWhileRunning = true;
        m_warnBridgeDataWhileRunning = true;
    } else if (priority == "Prioritize Sequence") {
        m_dropBridgeDataWhileRunning = true;
    }
}

Sequence::~Sequence() {
    m_shuttingDown = true;
    {
        std::lock_guard<std::mutex> lk(m_frameLock);
        frameLoadSignal.notify_all();
    }
    if (m_readThread.joinable()) {
        m_readThread.join();
    }
    {
        std::lock_guard<std::mutex> lk(m_frameLock);
        m_lastFrameData.reset();
        frameCache.clear();
        frameHistory.clear();
    }
    std::lock_guard<std::mutex> rl(m_readLock);
    m_fileOpen = false;
    m_seqFile.reset();
}

bool Sequence::remote() const {
    return getZUVmode() == REMOTE_MODE;
}

bool Sequence::sendsSync() const {
    return TheSyncSink().isMultiSyncEnabled();
}

std::string Sequence::GetSequenceName() {
    std::lock_guard<std::mutex> lk(m_nameLock);
    return m_seqFilename;
}

bool Sequence::TryGetSequenceName(std::string& name) {
    std::unique_lock<std::mutex> lk(m_nameLock, std::try_to_lock);
    if (!lk.owns_lock()) {
        return false;
    }
    name = m_seqFilename;
    return true;
}

void Sequence::ReadSequenceDataThread() {
    if (!m_readThread.joinable()) {
        m_readThread =
            std::thread([this]() { CatchAndLog(VB_SEQUENCE, "Frame reader stopped", [this] { ReadFramesLoop(); }); });
    }
}

namespace {
std::mutex s_openHookLock;
std::function<void(const std::string&)> s_openHook;
} // namespace

void Sequence::SetOpenHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lk(s_openHookLock);
    s_openHook = std::move(hook);
}

bool Sequence::OpenSequenceFile(const std::string& filename, int startFrame, int startSecond) {
    LogDebug(VB_SEQUENCE, "OpenSequenceFile(%s, %d, %d)\n", LogExcerpt(filename).c_str(), startFrame, startSecond);
    if (filename.empty()) {
        LogErr(VB_SEQUENCE, "Empty Sequence Filename!\n");
        return false;
    }

    // Under the lock only long enough to close what plays and claim the
    // open: the output thread takes this lock at every tick, and opening a
    // file on a slow card can take longer than a frame.
    uint64_t ticket = 0;
    int lastRead = startFrame ? startFrame - 1 : -1;
    std::unique_lock<std::mutex> blankLock(m_blankLock, std::defer_lock);
    {
        std::lock_guard<std::recursive_mutex> seqLock(m_sequenceLock);
        if (m_seqFile && m_seqStarting != 0 && GetSequenceName() == filename) {
            return true;
        }
        if (IsSequenceRunning()) {
            // Blanked below, once the lock is let go: this open puts its
            // own file in place only after that, so the blank still comes
            // before the new sequence's first frame. The blank lock is taken
            // before the sequence lock goes, as a close's is, so that an open
            // that overtakes this one waits for the blank too.
            if (closeFile()) {
                blankLock.lock();
            }
        }
        {
            std::lock_guard<std::mutex> rl(m_readLock);
            m_fileOpen = false;
            m_seqFile.reset();
            m_seqFrameCount = 0;
            m_fileGeneration++;
        }
        {
            std::lock_guard<std::mutex> tl(m_frameTableLock);
            m_presetsToTrigger.clear();
            m_effectsToStart.clear();
            m_effectsToStop.clear();
        }

        // Starting: the output thread neither reads nor blanks until the
        // file is in place or the open is given up.
        m_seqStarting = 2;
        m_doneRead = false;
        m_lastFrameRead = lastRead;
        {
            std::lock_guard<std::mutex> lk(m_frameLock);
            clearCaches();
            m_lastTriggeredFrame = -1;
        }
        m_seqPaused = 0;
        seqMSDuration = 0;
        seqMSElapsed = 0;
        seqMSRemaining = 0;
        SetChannelOutputFrameNumber(lastRead + 1);
        ReadSequenceDataThread();
        {
            std::lock_guard<std::mutex> lk(m_nameLock);
            m_seqFilename = filename;
        }
        ticket = ++m_openTicket;
    }
    if (blankLock.owns_lock()) {
        SendBlankingData();
        blankLock.unlock();
    }

    std::string name = filename;
    bool standIn = false;
    std::string path = getZUVMediaDir("/sequences") + "/" + name;
    if (remote()) {
        CheckForHostSpecificFile(getSetting("HostName"), path);
    }
    // A name from a request or a master that would leave the sequences
    // directory is a file that is not there.
    if (!IsPlainFileName(name) || !FileExists(path)) {
        if (!remote()) {
            LogErr(VB_SEQUENCE, "Sequence file " + LogExcerpt(path) + " does not exist\n");
            WarningHolder::AddWarningTimeout("Sequence file " + path + " does not exist", 60);
            openFailed(ticket);
            return false;
        }
        LogDebug(VB_SEQUENCE, "Sequence file " + LogExcerpt(path) + " does not exist\n");
        std::string fallback = getZUVMediaDir("/sequences") + "/fallback.vseq";
        if (!FileExists(fallback)) {
            LogDebug(VB_SEQUENCE, "Fallback Sequence file %s does not exist\n", LogExcerpt(fallback).c_str());
            WarningHolder::AddWarningTimeout("Sequence file " + path + " does not exist", 60);
            openFailed(ticket);
            return false;
        }
        name = "fallback.vseq";
        LogDebug(VB_SEQUENCE, "Playing Fallback Sequence file %s\n", LogExcerpt(fallback).c_str());
        path = fallback;
        standIn = true;
    }

    if (sendsSync()) {
        TheSyncSink().SendSeqOpenPacket(name);
    }
    {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lk(s_openHookLock);
            hook = s_openHook;
        }
        if (hook) {
            hook(name);
        }
    }

    std::unique_ptr<VSEQFile> file(VSEQFile::openVSEQFile(path));
    if (!file) {
        LogErr(VB_SEQUENCE,
               "Error opening sequence file: " + LogExcerpt(path) + ". VSEQFile::openVSEQFile returned NULL\n");
        openFailed(ticket);
        return false;
    }

    int stepTime = file->getStepTime();
    if (stepTime <= 0) {
        stepTime = 50; // a zero step time in a damaged header must not divide by zero
    }
    if (startSecond >= 0) {
        // In 64 bits: a start second from a request may be far beyond int
        // milliseconds; beyond the file it only reads as the end.
        const int64_t frame = (int64_t)startSecond * 1000 / stepTime - 1;
        lastRead = (int)std::clamp<int64_t>(frame, -1, INT32_MAX - 1);
    }
    const int frameCount = (int)std::min<uint64_t>(file->getNumFrames(), INT32_MAX);
    if (standIn && frameCount > 0 && lastRead >= frameCount) {
        // The fallback stands in for the master's sequence, which may be
        // longer: it plays on from the same place in its own loop.
        lastRead = (lastRead + 1) % frameCount - 1;
    }
    const int firstFrame = std::max(lastRead + 1, 0);
    file->prepareRead(GetOutputRanges(true), firstFrame);
    FrameTable presets, starts, stops;
    ReadFrameBoundHeaders(*file, presets, starts, stops);

    uint64_t generation = 0;
    {
        // A close's blank under way goes out before this file's frames.
        std::lock_guard<std::mutex> bl(m_blankLock);
    }
    {
        std::unique_lock<std::recursive_mutex> seqLock(m_sequenceLock);
        if (ticket != m_openTicket) {
            // A close or a newer open came in while the file was read: it
            // wins, and this file is dropped outside the lock (a compressed
            // file's block reader is joined as it goes).
            seqLock.unlock();
            LogDebug(VB_SEQUENCE, "Open of %s gave way to a close or a newer open\n", LogExcerpt(name).c_str());
            file.reset();
            return false;
        }
        if (standIn) {
            std::lock_guard<std::mutex> lk(m_nameLock);
            m_seqFilename = name;
        }
        m_seqStepTime = stepTime;
        m_seqRefreshRate = 1000.0f / stepTime;
        m_lastFrameRead = lastRead;
        seqMSDuration = (int)std::min<long long>((long long)file->getNumFrames() * stepTime, INT32_MAX);
        seqMSRemaining = seqMSDuration.load();
        seqMSElapsed = 0;
        SetChannelOutputRefreshRate(m_seqRefreshRate);
        SetChannelOutputFrameNumber(firstFrame);
        m_seqFrameCount = frameCount;
        m_seqStarting = 1;
        {
            std::lock_guard<std::mutex> rl(m_readLock);
            m_seqFile = std::move(file);
            generation = ++m_fileGeneration;
            m_fileOpen = true;
        }
        {
            std::lock_guard<std::mutex> tl(m_frameTableLock);
            m_presetsToTrigger = std::move(presets);
            m_effectsToStart = std::move(starts);
            m_effectsToStop = std::move(stops);
        }
        {
            std::lock_guard<std::mutex> lk(m_frameLock);
            frameLoadSignal.notify_all();
        }
        m_seqPaused = 0;
        m_dataProcessed = false;
        m_seqSingleStep = 0;
        m_seqSingleStepBack = 0;
    }

    // The first frame, read on the reader thread, is waited for without the
    // lock, so it may take longer than a tick (the first block from a slow
    // card) and still be on show when the open returns; the limit only
    // keeps an open from hanging on a reader that cannot read.
    {
        std::unique_lock<std::mutex> lk(m_frameLock);
        frameLoadedSignal.wait_for(lk, std::chrono::seconds(2), [&] {
            return !frameCache.empty() || m_doneRead || m_shuttingDown || m_fileGeneration != generation;
        });
    }
    {
        std::lock_guard<std::recursive_mutex> seqLock(m_sequenceLock);
        // Only while this open's file is still there and not started: a
        // close meanwhile (a pause, say) keeps its blank, and a start from
        // elsewhere reads on by itself.
        bool firstFrameReady = false;
        if (ticket == m_openTicket && m_seqStarting == 1) {
            std::lock_guard<std::mutex> lk(m_frameLock);
            firstFrameReady = !frameCache.empty() || m_doneRead;
        }
        if (firstFrameReady) {
            ReadSequenceData(true);
        }
    }

    StartChannelOutputThread();

    LogDebug(VB_SEQUENCE, "seqRefreshRate        : %f\n", (double)m_seqRefreshRate.load());
    LogDebug(VB_SEQUENCE, "seqMSDuration         : %d\n", seqMSDuration.load());
    LogDebug(VB_SEQUENCE, "seqMSRemaining        : %d\n", seqMSRemaining.load());
    m_seekCount = 0;
    return true;
}

void Sequence::openFailed(uint64_t ticket) {
    std::lock_guard<std::recursive_mutex> seqLock(m_sequenceLock);
    if (ticket != m_openTicket) {
        return;
    }
    {
        std::lock_guard<std::mutex> lk(m_nameLock);
        m_seqFilename.clear();
    }
    m_seqStarting = 0;
}

void Sequence::ReadFrameBoundHeaders(const VSEQFile& file, FrameTable& presets, FrameTable& starts, FrameTable& stops) {
    for (const auto& header : file.getVariableHeaders()) {
        const bool fc = header.code[0] == 'F' && header.code[1] == 'C';
        const bool fe = header.code[0] == 'F' && header.code[1] == 'E';
        if (!fc && !fe) {
            continue;
        }
        HeaderReader r(header.data.data(), header.data.size());
        uint8_t version = 0;
        uint32_t count = 0;
        std::string ignored;
        if (!r.u8(version) || version != 1 || !r.u32(count) || count < 1 || !r.text(ignored)) {
            continue;
        }
        for (uint32_t e = 0; e < count; e++) {
            std::string name;
            uint32_t ranges = 0;
            if (!r.text(name) || !r.u32(ranges)) {
                break;
            }
            bool ok = true;
            for (uint32_t i = 0; i < ranges; i++) {
                uint32_t start = 0, end = 0;
                if (!r.u32(start) || !r.u32(end)) {
                    ok = false;
                    break;
                }
                if (fc) {
                    presets[start].push_back(name);
                    presets[end].push_back(name + "_END");
                } else {
                    starts[start].push_back(name);
                    stops[end].push_back(name);
                }
            }
            if (!ok) {
                LogWarn(VB_SEQUENCE, "Frame-bound %c%c header is truncated\n", header.code[0], header.code[1]);
                break;
            }
        }
    }
}

void Sequence::StartSequence() {
    std::string name;
    bool started = false;
    {
        std::lock_guard<std::recursive_mutex> seqLock(m_sequenceLock);
        name = GetSequenceName();
        if (m_seqFile && m_seqStarting != 0) {
            if (sendsSync()) {
                // The frame number stays the one the open placed: a
                // sequence opened 60 s in holds frame 2400, and a zero here
                // went out to the remotes as this system's position, and a
                // pass that woke late skipped on from it to the first frames.
                mediaElapsedSeconds = 0.0f;
                TheSyncSink().SendSeqSyncStartPacket(name);
            }
            m_seqStarting = 0;
            started = true;
        }
    }
    if (started) {
        StartChannelOutputThread();
        // The first frame, held since the open, goes out now rather than at
        // the next tick of whatever the thread was waiting for.
        SendFirstSequenceFrameNow();
    }
    std::map<std::string, std::string> keywords;
    keywords["SEQUENCE_NAME"] = name;
    CommandManager::INSTANCE.TriggerPreset(PresetEvent::SEQUENCE_STARTED, keywords);
}

void Sequence::StartSequence(const std::string& name, int frame) {
    {
        std::lock_guard<std::recursive_mutex> seqLock(m_sequenceLock);
        if (GetSequenceName() == name && m_seqFile) {
            StartSequence();
            if (frame) {
                SeekSequenceFile(frame);
            }
            return;
        }
    }
    // Closed and opened without the lock held across them, so that the
    // output thread goes on meanwhile; whatever came in between is looked
    // at again before the start.
    CloseSequenceFile();
    if (!OpenSequenceFile(name, frame, -1)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> seqLock(m_sequenceLock);
    std::string current = GetSequenceName();
    if (m_seqFile && m_seqStarting != 0 && (current == name || current == "fallback.vseq")) {
        StartSequence();
        if (current != name && m_seqFrameCount > 0) {
            frame %= m_seqFrameCount; // as the open placed the fallback
        }
        if (frame) {
            SeekSequenceFile(frame);
        }
    }
}

void Sequence::CloseIfOpen(const std::string& filename) {
    std::unique_lock<std::mutex> blankLock(m_blankLock, std::defer_lock);
    {
        std::lock_guard<std::recursive_mutex> seqLock(m_sequenceLock);
        if (GetSequenceName() != filename || !closeFile()) {
            return;
        }
        // Before the sequence lock goes: an open that comes in now waits
        // for the blank before it puts its file in place.
        blankLock.lock();
    }
    SendBlankingData();
}

bool Sequence::IsSequenceRunning() {
    return m_fileOpen && m_seqStarting == 0;
}

bool Sequence::IsSequenceRunning(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> seqLock(m_sequenceLock);
    return IsSequenceRunning() && GetSequenceName() == filename;
}

int Sequence::SequenceIsPaused() {
    return m_seqPaused;
}

void Sequence::ToggleSequencePause() {
    m_seqPaused = m_seqPaused ? 0 : 1;
}

void Sequence::SingleStepSequence() {
    m_seqSingleStep = 1;
}

void Sequence::SingleStepSequenceBack() {
    m_seqSingleStepBack = 1;
}

void Sequence::SetLastFrameData(FramePtr frame) {
    if (frame != m_lastFrameData) {
        m_lastFrameData = std::move(frame);
    }
}

void Sequence::clearCaches() {
    frameCache.clear();
    frameHistory.clear();
}

void Sequence::copyFrameToBuffer(const FramePtr& frame) {
    if (frame) {
        frame->readFrame((uint8_t*)m_seqData, ZUV_MAX_CHANNELS);
    }
}

void Sequence::putFrameAside(FramePtr frame) {
    m_frameAside = std::move(frame);
}

void Sequence::takeFrameIn() {
    if (m_frameAside) {
        copyFrameToBuffer(m_frameAside);
        m_frameAside.reset();
    }
    if (m_preparedFrame) {
        m_preparedStale = true;
    }
}

int Sequence::FirstDamagedFrame() {
    std::lock_guard<std::mutex> lk(m_frameLock);
    return m_fileOpen && m_damageGeneration == m_fileGeneration ? m_firstDamagedFrame : -1;
}

void Sequence::ReadFramesLoop() {
    SetThreadName("ZUV-ReadFrames");
    // The run of unreadable frames being skipped: the frame shown in their
    // place and where the run began (-1 when none).
    FramePtr lastGood;
    int damagedFrom = -1;
    std::string damagedName;
    auto endDamagedRun = [&](int lastDamaged) {
        if (damagedFrom >= 0) {
            LogWarn(VB_SEQUENCE, "Frames %d to %d of %s are damaged and were skipped, holding frame %d\n", damagedFrom,
                    lastDamaged, LogExcerpt(damagedName).c_str(), lastGood ? (int)lastGood->frame : -1);
        }
        damagedFrom = -1;
    };
    int lastQueued = -1;
    uint64_t lastGeneration = 0;
    // Frames are read in runs: from READ_AHEAD_LOW queued up to
    // READ_AHEAD_FULL, then nothing until the output has used the run's
    // first half, so that the reader wakes once every few frames instead of
    // once or twice for every frame.
    bool refilling = true;
    OutputSchedulingFollower scheduling;
    std::unique_lock<std::mutex> lock(m_frameLock);
    while (!m_shuttingDown) {
        scheduling.follow();
        const size_t queued = frameCache.size();
        if (queued >= READ_AHEAD_FULL) {
            refilling = false;
        } else if (queued <= READ_AHEAD_LOW) {
            refilling = true;
        }
        if (!refilling || m_seqStarting == 2 || !m_fileOpen || m_doneRead) {
            if (!m_fileOpen) {
                lastGood.reset();
            }
            // Whatever lets reading go on notifies under the frame lock: an
            // open, a seek, a close, a step back, the output thread taking
            // the queue down to the low mark or finding it empty, shutdown.
            frameLoadSignal.wait(lock);
            continue;
        }
        const int f = m_lastFrameRead + 1;
        lock.unlock();

        const Clock::time_point t1 = Clock::now();
        std::unique_lock<std::mutex> rl(m_readLock);
        const Clock::time_point t2 = Clock::now();
        // The file, its frame count and its generation are taken together,
        // so that nothing read here is mixed with a file opened meanwhile.
        const uint64_t generation = m_fileGeneration;
        const bool fileGone = !m_seqFile;
        const bool pastEnd = !fileGone && (f < 0 || (uint32_t)f >= m_seqFile->getNumFrames());
        const uint32_t numFrames = fileGone ? 0 : m_seqFile->getNumFrames();
        FramePtr frame;
        if (!fileGone && !pastEnd && !m_doneRead) {
            frame.reset(m_seqFile->getFrame(f));
        }
        const Clock::time_point t3 = Clock::now();
        rl.unlock();
        const Clock::time_point t4 = Clock::now();
        if (!fileGone && !pastEnd && (elapsedMS(t1, t4) > 20 || !frame)) {
            LogDebug(VB_SEQUENCE,
                     "Problem reading frame %d:   %X    Time: %d ms     Last: %d     Lock: %d   GetFrame: %d   "
                     "Unlock: %d\n",
                     f, (unsigned)(uintptr_t)frame.get(), (int)elapsedMS(t1, t4), (int)m_lastFrameRead,
                     (int)elapsedMS(t1, t2), (int)elapsedMS(t2, t3), (int)elapsedMS(t3, t4));
        }

        lock.lock();
        // A seek, a close or another open came in while reading: what was
        // read belongs to a position or a file that is gone.
        if (fileGone || generation != m_fileGeneration || m_lastFrameRead != f - 1 || m_doneRead) {
            continue;
        }
        if (lastQueued != f - 1) {
            endDamagedRun(lastQueued); // a seek or a skipped late frame
        }
        if (generation != lastGeneration || (lastGood && (uint32_t)f <= lastGood->frame)) {
            // Another file, or a seek back: the frame held so far is not one
            // that came before this one.
            lastGood.reset();
            lastGeneration = generation;
        }
        // A frame the header counts that cannot be read whole: a damaged
        // block, or data missing where a file was cut short.
        const bool unreadable = !pastEnd && (!frame || frame->damaged);
        if (unreadable && m_damageGeneration != generation) {
            m_damageGeneration = generation;
            m_firstDamagedFrame = f;
        }
        if (unreadable) {
            // The last good frame stands in for it and reading goes on to the
            // header's end, so that the lights neither go dark nor stall
            // while the audio plays.
            if (damagedFrom < 0) {
                damagedFrom = f;
                damagedName = GetSequenceName();
            }
            frame = std::make_shared<HeldFrame>(f, lastGood);
        } else if (frame) {
            endDamagedRun(f - 1);
            lastGood = frame;
        } else {
            endDamagedRun((int)numFrames - 1);
            lastGood.reset();
        }
        if (frame) {
            m_lastFrameRead = f;
            lastQueued = f;
            frameCache.push_back(std::move(frame));
        } else {
            m_doneRead = true;
        }
        lock.unlock();
        frameLoadedSignal.notify_all();
        lock.lock();
    }
}

void Sequence::ReadSequenceData(bool forceFirstFrame) {
    LogExcess(VB_SEQUENCE, "ReadSequenceData()\n");
    std::unique_lock<std::recursive_mutex> seqLock(m_sequenceLock);

    if (!forceFirstFrame && m_seqStarting != 0) {
        return;
    }

    bool stepping = false;
    if (m_seqPaused && IsSequenceRunning()) {
        stepping = true;
        if (m_seqSingleStep) {
            m_seqSingleStep = 0;
        } else if (m_seqSingleStepBack) {
            m_seqSingleStepBack = 0;
            std::lock_guard<std::mutex> lk(m_frameLock);
            if (frameHistory.size() >= 2) {
                // The newest history frame is the one on show; put it and
                // the one before it back so that the read shows the earlier.
                frameCache.push_front(frameHistory.back());
                frameHistory.pop_back();
                frameCache.push_front(frameHistory.back());
                frameHistory.pop_back();
            } else {
                int current = m_lastFrameData ? (int)m_lastFrameData->frame : (int)m_lastFrameRead;
                m_lastFrameRead = std::max(current - 2, -1);
                clearCaches();
                // The reader may have reached the end already; it must read again.
                m_doneRead = false;
                frameLoadSignal.notify_all();
            }
        } else {
            return;
        }
    }

    if (!IsSequenceRunning() && !forceFirstFrame) {
        if (m_blankBetweenSequences) {
            BlankSequenceData(false);
        } else if (remote()) {
            if (m_remoteBlankCount < 6) {
                m_remoteBlankCount++;
            } else {
                BlankSequenceData(false);
            }
        } else if ((getZUVmode() & PLAYER_MODE) == 0) {
            // bridge mode: incoming data owns the buffer
        } else if (m_idleBlanking) {
            BlankSequenceData(false);
        }
        return;
    }
    if (!m_fileOpen) {
        return;
    }
    m_remoteBlankCount = 0;
    if (!forceFirstFrame) {
        std::lock_guard<std::recursive_mutex> dl(m_dataLock);
        if (m_firstFrameUnsent && ChannelOutputThreadIsEnabled()) {
            m_firstFrameUnsent = false;
            return;
        }
        m_firstFrameUnsent = false;
    }

    std::unique_lock<std::mutex> lock(m_frameLock);
    if (frameCache.empty()) {
        if (!m_doneRead) {
            frameLoadSignal.notify_all();
            const int wait = std::max((int)m_seqStepTime - 1, 1);
            frameLoadedSignal.wait_for(lock, std::chrono::milliseconds(wait),
                                       [this] { return !frameCache.empty() || m_doneRead || m_shuttingDown; });
        }
        if (frameCache.empty()) {
            if (m_doneRead) {
                lock.unlock();
                seqMSElapsed = seqMSDuration.load();
                seqMSRemaining = 0;
                // Closed under the sequence lock, blanked without it, as a
                // close on another thread does: the playlist opening the
                // next sequence and the status looks wait for the close, not
                // for the blank's wait and sends. The blank lock, taken
                // before the sequence lock goes, keeps an open from putting
                // its file in place before the blank.
                std::unique_lock<std::mutex> blankLock(m_blankLock, std::defer_lock);
                if (closeFile()) {
                    blankLock.lock();
                    seqLock.unlock();
                    SendBlankingData();
                }
                return;
            }
            if (stepping) {
                // The frame a step asked for is not read yet: keep the
                // request for the next tick instead of skipping past it.
                m_seqSingleStep = 1;
                return;
            }
            // Skip the late frame, but never past the last frame number an
            // int can hold: a start beyond the file sits just below it, and
            // the reader adds one more.
            if (m_lastFrameRead > 0 && m_lastFrameRead < INT32_MAX - 1) {
                m_lastFrameRead++;
            }
            if (!frameHistory.empty()) {
                FramePtr again = frameHistory.back();
                lock.unlock();
                std::lock_guard<std::recursive_mutex> dl(m_dataLock);
                {
                    std::lock_guard<std::mutex> fl(m_frameLock);
                    SetLastFrameData(again);
                }
                putFrameAside(again);
                m_dataProcessed = false;
            }
            return;
        }
    }

    FramePtr frame = frameCache.front();
    frameCache.pop_front();
    if (frameHistory.size() > 20) {
        frameHistory.pop_front();
    }
    frameHistory.push_back(frame);
    const bool wakeReader = frameCache.size() <= READ_AHEAD_LOW;
    lock.unlock();
    if (wakeReader) {
        frameLoadSignal.notify_all();
    }

    {
        // The frame on show and the channel data change together: a send
        // that came between them took the new frame for sent while the
        // previous data went out, and the frame was then never sent.
        std::lock_guard<std::recursive_mutex> dl(m_dataLock);
        {
            std::lock_guard<std::mutex> fl(m_frameLock);
            SetLastFrameData(frame);
        }
        putFrameAside(frame);
        m_dataProcessed = false;
        m_firstFrameUnsent = forceFirstFrame;
    }
    SetChannelOutputFrameNumber((int)frame->frame);
    const int step = m_seqStepTime;
    seqMSElapsed = (int)std::min<long long>((long long)frame->frame * step, INT32_MAX);
    seqMSRemaining = seqMSDuration - seqMSElapsed;
}

void Sequence::SeekSequenceFile(int frameNumber) {
    LogDebug(VB_SEQUENCE, "SeekSequenceFile(%d)\n", frameNumber);
    {
        std::lock_guard<std::recursive_mutex> seqLock(m_sequenceLock);
        if (!IsSequenceRunning()) {
            LogDebug(VB_SEQUENCE, "No sequence is running\n");
            return;
        }
    }
    if (frameNumber < 0) {
        frameNumber = 0;
    }

    std::lock_guard<std::mutex> lk(m_frameLock);
    while (!frameHistory.empty() && frameNumber >= 0 && (uint32_t)frameNumber >= frameHistory.back()->frame) {
        frameCache.push_front(frameHistory.back());
        frameHistory.pop_back();
    }
    while (!frameCache.empty() && frameCache.front()->frame < (uint32_t)frameNumber) {
        frameCache.pop_front();
    }
    if (!frameCache.empty() && frameCache.front()->frame == (uint32_t)frameNumber) {
        frameLoadSignal.notify_all();
        return;
    }
    clearCaches();
    LogDebug(VB_SEQUENCE, "Seeking to %d.   Last read is %d\n", frameNumber, (int)m_lastFrameRead);
    m_lastFrameRead = frameNumber - 1;
    m_doneRead = false;
    frameLoadSignal.notify_all();
    if (remote() && frameNumber < 100) {
        if (++m_seekCount > 6) {
            WarningHolder::AddWarning("Multiple Frame Skips During Playback - Likely Slow Network");
        }
    }
}

void Sequence::CloseSequenceFile() {
    if (closeFile()) {
        SendBlankingData();
    }
}

bool Sequence::closeFile() {
    std::string name = GetSequenceName();
    LogDebug(VB_SEQUENCE, "CloseSequenceFile() %s\n", LogExcerpt(name).c_str());
    if (sendsSync()) {
        TheSyncSink().SendSeqSyncStopPacket(name);
    }
    {
        std::lock_guard<std::recursive_mutex> seqLock(m_sequenceLock);
        bool closed = false;
        {
            std::lock_guard<std::mutex> rl(m_readLock);
            if (m_seqFile) {
                m_fileOpen = false;
                m_seqFile.reset();
                m_seqFrameCount = 0;
                m_fileGeneration++;
                closed = true;
                std::lock_guard<std::mutex> tl(m_frameTableLock);
                m_presetsToTrigger.clear();
                m_effectsToStart.clear();
                m_effectsToStop.clear();
            }
        }
        if (closed) {
            std::map<std::string, std::string> keywords;
            keywords["SEQUENCE_NAME"] = name;
            CommandManager::INSTANCE.TriggerPreset(PresetEvent::SEQUENCE_STOPPED, keywords);
        }
        {
            std::lock_guard<std::mutex> lk(m_frameLock);
            clearCaches();
            m_doneRead = true;
            m_lastFrameRead = -1;
        }
        frameLoadSignal.notify_all();
        frameLoadedSignal.notify_all(); // an open waiting for its first frame
        {
            std::lock_guard<std::mutex> lk(m_nameLock);
            m_seqFilename.clear();
        }
        m_seqPaused = 0;
        m_seqStarting = 0;
        // An open under way gives way to the close.
        m_openTicket++;
    }
    return (!IsEffectRunning() && !remote() && m_blankOnClose) || m_blankBetweenSequences;
}
