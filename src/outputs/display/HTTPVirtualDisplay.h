#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "PreviewStream.h"
#include "SystemHandles.h"
#include "VirtualDisplayBase.h"

// The preview served to web browsers: a small TCP server of its own answers
// every connection with an endless stream of server-sent events, one per
// output frame with changes, listing the pixels whose colour changed.
//
// Threads: the channel-output thread calls PrepData and SendData; the
// connection thread accepts clients and sends them the response head; the
// watch thread reads and discards what clients send, drops those that went
// away and sends what a slow client could not take at once. Client sockets
// are non-blocking, so no write ever waits on a client.
class HTTPVirtualDisplayOutput : public VirtualDisplayBaseOutput {
public:
    HTTPVirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount);
    virtual ~HTTPVirtualDisplayOutput();

    // Reads the settings and the pixel map, opens the server and starts its
    // threads. Set-up thread.
    virtual int Init(Json::Value config) override;
    // The server keeps running until destruction.
    virtual int Close() override;

    // Builds this frame's event when a client is connected.
    virtual void PrepData(unsigned char* channelData) override;
    // Sends the event to every client; never waits on one.
    virtual int SendData(unsigned char* channelData) override;

    // A client that falls this far behind is dropped; one event is always
    // taken whole when nothing is waiting for the client.
    static constexpr size_t MAX_CLIENT_BACKLOG = 1024 * 1024;
    // Connections beyond this many are closed at once, so viewers cannot
    // use up the daemon's descriptors.
    static constexpr size_t MAX_CLIENTS = 100;
    // A viewer sends its request at once and reads what it is sent. A
    // client that has sent nothing this long after connecting, or has left
    // bytes unread this long, is idle and dropped; when all places are
    // taken, the oldest client idle for IDLE_EVICT_MS makes room for a new
    // one at once.
    static constexpr int64_t IDLE_CLIENT_MS = 5000;
    static constexpr int64_t IDLE_EVICT_MS = 1000;

private:
    struct Client {
        uint64_t serial;
        FileDescriptor socket;
        std::string backlog; // bytes the socket did not take yet, in order
        int64_t connectedMS = 0;
        bool spoke = false;       // something was read from it
        int64_t stuckSinceMS = 0; // when the backlog began; 0 while empty
    };
    // Sent nothing yet, or has bytes waiting, and either has lasted that
    // long by now.
    static bool IsIdle(const Client& client, int64_t now, int64_t forMS) noexcept;

    // Takes the configured port for this output, refusing with a warning
    // one the daemon serves already: the HTTP API's, or another preview's.
    bool ClaimPort();

    void ConnectionThread();
    void SelectThread();
    static void RunConnectionThread(HTTPVirtualDisplayOutput* output);
    static void RunSelectThread(HTTPVirtualDisplayOutput* output);

    // Under the connections lock. Sends the bytes after whatever is waiting
    // for the client, keeping what the socket does not take; false when the
    // client must be dropped (gone, or too far behind).
    bool WriteToClient(Client& client, const std::string& bytes);
    // Under the connections lock. Sends what is waiting; false when the
    // client is gone.
    bool FlushClient(Client& client);
    // Under the connections lock: closes and forgets the client at index.
    void DropClient(size_t index);
    // Watch thread, under the connections lock: drops the clients that have
    // been idle too long.
    void dropIdleClients();
    // Under the connections lock: how long the watch thread may wait before
    // a client can turn idle; -1 when none can (it then waits only for
    // descriptors).
    int msUntilIdleCheck(int64_t now) const noexcept;
    // Wakes the watch thread so that it looks at the client list again.
    void WakeSelectThread();

    int m_port;
    bool m_holdsPort = false;
    int m_screenSize;
    FileDescriptor m_socket;
    std::string m_sseData;
    std::atomic<bool> m_running;
    std::atomic<bool> m_connectionsChanged;
    std::thread m_connectionThread;
    std::thread m_selectThread;
    std::mutex m_connListLock;
    std::vector<Client> m_clients;

    // Readable once the output is being destroyed; never read.
    FileDescriptor m_stopEvent;
    // Wakes the watch thread; read by it.
    FileDescriptor m_wakeEvent;
    // Set with a new client: the next event carries every lit pixel.
    std::atomic<bool> m_resendAll{ false };
    uint64_t m_nextSerial = 0;
    PreviewChangeEncoder m_encoder;

    // One event counter for the whole process.
    static std::atomic<uint64_t> s_eventCounter;
};
