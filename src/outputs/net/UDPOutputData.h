#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <json/value.h>

class UDPOutputMessages;

// One network target of the UDP output: a destination, a channel range and
// a protocol encoder. The order of the virtual operations is the interface
// that targets in other plug-in libraries implement.
//
// Threads: a target is made, configured and deleted on the thread that sets
// up and closes the outputs. The channel-output thread prepares its frames
// under the UDP output's lock and only while the target is valid and
// active. The reachability checks (their own thread, the output's start-up
// and the interface monitor's events) read the address and may change
// "valid" and "failCount" meanwhile.
class UDPOutputData {
public:
    // Reads the fields every target has. Making a target never fails: one
    // that cannot use its configuration disables itself with a warning.
    explicit UDPOutputData(const Json::Value& config);
    virtual ~UDPOutputData();
    UDPOutputData(const UDPOutputData&) = delete;
    UDPOutputData& operator=(const UDPOutputData&) = delete;

    // Whether the target is one controller whose reachability can be
    // checked (a unicast address). Any thread; must not block.
    virtual bool IsPingable() = 0;
    // Whether the user wants it checked. Any thread; must not block.
    virtual bool Monitor() const { return monitor; }

    // Appends this frame's datagrams to the per-socket lists of msgs.
    // Channel-output thread. The vectors may point into channelData and the
    // target's own buffers: a late send worker may read them until the
    // next call.
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) = 0;
    // Called once every target has prepared the frame, for what must follow
    // all of them (a sync packet). Channel-output thread.
    virtual void PostPrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {}

    // Logs the configuration at debug level. Set-up thread.
    virtual void DumpConfig() = 0;
    // The channels the target reads, 0-based, both inclusive. Set-up thread.
    virtual void GetRequiredChannelRange(int& first, int& last);

    // The channel-output thread starting and about to stop sending; only
    // valid, active targets are told.
    virtual void StartingOutput() {}
    virtual void StoppingOutput() {}

    // The protocol's name in warnings ("e1.31", "ArtNet"...); a text that
    // lives as long as the program. Any thread.
    virtual const std::string& GetOutputTypeString() const { return UNKNOWN_TYPE; }

    std::string description;
    bool active = true;
    // Written by the reachability checks while the output thread reads it.
    // Beside "active", on the line the output thread reads of every target
    // each frame to see whether its lists still hold.
    std::atomic<bool> valid{ true };
    int startChannel = 0;
    int channelCount = 0;
    int type = 0;
    std::string address;

    bool monitor = true;
    std::atomic<int> failCount{ 0 };

    bool deDuplicate = false;
    int skippedFrames = 0;
    std::vector<unsigned char> lastFrame;

    static const std::string UNKNOWN_TYPE;

    // Whether the address did not resolve when the target was made (the
    // target then never sends), and the warning it gave for it.
    bool AddressUnresolved() const noexcept { return m_unresolved; }
    static std::string UnresolvedWarning(const std::string& address) {
        return "Could not resolve host name " + address + " - disabling output";
    }
    // An address written with a port ("192.168.1.50:5568"): the address
    // before it and the port; false for any other text.
    static bool SplitPort(const std::string& address, std::string& host, std::string& port);
    // Whether the target was made without an address, which it needs (it
    // then never sends), and the warning it gave for it when active.
    bool AddressMissing() const noexcept { return m_noAddress; }
    std::string NoAddressWarning() const;
    // Why the target refused its configuration when it was made (it then
    // never sends), empty when it did not; and the warning it gave for it.
    const std::string& Refusal() const noexcept { return m_refusal; }
    static std::string RefusalWarning(const std::string& refusal) { return refusal + " - disabling output"; }

    // The address in network order. Host names (any letter) are looked up;
    // anything else must be a dotted IPv4 address. ok is false, and 0 is
    // returned, when neither works.
    static in_addr_t toInetAddr(const std::string& address, bool& ok);

