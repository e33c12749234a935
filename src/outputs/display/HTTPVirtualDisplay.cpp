/*
 * Streams the preview's pixel changes over HTTP to the connected browsers. On each frame PrepData
 * encodes what changed into m_sseData and SendData writes that event to the clients. One thread
 * accepts connections and sends the response head; a second watches the sockets, discards what
 * clients send, flushes their backlogs and drops dead or idle ones. All three sides share
 * m_clients under m_connListLock, and two event descriptors wake the threads: one for the stop,
 * one for a changed client list or backlog. Init starts the threads, and only the destructor ends
 * them.
 */
#include "HTTPVirtualDisplay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "DaemonPorts.h"
#include "ExceptionBoundary.h"
#include "JsonFieldReader.h"
#include "MonotonicTime.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "version.h"

namespace {

// The ports the previews of this process listen on. SO_REUSEPORT lets a
// second preview bind the port of the first, and the kernel would then hand
// each browser to one of the two at random.
std::mutex heldPortsLock;
std::set<int> heldPorts;

// The largest preview whose positions the stream's six-digit form holds.
constexpr int kMaxStreamSide = (1 << 18) - 1;

// EINTR counts as "try later" too, so an interrupted call does not cost a client its connection.
bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

void signalEvent(const FileDescriptor& event) {
    const uint64_t one = 1;
    // A full counter already wakes the reader.
    [[maybe_unused]] ssize_t n = write(event.get(), &one, sizeof(one));
}

} // namespace

// Shared by the outputs of this class, so event ids do not repeat between two previews in one
// process.
std::atomic<uint64_t> HTTPVirtualDisplayOutput::s_eventCounter{ 0 };

HTTPVirtualDisplayOutput::HTTPVirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount) :
    VirtualDisplayBaseOutput(startChannel, channelCount),
    m_port(32328),
    m_screenSize(0),
    m_running(true),
    m_connectionsChanged(true) {
    LogDebug(VB_CHANNELOUT, "HTTPVirtualDisplayOutput::HTTPVirtualDisplayOutput(%u, %u)\n", startChannel, channelCount);
    m_bytesPerPixel = 3;
    m_bitsPerPixel = 24;
}

HTTPVirtualDisplayOutput::~HTTPVirtualDisplayOutput() {
    LogDebug(VB_CHANNELOUT, "HTTPVirtualDisplayOutput::~HTTPVirtualDisplayOutput()\n");
    Close();
    // The flag is cleared before the event is signalled, so a thread woken by it finds m_running
    // false and leaves its loop. Nobody reads the stop event, so it stays readable and wakes both
    // threads.
    m_running = false;
    if (m_stopEvent.valid()) {
        signalEvent(m_stopEvent);
    }
    // Not joinable when Init failed before the threads were started. Both joins come before the
    // sockets are released, because the threads use m_socket and the event descriptors without a
    // lock.
    if (m_connectionThread.joinable()) {
        m_connectionThread.join();
    }
    if (m_selectThread.joinable()) {
        m_selectThread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_connListLock);
        while (!m_clients.empty()) {
            m_clients.pop_back();
        }
        m_socket.reset();
    }
    // Only an output whose own claim succeeded gives the port back; one refused as a duplicate
    // would otherwise free the port of the output still using it. The listening socket is released
    // before this, so the next claimant does not share the port with it.
    if (m_holdsPort) {
        std::lock_guard<std::mutex> lock(heldPortsLock);
        heldPorts.erase(m_port);
    }
}

bool HTTPVirtualDisplayOutput::ClaimPort() {
    std::string problem;
    if (m_port == ZUV_API_PORT) {
        problem = "port " + std::to_string(m_port) + " is the port of the daemon's HTTP API";
    } else {
        std::lock_guard<std::mutex> lock(heldPortsLock);
        // insert reports false when the port is already in the set, so test and claim are one step
        // under the lock. The claim lasts until the destructor, even if a later step of Init
        // fails.
        if (heldPorts.insert(m_port).second) {
            m_holdsPort = true;
            return true;
        }
        problem = "port " + std::to_string(m_port) + " is the port of another HTTPVirtualDisplay output";
    }
    const std::string& file = GetConfigFile();
    const std::string warning = "HTTPVirtualDisplay output" + (file.empty() ? std::string() : " in " + file) + ": " +
                                problem + " - preview not started";
    LogErr(VB_CHANNELOUT, "%s\n", warning.c_str());
    WarningHolder::AddWarning(warning);
    return false;
}

