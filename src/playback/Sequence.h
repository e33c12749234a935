#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChannelLimits.h"
#include "SequenceFrames.h"
#include "VSEQFile.h"
#include "ZeroedPages.h"

// The channels followed by 8 spare bytes that pixel maps point null pixels
// and receiver markers at.
constexpr uint32_t ZUV_CHANNEL_BUFFER_SIZE = ZUV_MAX_CHANNELS + 8;

// Plays sequence files into the channel-data buffer: reads frames ahead on
// "ZUV-ReadFrames", hands the output thread one frame per tick and lays the
// bridge data, effects, overlays and tester over it.
class Sequence : public SequenceFrames {
public:
    Sequence();
    ~Sequence() override;
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    std::atomic<int> seqMSDuration{ 0 };
    std::atomic<int> seqMSElapsed{ 0 };
    std::atomic<int> seqMSRemaining{ 0 };

private:
    // Sized for the largest show, but only the pages of the channels a show
    // uses become resident.
    ZeroedPages m_seqBuffer{ ZUV_CHANNEL_BUFFER_SIZE };

public:
    // The channel-data buffer (ZUV_CHANNEL_BUFFER_SIZE bytes, zeroed);
    // written by the player and the bridge, read and modified on the
    // channel-output thread. Its contents change only under m_dataLock.
    char* const m_seqData = m_seqBuffer.data();

    class BridgeRangeData {
    public:
        int startChannel = 0;
        std::map<uint32_t, uint64_t> ranges; // length -> expiry (MonotonicMS)
    };

    // Opens and reads the file without the sequence lock, which is taken
    // only to claim the open and to put the file in place: the output thread
    // never waits on a slow card. A close or another open that comes in
    // meanwhile wins, and this open then returns false.
    bool OpenSequenceFile(const std::string& filename, int startFrame = 0, int startSecond = -1);
    // For tests that hold an open half-way: run by OpenSequenceFile with the
    // name to be opened, outside the sequence lock, before the file is
    // opened; an empty function removes it.
    static void SetOpenHook(std::function<void(const std::string&)> hook);
    void StartSequence();
    void StartSequence(const std::string& name, int frame);
    // Closes what is open and then blanks the outputs when due; a caller
    // that holds the sequence lock holds it across the blank's wait.
    void CloseSequenceFile();
    // Closes the sequence when it is the one named; the blank that follows
    // goes out without the sequence lock.
    void CloseIfOpen(const std::string& filename);

    bool IsSequenceRunning() override;
    bool IsPaused() override { return m_seqPaused && IsSequenceRunning(); }
    bool WaitsForStart() const override { return m_fileOpen && m_seqStarting == 1; }
    bool RepeatsSentFrame() override;
    bool IsSequenceRunning(const std::string& filename);

    // The player's state, pushed by the player whenever it changes (any
    // thread). idle: it plays nothing, so frames without a sequence are
    // blanked. blankOnClose: it is not simply playing on (it is stopping,
    // paused or idle), so a sequence that closes blanks the outputs.
    void SetIdleBlanking(bool idle) noexcept { m_idleBlanking = idle; }
    void SetBlankOnClose(bool blank) noexcept { m_blankOnClose = blank; }

    int SequenceIsPaused();
    void ToggleSequencePause();
    void SingleStepSequence();
    void SingleStepSequenceBack();

    void SeekSequenceFile(int frameNumber) override;

    void ReadSequenceData(bool forceFirstFrame = false) override;
    void ProcessSequenceData(int ms) override;
    // Whether anything but the overlays draws into the frame: an effect
    // sequence, a running sequence or a plug-in. Asked once per frame and
    // handed to the overlays, whose transparent models mix only then.
    static bool OthersDraw();
    void SendSequenceData() override;
    void OutputStopped() override;

    void SendBlankingData();
    // Zeroes clearLength channels from start and copies the data there, under
    // the data lock; parts beyond the buffer are left out.
    void SetChannelData(uint32_t start, const uint8_t* data, uint32_t length, uint32_t clearLength);
    void BlankSequenceData(bool clearBridge = false);

    static constexpr size_t MAX_BRIDGE_RANGES = 4096;
    // expireMS is a time of the monotonic clock (MonotonicMS).
    void SetBridgeData(const uint8_t* data, int startChannel, int len, uint64_t expireMS);
    bool hasBridgeData() override;

