#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <json/value.h>

#include "ChannelOutput.h"
#include "CurlHandles.h"
#include "DatagramSockets.h"
#include "SystemHandles.h"
#include "UDPOutputData.h"

// Sending state of one socket key.
class SendSocketInfo {
public:
    // The key's sockets, used in turn; -1 where one could not be opened.
    std::vector<int> sockets;
    // The sockets above that the key opened itself, slot for slot. Empty
    // when it borrows them: from the shared pool of unicast sockets, or
    // forced by their owner.
    std::vector<FileDescriptor> ownSockets;
    int errCount = 0;
    int nextSocket = -1;
};

// The datagrams of one frame, by socket key, and the sockets they go out on.
class UDPOutputMessages {
public:
    UDPOutputMessages() = default;
    UDPOutputMessages(const UDPOutputMessages&) = delete;
    UDPOutputMessages& operator=(const UDPOutputMessages&) = delete;

    std::vector<mmsghdr>& GetMessages(uint32_t key) { return messages[key]; }
    int GetSocket(uint32_t key);
    // The sending state of the key, made empty on first use.
    SendSocketInfo& GetSocketInfo(uint32_t key);
    // The key uses exactly this descriptor from now on; it stays its
    // owner's, who closes it.
    void ForceSocket(uint32_t key, int fd);
    // The same with a socket the key takes over and closes.
    void ForceSocket(uint32_t key, FileDescriptor fd);

    // Empties the lists but keeps their storage for the next frame.
    void clearMessages();
    // Closes the sockets this object owns and forgets every key.
    void clearSockets();

    std::map<uint32_t, std::vector<mmsghdr>> messages;
    std::map<uint32_t, std::unique_ptr<SendSocketInfo>> sockets;

    // Sockets shared by all unicast keys, so that a show with hundreds of
    // controllers needs a bounded number of descriptors.
    std::vector<FileDescriptor> sharedSockets;
    size_t nextShared = 0;
};

// Socket keys that are not destination addresses.
constexpr uint32_t E131_MULTICAST_KEY = 1;
constexpr uint32_t ARTNET_KEY = 6454;
constexpr uint32_t BROADCAST_KEY = 0xFFFFFFFF;

// The channel output that sends every network target of the show.
class UDPOutput : public ChannelOutput {
public:
    UDPOutput(unsigned int startChannel, unsigned int channelCount);
    // The same on other sockets than the kernel's.
    UDPOutput(unsigned int startChannel, unsigned int channelCount, std::unique_ptr<DatagramSockets> network);
    virtual ~UDPOutput();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;

    virtual void PrepData(unsigned char* channelData) override;
    virtual int SendData(unsigned char* channelData) override;

    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

    virtual void StartingOutput() override;
    virtual void StoppingOutput() override;

    virtual void DumpConfig() override;

    // Universe targets copy their channels into packets of their own as the
    // frame is sent, the other targets (with send workers) into a copy as
    // it is prepared: nothing is read after SendData returns.
    virtual bool ReadsChannelsOnlyWhileCalled() const override { return true; }

    // Takes ownership.
    void addOutput(UDPOutputData* output);

    // One reachability pass over the targets.
    void PingControllers(bool onlyFailing);

    static UDPOutput* INSTANCE;

    // The most unicast sockets all keys together use.
    static constexpr size_t MAX_SHARED_SOCKETS = 32;
    // Send workers never outnumber this, however many keys a frame has.
    static constexpr int MAX_WORKERS = 16;
    // sendmmsg takes at most this many messages a call.
    static constexpr size_t MAX_MESSAGES_PER_CALL = 1024;
    // A list sent on the output thread goes out in pieces, the first of this
    // many datagrams, each next one PIECE_GROWTH times the one before, its
    // universes stamped just before it (see StampRun); a piece takes the
    // rest of the list when what would be left is less than the piece
    // after it.
    static constexpr size_t FIRST_STAMPED_PIECE = 8;
    static constexpr size_t PIECE_GROWTH = 4;