int HTTPVirtualDisplayOutput::Init(Json::Value config) {
    LogDebug(VB_CHANNELOUT, "HTTPVirtualDisplayOutput::Init()\n");
    if (!VirtualDisplayBaseOutput::Init(config)) {
        return 0;
    }
    JsonFieldReader r(config);
    if (r.has("port")) {
        m_port = r.getInt("port", m_port, 1, 65535);
        if (!r.ok()) {
            LogErr(VB_CHANNELOUT, "Invalid HTTPVirtualDisplay configuration: %s\n", r.error().c_str());
            return 0;
        }
    }
    // A preview that took the API's port would leave the daemon without its
    // API, and browsers asking the API would get the preview's stream.
    if (!ClaimPort()) {
        return 0;
    }

    // The display is the preview itself: scale 1, no offsets.
    m_width = -1;
    m_height = -1;
    if (!InitializePixelMap()) {
        LogErr(VB_CHANNELOUT, "Error, unable to initialize pixel map\n");
        return 0;
    }
    if (m_previewWidth > kMaxStreamSide || m_previewHeight > kMaxStreamSide) {
        LogErr(VB_CHANNELOUT, "Preview of %d x %d is too large to stream; at most %d a side\n", m_previewWidth,
               m_previewHeight, kMaxStreamSide);
        return 0;
    }
    m_screenSize = m_width * m_height * 3;
    // The buffer holds what was last sent of each pixel, not a picture.
    memset(m_virtualDisplay.get(), 0, m_screenSize);
    m_encoder.SetPixels(m_pixels, m_previewHeight);

    // Non-blocking, so that signalling a full counter or reading an empty one returns at once
    // instead of holding up the thread that does it.
    m_stopEvent.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_wakeEvent.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_stopEvent.valid() || !m_wakeEvent.valid()) {
        LogErr(VB_CHANNELOUT, "Could not create event descriptors: %s\n", strerror(errno));
        return 0;
    }

    m_socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_socket.valid()) {
        LogErr(VB_CHANNELOUT, "Could not create socket: %s\n", strerror(errno));
        return 0;
    }
    // If a connection vanishes between poll and accept4, a blocking accept4 would hang there and
    // the thread would no longer notice the stop event.
    fcntl(m_socket.get(), F_SETFL, fcntl(m_socket.get(), F_GETFL) | O_NONBLOCK);
    const int on = 1;
    if (setsockopt(m_socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) < 0) {
        LogErr(VB_CHANNELOUT, "Error turning on SO_REUSEPORT; %s\n", strerror(errno));
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    if (bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        LogErr(VB_CHANNELOUT, "Could not bind socket: %s\n", strerror(errno));
        return 0;
    }
    if (listen(m_socket.get(), 5) < 0) {
        LogErr(VB_CHANNELOUT, "Could not listen on socket: %s\n", strerror(errno));
        return 0;
    }

    // The threads start last, when all they use exists. A failed return above therefore leaves no
    // thread behind, and the destructor releases what was opened until then.
    m_connectionThread = std::thread(RunConnectionThread, this);
    m_selectThread = std::thread(RunSelectThread, this);
    return 1;
}

// Leaves the threads, the clients and the port as they are; the destructor takes those down.
int HTTPVirtualDisplayOutput::Close() {
    LogDebug(VB_CHANNELOUT, "HTTPVirtualDisplayOutput::Close()\n");
    return ChannelOutput::Close();
}

void HTTPVirtualDisplayOutput::PrepData(unsigned char* channelData) {
    LogExcess(VB_CHANNELOUT, "HTTPVirtualDisplayOutput::PrepData(%p)\n", channelData);
    {
        std::lock_guard<std::mutex> lock(m_connListLock);
        if (m_clients.empty() || !m_virtualDisplay) {
            // Nobody to send it to; a client that comes before SendData
            // must not get an old event.
            m_sseData.clear();
            return;
        }
    }
    // exchange takes the request and clears it in one step, so a client that joins later in this
    // pass sets it again for the next frame. With the buffer at zero, each pixel that is not black
    // counts as changed.
    if (m_resendAll.exchange(false)) {
        memset(m_virtualDisplay.get(), 0, m_screenSize);
    }
    // The id is used up even when nothing changed and no event is sent, so clients may see gaps in
    // the numbers.
    const uint64_t id = s_eventCounter.fetch_add(1);
    std::string data;
    if (m_encoder.Encode(m_pixels, channelData, m_virtualDisplay.get(), data)) {
        m_sseData = PreviewEventText(id, data);
        LogExcess(VB_CHANNELOUT, "PixelsChanged: %d, Colors: %d, Data Size: %d\n", m_encoder.ChangedPixels(),
                  m_encoder.Groups(), static_cast<int>(m_sseData.size()));
    } else {
        m_sseData.clear();
    }
}