    // Name of the sequence being played, "" when closed.
    std::string GetSequenceName() override;
    // The same without waiting: false when the name is being changed right
    // now. For the crash handler, which must not block on a lock the
    // crashed thread may hold.
    bool TryGetSequenceName(std::string& name);
    float GetSequenceRefreshRate() const { return m_seqRefreshRate; }
    int GetSequenceStepTime() const { return m_seqStepTime; }
    // Frames in the open file; 0 when none is open.
    int GetSequenceFrameCount() const { return m_seqFrameCount; }
    // The first frame of the open file that could not be read whole (a
    // damaged block, data missing at the end), -1 while there is none.
    // Such frames show the last good frame instead, up to the frame count
    // of the file's header.
    int FirstDamagedFrame();
    bool isDataProcessed() const override { return m_dataProcessed; }

private:
    using FramePtr = std::shared_ptr<VSEQFile::FrameData>;
    using FrameTable = std::map<uint32_t, std::vector<std::string>>;

    // The frame-bound presets and effects of a file's "FC" and "FE" headers.
    static void ReadFrameBoundHeaders(const VSEQFile& file, FrameTable& presets, FrameTable& starts, FrameTable& stops);
    // Leaves the sequence closed after a failed open, unless a close or a
    // newer open came in since (ticket is the open's).
    void openFailed(uint64_t ticket);
    // CloseSequenceFile without the blank: true when the outputs are to be
    // blanked now that the file is closed.
    bool closeFile();
    void clearCaches();
    void SetLastFrameData(FramePtr frame);
    void ReadSequenceDataThread();
    void ReadFramesLoop();
    void copyFrameToBuffer(const FramePtr& frame);
    // The frame read for the next send: its channels are copied into
    // m_seqData when the frame is processed, unless it goes out as it is.
    // Under m_dataLock.
    void putFrameAside(FramePtr frame);
    // Copies the frame put aside into m_seqData, for whatever writes there
    // next; outputs prepared from a frame's own buffer are then prepared
    // again before the next send. Under m_dataLock.
    void takeFrameIn();
    // Whether the frame can go out from its own buffer: one run of channels
    // from channel 1 that covers every output, outputs that take it as it
    // is, and nothing that writes into the channel data on the way out
    // (bridge data, effects, video, overlays, the channel tester, plug-ins
    // that modify channel data). Under m_dataLock.
    bool sendsAsItIs(const FramePtr& frame);
    bool remote() const;
    bool sendsSync() const;

    std::mutex m_nameLock; // guards m_seqFilename for readers on other threads
    std::string m_seqFilename;

    bool m_dropBridgeDataWhileRunning = false;
    bool m_warnBridgeDataWhileRunning = false;

    // Live bridge ranges never overlap: newer data takes the channels it
    // covers from older ranges, and adjacent ranges of one expiry are one.
    // At most MAX_BRIDGE_RANGES live at once (the soonest to expire go
    // first), so a flood of distinct ranges cannot grow per-frame work.
    // Each entry holds exactly one length.
    void addBridgeRange(uint64_t start, uint64_t end, uint64_t expiry);
    void eraseBridgeRange(std::map<uint64_t, BridgeRangeData>::iterator it);
    std::mutex m_bridgeRangesLock;
    std::map<uint64_t, BridgeRangeData> m_bridgeRanges;
    std::set<std::pair<uint64_t, uint64_t>> m_bridgeExpiries; // (expiry, start) of every live range
    std::unique_ptr<char[]> m_bridgeData;