    // Read-only views for tests and diagnostics.
    const std::string& GetInterface() const noexcept { return m_interface; }
    const std::list<UDPOutputData*>& GetOutputs() const noexcept { return m_outputs; }
    bool IsNetworkUp() const noexcept { return m_networkUp; }
    size_t SocketCount();
    void ForceSocket(uint32_t key, int fd);

    // The network-interface monitor's callback (see NetworkMonitor).
    void NetworkEvent(int type, int value, const std::string& interface);

private:
    bool InitNetwork();
    void CloseNetwork();
    // Stops the reachability thread and the interface monitor's callback.
    void StopWatching();
    // Waits for the send workers, then empties the lists and closes the
    // sockets.
    void DropSockets();
    FileDescriptor createSocket(int port, bool broadcast);
    SendSocketInfo* findOrCreateSocket(uint32_t key, int count);
    int SharedSocket();
    struct StampRun;
    // Sends the list in calls of at most MAX_MESSAGES_PER_CALL; with a plan,
    // stamps each run of it before the first of its datagrams goes.
    int SendMessages(uint32_t key, SendSocketInfo* info, std::vector<mmsghdr>& msgs,
                     const std::vector<StampRun>* plan = nullptr);
    int SendMessageRange(uint32_t key, SendSocketInfo* info, mmsghdr* msgs, int count);
    void ApplySendResult(uint32_t key, SendSocketInfo* info, int sent, int total, uint64_t elapsedMs, int err);
    // Sends the list and records how it went.
    void SendAndRecord(uint32_t key, SendSocketInfo* info, std::vector<mmsghdr>& msgs,
                       const std::vector<StampRun>* plan = nullptr);
    // Makes m_stampPlans (and m_stampTable) from the universe targets'
    // queued runs.
    void PlanStamps();
    // Stamps the runs of a list's plan from run next on that start before
    // datagram upTo, each whole; runs from the table that follow each other
    // there in one step. Gives the first datagram not stamped yet (end, the
    // list's size, once the plan is done).
    size_t StampPlan(const std::vector<StampRun>& plan, size_t& next, size_t upTo, size_t end);
    void WakePingThread();
    void PingPass(bool onlyFailing);
    bool HasBroadcastSocket();

    void DoPingThread();
    void BackgroundThreadPing();
    void DoWorkThread();
    void BackgroundOutputWork();
    // Drops queued jobs and waits until no worker is still sending; the
    // caller holds the output lock.
    void WaitForOutstandingWork();
    // The bytes the lists of targets other than universe targets point at
    // this frame: the channel data itself, or with send workers a copy of
    // those targets' channels, so that a worker still sending after the
    // wait gave up never reads the next frame being written into the
    // channel data. (Universe targets always send from packets of their
    // own, written only while no worker runs.) The caller holds the output
    // lock.
    unsigned char* FrameBytesToSend(unsigned char* channelData);
    // Whether the lists of a frame are few enough to send without workers.
    static bool FewToSend(const UDPOutputMessages& messages);
    // Whether the lists built for an earlier frame hold for this one: every
    // target still sending or not as it was then, the Art-Net socket they
    // need still open. The caller holds the output lock.
    bool ListsStillHold();

    std::unique_ptr<DatagramSockets> m_network;
    bool m_enabled = false;
    bool m_threaded = true;
    // This frame's lists go out on the calling thread: a worker's wake-up
    // costs more than sending a few datagrams, or the one list there is,
    // and can come late on a busy machine. Decided when the frame is
    // prepared (from the frame before), so that the lists of a frame sent
    // by workers always point into the copy. Under the output lock.
    bool m_sendInline = false;
    bool m_inlineNext = false;
    std::string m_interface;
    sockaddr_in m_localAddress{};
    std::atomic<bool> m_networkUp{ false };
    std::list<UDPOutputData*> m_outputs;