int HTTPVirtualDisplayOutput::SendData(unsigned char* channelData) {
    if (!m_sseData.empty()) {
        // The chunk is built once for all clients and before taking the lock. m_sseData itself
        // needs no lock, as neither the accept nor the watch thread touches it.
        const std::string chunk = PreviewChunk(m_sseData);
        std::lock_guard<std::mutex> lock(m_connListLock);
        for (size_t i = 0; i < m_clients.size();) {
            // The index moves on only when the client stays: DropClient closes the gap, so the
            // next client is then already at i.
            if (WriteToClient(m_clients[i], chunk)) {
                ++i;
                continue;
            }
            LogInfo(VB_CHANNELOUT, "Dropping preview client on socket %d, connection %d: gone or not reading\n",
                    m_clients[i].socket.get(), static_cast<int>(i));
            DropClient(i);
        }
    }
    return static_cast<int>(m_numChannels);
}

// A client is idle in two cases: it has sent nothing since it connected, or bytes have been
// waiting for it too long. With forMS 5000, a silent client that connected at 1000 is idle from
// 6000 on. One that has spoken and has no backlog does not become idle, however long it stays
// quiet.
bool HTTPVirtualDisplayOutput::IsIdle(const Client& client, int64_t now, int64_t forMS) noexcept {
    if (!client.spoke && now - client.connectedMS >= forMS) {
        return true;
    }
    return !client.backlog.empty() && now - client.stuckSinceMS >= forMS;
}

// Returns false only when the connection has failed; true may still leave bytes waiting.
// stuckSinceMS is reset only once the backlog is empty, so partial progress does not restart the
// idle time. The caller holds m_connListLock.
bool HTTPVirtualDisplayOutput::FlushClient(Client& client) {
    while (!client.backlog.empty()) {
        const ssize_t n =
            send(client.socket.get(), client.backlog.data(), client.backlog.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            return wouldBlock(errno);
        }
        client.backlog.erase(0, static_cast<size_t>(n));
    }
    client.stuckSinceMS = 0;
    return true;
}

// Writes without blocking and returns false when the caller should drop the client. Older bytes
// must go first, since a chunk sent past the backlog would land in the middle of another one. If
// the socket takes 600 of 1000 bytes, 400 wait; a following chunk of 500 joins them as a whole,
// making 900, or the client is dropped if that exceeds MAX_CLIENT_BACKLOG.
bool HTTPVirtualDisplayOutput::WriteToClient(Client& client, const std::string& bytes) {
    if (!client.backlog.empty()) {
        if (!FlushClient(client)) {
            return false;
        }
        if (!client.backlog.empty()) {
            if (client.backlog.size() + bytes.size() > MAX_CLIENT_BACKLOG) {
                return false;
            }
            client.backlog += bytes;
            return true;
        }
    }
    ssize_t n = send(client.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        if (!wouldBlock(errno)) {
            return false;
        }
        n = 0;
    }
    if (static_cast<size_t>(n) < bytes.size()) {
        // The rest follows when the socket takes it; the watch thread waits
        // for that.
        client.backlog.assign(bytes, static_cast<size_t>(n), std::string::npos);
        client.stuckSinceMS = MonotonicMS();
        // The watch thread may be in a poll that does not ask for POLLOUT on this socket; waking
        // it makes it build the list again with that flag.
        WakeSelectThread();
    }
    return true;
}

// Call with m_connListLock held. The erase shifts later clients down and invalidates references
// and iterators into m_clients, so callers log first and do not touch the client afterwards. The
// wake makes the watch thread stop polling the dropped socket.
void HTTPVirtualDisplayOutput::DropClient(size_t index) {
    m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(index));
    m_connectionsChanged = true;
    WakeSelectThread();
}

void HTTPVirtualDisplayOutput::WakeSelectThread() {
    if (m_wakeEvent.valid()) {
        signalEvent(m_wakeEvent);
    }
}

void HTTPVirtualDisplayOutput::RunConnectionThread(HTTPVirtualDisplayOutput* output) {
    LogDebug(VB_CHANNELOUT, "Started ConnectionThread()\n");
    // An exception that left a thread's function would end the whole process, hence the wrapper
    // here and in RunSelectThread.
    CatchAndLog(VB_CHANNELOUT, "Preview connection thread ended on an error", [&] { output->ConnectionThread(); });
}