protected:
    // Whether the unit of count channels at offset into the range starting
    // at channel start (0-based) must go out this frame.
    bool NeedToOutputFrame(const unsigned char* channelData, int start, int offset, int count);
    // Keeps a copy of count channels from start for the next comparison.
    void SaveFrame(const unsigned char* channelData, int start, int count);
    // The bookkeeping after all units of a frame.
    void FinishFrame(const unsigned char* channelData, bool anySkipped, bool anySent, int length);

    // Clears the target for good with a user warning naming the reason.
    void Disable(const std::string& warning);
    // The same for a configuration the target cannot use, kept as its
    // Refusal.
    void Refuse(const std::string& refusal);

    // Whether count channels from the (1-based) start channel lie inside
    // the channel data. A target whose channels do not is refused rather
    // than read out of bounds, for the reason DoesNotFit(subject) gives:
    // subject + " does not fit in the channel data".
    bool ChannelsFit(int64_t count) const noexcept;
    static std::string DoesNotFit(const std::string& subject);

    // The target's address in network order. One that does not resolve, or
    // none at all, marks the target invalid, disables it with a warning when
    // active and gives 0.
    in_addr_t ResolveAddress();

    // Queues one datagram of iovlen vectors to the destination.
    static void AddMessage(std::vector<mmsghdr>& list, sockaddr_in* destination, iovec* iov, size_t iovlen);

private:
    bool m_unresolved = false;
    bool m_noAddress = false;
    std::string m_refusal;
};

// The stamp of one queued universe as the UDP output's flat table holds it:
// the universe's header byte at counterIndex counted up by one (none when
// -1), then channelCount channels from channelOffset in the channel data
// copied behind its headerLength bytes of header.
struct UniverseStamp {
    unsigned char* header;
    uint32_t channelOffset;
    uint16_t headerLength;
    uint16_t channelCount;
    int counterIndex;
};

// A target sending universeCount universes of channelCount channels each,
// from consecutive channels, one datagram a universe: its header, then its
// channels.
class UniverseOutputData : public UDPOutputData {
public:
    explicit UniverseOutputData(const Json::Value& config) : UDPOutputData(config) {}

    virtual void GetRequiredChannelRange(int& first, int& last) override;

    // Readies the universes the last PrepareData queued as they go to the
    // kernel: the per-datagram fields (sequence numbers), once for every
    // send, so that a frame prepared twice skips no number and a frame sent
    // twice repeats none; and the channels copied into the universes'
    // packets as they are in the channel data at that moment, so that
    // channels written between preparing and sending go out. Channel-output
    // thread, under the output's lock, while no send worker runs (the
    // workers read the packets).
    virtual void StampQueuedUniverses();

    // Appends to table, in their order, the stamps of the universes the last
    // PrepareData queued, when those entries do all StampQueuedUniverses
    // would (see CountedHeaderByte): the UDP output then stamps a frame from
    // one array instead of reading target after target. False, with nothing
    // appended, when the target's own stamp must run. Channel-output
    // thread, under the output's lock.
    bool AppendStamps(std::vector<UniverseStamp>& table) const;
    // Does the stamps [first, end) of such a table of size entries, the
    // channels read from channelData (none copied when it is null). The
    // lines of the stamps that come next (the channels they copy, the
    // header byte they count up, the datagram's head and first line that
    // the kernel reads) are fetched a few entries ahead, past end too;
    // fetched says up to which entry that was done, so that a run stamped
    // right after the one before it fetches each entry's lines once.
    static void Stamp(const UniverseStamp* table, size_t size, size_t first, size_t end,
                      const unsigned char* channelData, size_t& fetched) noexcept;

    static constexpr int MAX_UNIVERSE_CHANNELS = 512;

    int universe = 0;
    int universeCount = 1;

    // The header of the universe at index: the start of its packet.
    unsigned char* Header(int index) { return m_packets.data() + m_packetOffsets[index]; }