    std::mutex m_outputLock;
    UDPOutputMessages m_messages;
    // The workers' copy of the frame; rewritten only once no worker sends.
    std::vector<unsigned char> m_frameCopy;
    // The targets of the prepared frame whose headers are stamped at each
    // send. Under the output lock.
    std::vector<UniverseOutputData*> m_stampOnSend;
    // Where each universe target's datagrams lie in its list, by list, in
    // list order: a list sent on the output thread is stamped piece by
    // piece as it goes, so that its first datagrams leave at the tick
    // instead of after every universe of the frame was copied. A run
    // without target is stamped from m_stampTable, one entry a datagram
    // from entry on; a target that stamps itself is named. Made with the
    // lists, emptied with them. Under the output lock.
    struct StampRun {
        size_t first;
        size_t end;
        UniverseOutputData* target;
        size_t entry;
    };
    std::map<const std::vector<mmsghdr>*, std::vector<StampRun>> m_stampPlans;
    // The stamps of the targets that let the output do them (see
    // UniverseOutputData::AppendStamps), list by list in list order: a
    // frame's stamp reads this one array instead of every target's fields
    // spread over their objects. The channels come from m_stampFrom, the
    // channel data the frame was prepared from.
    std::vector<UniverseStamp> m_stampTable;
    const unsigned char* m_stampFrom = nullptr;
    // How far into m_stampTable the lines of the stamps to come were
    // fetched (see UniverseOutputData::Stamp).
    size_t m_stampFetched = 0;
    // The targets of the plans that stamp themselves, told at every frame
    // which channel data to stamp from.
    std::vector<UniverseOutputData*> m_selfStamped;
    // The targets of m_stampOnSend in no plan (they queued nothing), which
    // a frame sent here stamps before its lists: looked up once, not read
    // target by target ahead of every frame's first datagram.
    std::vector<UniverseOutputData*> m_stampUnplanned;
    // Each target of m_outputs as a universe target (null for the others),
    // in the same order; and m_outputs itself as a vector, which a frame's
    // look at every target reads in one run instead of node by node.
    std::vector<UniverseOutputData*> m_universeTargets;
    std::vector<UDPOutputData*> m_targets;
    // The lists in m_messages are kept for the next frames (only the
    // headers and channels are stamped again as they go out) while
    // m_listsKept holds: every target they list is a universe target that
    // does not de-duplicate, and ListsStillHold. Otherwise they are built
    // anew every frame. m_listed says, target by target in the order of
    // m_outputs, whether it is in them. Under the output lock.
    bool m_listsKept = false;
    std::vector<char> m_listed;
    bool m_listsNeedArtNetSocket = false;

    std::thread m_pingThread;
    std::atomic<bool> m_runPingThread{ true };
    // Serialises check passes (and the curl handle they use).
    std::mutex m_pingLock;
    // Guards only the wake-up flag, so waking never waits for a pass.
    std::mutex m_pingWakeLock;
    std::condition_variable m_pingCond;
    bool m_pingWake = false;
    CurlMulti m_curlMulti;

    struct Job {
        uint32_t key;
        SendSocketInfo* info;
        std::vector<mmsghdr>* msgs;
        uint64_t generation;
    };
    // The frame's jobs; its storage is reused every frame.
    std::vector<Job> m_jobs;
    std::mutex m_workLock;
    std::condition_variable m_workCond;
    std::condition_variable m_doneCond;
    std::deque<Job> m_workQueue;
    std::vector<std::thread> m_workers;
    std::atomic<bool> m_runWorkers{ true };
    std::atomic<int> m_doneCount{ 0 };
    std::atomic<int> m_aliveWorkers{ 0 };
    int m_busyWorkers = 0;     // under m_workLock
    uint64_t m_generation = 0; // under m_workLock

    int m_networkCallbackId = -1;
};