void HTTPVirtualDisplayOutput::RunSelectThread(HTTPVirtualDisplayOutput* output) {
    LogDebug(VB_CHANNELOUT, "Started SelectThread()\n");
    CatchAndLog(VB_CHANNELOUT, "Preview watch thread ended on an error", [&] { output->SelectThread(); });
}

// Sends the response head as soon as a client is accepted, without waiting for its request;
// SelectThread reads and discards that later.
void HTTPVirtualDisplayOutput::ConnectionThread() {
    SetThreadName("ZUV-HTTPVD-Con");
    bool acceptFailing = false;
    while (m_running) {
        // Nothing to do until a client or the stop comes, so no timeout:
        // a daemon at rest never wakes this thread.
        pollfd fds[2] = { { m_socket.get(), POLLIN, 0 }, { m_stopEvent.get(), POLLIN, 0 } };
        if (poll(fds, 2, -1) <= 0 || !m_running || fds[1].revents) {
            continue;
        }
        FileDescriptor client(accept4(m_socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client.valid()) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                // Out of descriptors or memory: the connection waits in the
                // backlog until there is room.
                if (!acceptFailing) {
                    LogWarn(VB_CHANNELOUT, "Could not accept a preview connection: %s\n", strerror(errno));
                }
                // The waiting connection keeps the listening socket readable, so without the 100
                // ms pause this loop would spin. Polling the stop event instead of sleeping lets a
                // shutdown cut the pause short, and the flag limits the warning to one per run of
                // failures.
                acceptFailing = true;
                pollfd stop = { m_stopEvent.get(), POLLIN, 0 };
                poll(&stop, 1, 100);
            }
            continue;
        }
        acceptFailing = false;
        const std::string head = PreviewResponseHead(GetTimeStr("%a %b %d %H:%M:%S %Z %Y"), getZUVVersion());

        std::lock_guard<std::mutex> lock(m_connListLock);
        if (m_clients.size() >= MAX_CLIENTS) {
            // Connections that only hold a place must not lock viewers out.
            const int64_t now = MonotonicMS();
            // New clients join at the end of the list, so this finds the longest connected one
            // that counts as idle.
            const auto idle = std::find_if(m_clients.begin(), m_clients.end(),
                                           [now](const Client& c) { return IsIdle(c, now, IDLE_EVICT_MS); });
            if (idle == m_clients.end()) {
                LogWarn(VB_CHANNELOUT, "Already %d preview clients; closing a new connection\n",
                        static_cast<int>(m_clients.size()));
                continue;
            }
            const size_t index = static_cast<size_t>(idle - m_clients.begin());
            LogInfo(VB_CHANNELOUT, "Dropping idle preview client on socket %d, connection %d for a new one\n",
                    idle->socket.get(), static_cast<int>(index));
            DropClient(index);
        }
        // The client is stored before the head is written, because unsent bytes go into its
        // backlog. The lock is held across both, so SendData cannot put an event ahead of the
        // head.
        m_clients.push_back({ m_nextSerial++, std::move(client), std::string(), MonotonicMS() });
        if (!WriteToClient(m_clients.back(), head)) {
            DropClient(m_clients.size() - 1);
            continue;
        }
        // The next event carries every lit pixel, to old and new clients.
        m_resendAll = true;
        m_connectionsChanged = true;
        WakeSelectThread();
    }
}