    // Whether the last PrepareData queued any universe, and forgetting what
    // it queued. The UDP output keeps a frame's lists for the frames after
    // it while nothing they depend on changes: a universe target queues the
    // same datagrams (the same packets, destinations and vectors) frame
    // after frame unless it de-duplicates, so only the stamp is redone,
    // from the frame's own channel data.
    // Channel-output thread, under the output's lock.
    bool HasQueued() const noexcept { return !m_queued.empty(); }
    void ForgetQueued() noexcept {
        m_queued.clear();
        m_queuedFrom = nullptr;
        m_queuedList = nullptr;
    }
    // The list the last PrepareData queued the universes to, and where in
    // it they lie, [first, end): one run, in the order of the universes.
    // Null when none were queued.
    const std::vector<mmsghdr>* QueuedList() const noexcept { return m_queuedList; }
    size_t QueuedFirst() const noexcept { return m_queuedFirst; }
    size_t QueuedEnd() const noexcept { return m_queuedFirst + m_queued.size(); }
    // The universes queued last go out again with the channels of this
    // frame, read from channelData as the frame is sent.
    void RequeueFrom(const unsigned char* channelData) noexcept {
        if (!m_queued.empty()) {
            m_queuedFrom = channelData;
        }
    }

protected:
    // Reads "id", "priority" and "universeCount" (at least 1), and refuses
    // with a warning a run the packets or the channel buffer cannot hold:
    // 0 or more than 512 channels a universe, channels beyond the buffer, or
    // universe numbers above maxUniverse. False, with universeCount 0, when
    // refused.
    bool ReadUniverseRun(const Json::Value& config, const std::string& protocol, int maxUniverse, int& priority);

    // Appends the next universe's packet: a copy of its header, then room
    // for its channels.
    void AddUniverse(std::unique_ptr<unsigned char[]> header, size_t headerLength);

    // Queues the datagram of every universe whose channels must go out this
    // frame and does the frame's bookkeeping. Each datagram is one vector,
    // the universe's packet, whose channels are copied from channelData
    // when the frame is sent, so channelData must live until then (the
    // channel buffer does). (One piece costs the kernel less than a header
    // and the channels apart, and a worker still sending after the output
    // thread moved on never reads the next frame.)
    void QueueUniverses(unsigned char* channelData, std::vector<mmsghdr>& list);
    // Where the universe at index goes; lives as long as the target.
    // Channel-output thread.
    virtual sockaddr_in* UniverseDestination(int index) = 0;
    // Sets the per-datagram header fields of a universe about to be sent,
    // in its header (Header(index) of the universe). Channel-output thread.
    virtual void StampUniverse(unsigned char* header) {}
    // The index in a universe's header of the one byte StampUniverse counts
    // up by one, when that is all it does and StampQueuedUniverses is the
    // base's; -1 (the target stamps itself) otherwise.
    virtual int CountedHeaderByte() const { return -1; }

private:
    // What the kernel reads of a universe besides its packet, kept on the
    // cache line before the packet: the datagram's destination and vector.
    // The send then reads one run of memory a universe, most of it just
    // written by the stamp, instead of lines scattered over the target.
    struct SlotHead {
        sockaddr_in destination;
        iovec vector;
    };
    static constexpr size_t SLOT_HEAD = 64; // a line before each packet's header
    SlotHead* Head(int index) {
        return reinterpret_cast<SlotHead*>(m_packets.data() + m_packetOffsets[index] - SLOT_HEAD);
    }

    // The universes the last PrepareData queued, and the channel data they
    // were queued from. Each with what its stamp needs, so that a frame's
    // stamp reads one run of these instead of the slots' tables.
    struct QueuedUniverse {
        int index;
        unsigned char* header;
        size_t headerLength;
    };
    std::vector<QueuedUniverse> m_queued;
    const unsigned char* m_queuedFrom = nullptr;
    const std::vector<mmsghdr>* m_queuedList = nullptr;
    size_t m_queuedFirst = 0;
    // Every universe's slot, each starting on a cache line: its head, then
    // its packet (header, then room for its channels). Packets are
    // rewritten only by StampQueuedUniverses. Made whole by the
    // constructors (AddUniverse), so pointers into it hold.
    std::vector<unsigned char> m_packets;
    std::vector<size_t> m_packetOffsets; // of each packet's header
    std::vector<size_t> m_headerLengths;
};