    // Taken by each open as it starts and bumped by each close, under the
    // sequence lock: an open that finds another ticket when it comes to put
    // its file in place has been overtaken and leaves things as they are.
    uint64_t m_openTicket = 0;
    std::unique_ptr<VSEQFile> m_seqFile;   // changed only under the sequence lock and the read mutex
    std::atomic<bool> m_fileOpen{ false }; // mirrors m_seqFile for lock-free readers
    // Counts changes of m_seqFile (made under the read mutex), so that the
    // reader can tell a frame of a file that has gone from one of the new.
    std::atomic<uint64_t> m_fileGeneration{ 0 };
    // The first damaged frame the reader met in the file of generation
    // m_damageGeneration (both under m_frameLock).
    uint64_t m_damageGeneration = 0;
    int m_firstDamagedFrame = -1;
    std::atomic<int> m_seqStarting{ 0 };
    std::atomic<int> m_seqPaused{ 0 };
    std::atomic<int> m_seqStepTime{ 50 };
    std::atomic<int> m_seqFrameCount{ 0 };
    std::atomic<int> m_seqSingleStep{ 0 };
    std::atomic<int> m_seqSingleStepBack{ 0 };
    std::atomic<float> m_seqRefreshRate{ 20.0f };
    int m_remoteBlankCount = 0;
    std::atomic<bool> m_dataProcessed{ false };
    // Until the player says otherwise, it is idle.
    std::atomic<bool> m_idleBlanking{ true };
    std::atomic<bool> m_blankOnClose{ true };
    // The first frame of a newly opened sequence is in the buffer and has
    // not gone out yet: the next read leaves it there for one tick, so that
    // a read racing the open (right after a blanking close) cannot replace
    // it unsent. Changed under m_dataLock.
    bool m_firstFrameUnsent = false;
    std::atomic<int> m_seekCount{ 0 }; // seeks come from the output thread and the main loop
    int m_blankBetweenSequences = 0;

    // Lock order: m_sequenceLock, then m_blankLock, then m_readLock, then
    // m_dataLock, then m_frameLock; the frame-table, bridge and name locks
    // are leaves.
    std::recursive_mutex m_sequenceLock;
    // Held by a close that blanks after letting the sequence lock go (the
    // blank waits 5 ms first, which the output thread, reading under the
    // sequence lock every frame, must not wait through), taken before the
    // sequence lock is let go; an open takes it before it puts its file in
    // place, so that the blank still goes out before the new sequence's
    // first frame. The output thread takes it only at a sequence's natural
    // end, under the sequence lock with the sequence still running: no
    // close holds it then, and an open holds it only for a moment.
    std::mutex m_blankLock;

    // Guards the contents of m_seqData and the data-processed flag that
    // describes them: the output thread holds it while it processes or
    // sends a frame, and a blank or a frame copy from any other thread
    // (closing, going idle, opening) waits for that frame to be done
    // instead of zeroing it under the outputs. Held only for copies and
    // one frame's processing, so the output thread never waits long.
    // Recursive: an effect ending inside processing blanks on the same
    // thread.
    std::recursive_mutex m_dataLock;
    // Under m_dataLock: the frame read whose channels are not in m_seqData
    // yet (null when they are), and the frame whose own buffer the outputs
    // were last prepared from (null when from m_seqData), kept until the
    // next processing, as the outputs may read it again when it is sent;
    // whether the channel data took that frame in since (channels were
    // written), so the outputs are prepared again from it before it goes
    // out.
    FramePtr m_frameAside;
    FramePtr m_preparedFrame;
    bool m_preparedStale = false;

    std::atomic<int> m_lastFrameRead{ -1 };
    std::atomic<bool> m_doneRead{ false };
    std::atomic<bool> m_shuttingDown{ false };
    std::thread m_readThread;

    // Frames read ahead: the reader fills the queue to READ_AHEAD_FULL and
    // starts again once the output has taken it down to READ_AHEAD_LOW.
    static constexpr size_t READ_AHEAD_FULL = 40;
    static constexpr size_t READ_AHEAD_LOW = 30;
    // Queues that keep their storage from frame to frame: a list took a
    // node from the heap for each frame queued and gave it back as the
    // frame left, on the output thread too.
    std::deque<FramePtr> frameCache;
    std::deque<FramePtr> frameHistory;
    FramePtr m_lastFrameData;
    // Frame whose bound presets and effects fired last, so that a frame
    // shown again (paused, late) does not fire them again.
    int64_t m_lastTriggeredFrame = -1;

    std::mutex m_readLock;
    std::mutex m_frameLock;
    std::condition_variable frameLoadSignal;   // wakes the read-ahead thread
    std::condition_variable frameLoadedSignal; // a frame (or the end) is ready

    std::mutex m_frameTableLock; // leaf lock around the three tables
    FrameTable m_presetsToTrigger;
    FrameTable m_effectsToStart;
    FrameTable m_effectsToStop;
};

extern Sequence* sequence;

// The path of the sequence file of that name in the sequences directory;
// empty when there is none, or the name would leave the directory.
std::string LocateSequenceFile(const std::string& name);
// Why LocateSequenceFile finds nothing for the name, naming where it looked
// and the file there whose name differs from it only in letter case.
std::string SequenceFileNotFoundText(const std::string& name);