// Each pass copies the sockets under the lock, polls without it so that SendData is not held up,
// then takes the lock again to act on the results. The client list may change in between, so
// results are matched by serial: a list position or descriptor number could belong to another
// client by then.
void HTTPVirtualDisplayOutput::SelectThread() {
    SetThreadName("ZUV-HTTPVD-Sel");
    std::vector<pollfd> fds;
    std::vector<uint64_t> serials;
    while (m_running) {
        // The flag only decides whether the line is logged; the poll list is built anew on each
        // pass.
        if (m_connectionsChanged.exchange(false)) {
            LogDebug(VB_CHANNELOUT, "Connection list changed, rebuilding active_fd-set\n");
        }
        fds.clear();
        serials.clear();
        fds.push_back({ m_stopEvent.get(), POLLIN, 0 });
        fds.push_back({ m_wakeEvent.get(), POLLIN, 0 });
        int timeoutMS = -1;
        {
            std::lock_guard<std::mutex> lock(m_connListLock);
            for (const Client& c : m_clients) {
                // POLLOUT is asked for only while bytes wait. A socket with room is always
                // writable, so asking every time would make poll return at once, over and over.
                fds.push_back({ c.socket.get(), static_cast<short>(POLLIN | (c.backlog.empty() ? 0 : POLLOUT)), 0 });
                serials.push_back(c.serial);
            }
            timeoutMS = msUntilIdleCheck(MonotonicMS());
        }
        const int ready = poll(fds.data(), fds.size(), timeoutMS);
        if (ready < 0) {
            if (errno != EINTR) {
                LogErr(VB_CHANNELOUT, "Main select() failed\n");
                pollfd stop = { m_stopEvent.get(), POLLIN, 0 };
                poll(&stop, 1, 100);
            }
            continue;
        }
        if (ready == 0) {
            std::lock_guard<std::mutex> lock(m_connListLock);
            dropIdleClients();
            continue;
        }
        if (fds[0].revents) {
            continue;
        }
        // Reading sets the counter back to 0, however many wakes it has gathered; left unread, it
        // would make each later poll return immediately.
        if (fds[1].revents) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = read(m_wakeEvent.get(), &count, sizeof(count));
        }

        std::lock_guard<std::mutex> lock(m_connListLock);
        // Runs backwards so that dropping client i moves only clients already handled.
        for (size_t i = m_clients.size(); i-- > 0;) {
            Client& c = m_clients[i];
            const auto at = std::find(serials.begin(), serials.end(), c.serial);
            if (at == serials.end()) {
                continue; // came after the poll
            }
            // The first two entries are the stop and wake events, so serials[0] belongs to fds[2]
            // and serials[2] to fds[4].
            const short events = fds[2 + (at - serials.begin())].revents;
            const int fd = c.socket.get();
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                char discard[1024];
                // Hang-ups and socket errors come through here as well, as a result of 0 or an
                // error code. One read is enough: if more than 1024 bytes are waiting, the next
                // poll reports the socket again.
                const ssize_t n = recv(fd, discard, sizeof(discard), MSG_DONTWAIT);
                if (n > 0) {
                    c.spoke = true;
                    LogDebug(VB_CHANNELOUT, "Data read from socket %d, connection %d \n", fd, static_cast<int>(i));
                } else if (n == 0) {
                    LogDebug(VB_CHANNELOUT, "Closing socket %d, connection %d\n", fd, static_cast<int>(i));
                    DropClient(i);
                    continue;
                } else if (!wouldBlock(errno)) {
                    LogErr(VB_CHANNELOUT, "Read failed for socket %d, connection %d.  Closing connection.\n", fd,
                           static_cast<int>(i));
                    DropClient(i);
                    continue;
                }
            }
            if ((events & POLLOUT) && !FlushClient(c)) {
                LogDebug(VB_CHANNELOUT, "Closing socket %d, connection %d\n", fd, static_cast<int>(i));
                DropClient(i);
            }
        }
        // Steady traffic can keep poll from ever timing out, so idle clients are looked for after
        // ordinary wakes too.
        dropIdleClients();
    }
}

int HTTPVirtualDisplayOutput::msUntilIdleCheck(int64_t now) const noexcept {
    // Only a client that has not spoken or has bytes waiting can turn
    // idle; anything that changes that (a new client, a new backlog) wakes
    // the watch thread, which then looks again.
    int64_t due = INT64_MAX;
    for (const Client& c : m_clients) {
        if (!c.spoke) {
            due = std::min(due, c.connectedMS + IDLE_CLIENT_MS);
        }
        if (!c.backlog.empty()) {
            due = std::min(due, c.stuckSinceMS + IDLE_CLIENT_MS);
        }
    }
    if (due == INT64_MAX) {
        return -1;
    }
    // A moment already past gives 0, so poll returns at once. IsIdle compares with >=, so a client
    // is ripe at exactly the time computed here.
    return static_cast<int>(std::clamp<int64_t>(due - now, 0, IDLE_CLIENT_MS));
}

void HTTPVirtualDisplayOutput::dropIdleClients() {
    const int64_t now = MonotonicMS();
    for (size_t i = m_clients.size(); i-- > 0;) {
        if (IsIdle(m_clients[i], now, IDLE_CLIENT_MS)) {
            LogInfo(VB_CHANNELOUT, "Dropping preview client on socket %d, connection %d: idle\n",
                    m_clients[i].socket.get(), static_cast<int>(i));
            DropClient(i);
        }
    }
}
