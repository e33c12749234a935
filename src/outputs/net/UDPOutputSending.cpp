#include "UDPOutput.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include <arpa/inet.h>

#include "ExceptionBoundary.h"
#include "OutputScheduling.h"
#include "common.h"
#include "log.h"

// ------------------------------------------------------- UDPOutputMessages

int UDPOutputMessages::GetSocket(uint32_t key) {
    auto it = sockets.find(key);
    if (it == sockets.end() || it->second->sockets.empty()) {
        return -1;
    }
    return it->second->sockets[0];
}

SendSocketInfo& UDPOutputMessages::GetSocketInfo(uint32_t key) {
    auto& info = sockets[key];
    if (!info) {
        info = std::make_unique<SendSocketInfo>();
    }
    return *info;
}

void UDPOutputMessages::ForceSocket(uint32_t key, int fd) {
    SendSocketInfo& info = GetSocketInfo(key);
    info.ownSockets.clear();
    info.sockets.assign(1, fd);
    info.nextSocket = 0;
}

void UDPOutputMessages::ForceSocket(uint32_t key, FileDescriptor fd) {
    SendSocketInfo& info = GetSocketInfo(key);
    info.sockets.assign(1, fd.get());
    info.ownSockets.clear();
    info.ownSockets.push_back(std::move(fd));
    info.nextSocket = 0;
}

void UDPOutputMessages::clearMessages() {
    for (auto& [key, list] : messages) {
        list.clear();
    }
}

void UDPOutputMessages::clearSockets() {
    sockets.clear();
    sharedSockets.clear();
    nextShared = 0;
}

// ------------------------------------------------------ UDPOutput sending

namespace {

constexpr uint32_t HIGHEST_WORKER_KEY = 0xFFFFFFFD;
constexpr int SOCKETS_PER_KEY = 5;

// Up to this many datagrams a frame go out on the output thread whatever
// the number of lists: handing them to workers would cost more.
constexpr size_t INLINE_DATAGRAMS = 64;

uint64_t MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

void UDPOutput::DropSockets() {
    // Taken out under the output lock, closed and freed once it is let go:
    // the output thread takes that lock at every frame, and this runs on
    // whatever thread saw the network go.
    decltype(m_messages.sockets) sockets;
    decltype(m_messages.sharedSockets) shared;
    decltype(m_stampPlans) plans;
    std::lock_guard<std::mutex> l(m_outputLock);
    WaitForOutstandingWork();
    m_messages.clearMessages();
    plans.swap(m_stampPlans);
    m_stampTable.clear();
    m_selfStamped.clear();
    m_stampUnplanned.clear();
    sockets.swap(m_messages.sockets);
    shared.swap(m_messages.sharedSockets);
    m_messages.clearSockets();
    m_listsKept = false;
}

size_t UDPOutput::SocketCount() {
    std::lock_guard<std::mutex> l(m_outputLock);
    std::set<int> fds;
    for (const auto& s : m_messages.sharedSockets) {
        fds.insert(s.get());
    }
    for (auto& [key, info] : m_messages.sockets) {
        fds.insert(info->sockets.begin(), info->sockets.end());
    }
    fds.erase(-1);
    return fds.size();
}

void UDPOutput::ForceSocket(uint32_t key, int fd) {
    std::lock_guard<std::mutex> l(m_outputLock);
    WaitForOutstandingWork();
    m_messages.ForceSocket(key, fd);
}

bool UDPOutput::HasBroadcastSocket() {
    return m_messages.GetSocket(BROADCAST_KEY) >= 0;
}

bool UDPOutput::InitNetwork() {
    // The broadcast socket marks an initialised network; other keys may hold
    // a socket forced by another part while the interface was down.
    {
        std::lock_guard<std::mutex> l(m_outputLock);
        if (HasBroadcastSocket()) {
            return true;
        }
    }
    // The address is looked up and the socket made without the output lock,
    // which the output thread takes at every frame; only the result is put
    // in place under it.
    char text[INET_ADDRSTRLEN + 16] = { 0 };
    GetInterfaceAddress(m_interface.c_str(), text, nullptr, nullptr);
    std::string address = text;
    LogDebug(VB_CHANNELOUT, "UDPLocalAddress = %s\n", address.c_str());
    if (startsWith(address, "127")) {
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    // Declared before the lock: one made in vain is closed after it.
    FileDescriptor broadcast = m_network->Open(local, true);
    std::lock_guard<std::mutex> l(m_outputLock);
    if (!HasBroadcastSocket()) {
        m_localAddress = local;
        m_messages.ForceSocket(BROADCAST_KEY, std::move(broadcast));
    }
    return true;
}

void UDPOutput::CloseNetwork() {
    DropSockets();
    PingControllers(false);
}

FileDescriptor UDPOutput::createSocket(int port, bool broadcast) {
    sockaddr_in local = m_localAddress;
    local.sin_port = htons(port);
    return m_network->Open(local, broadcast);
}

int UDPOutput::SharedSocket() {
    auto& pool = m_messages.sharedSockets;
    if (pool.size() < MAX_SHARED_SOCKETS) {
        pool.push_back(createSocket(0, false));
        return pool.back().get();
    }
    size_t i = m_messages.nextShared++ % pool.size();
    if (!pool[i].valid()) {
        pool[i] = createSocket(0, false);
    }
    return pool[i].get();
}

SendSocketInfo* UDPOutput::findOrCreateSocket(uint32_t key, int count) {
    SendSocketInfo& info = m_messages.GetSocketInfo(key);
    // Destination keys draw on the shared pool; the multicast key and the
    // broadcast key have sockets of their own.
    bool shared = key != E131_MULTICAST_KEY && key != BROADCAST_KEY && key != ARTNET_KEY;
    if (info.sockets.empty()) {
        for (int i = 0; i < count; i++) {
            if (shared) {
                info.sockets.push_back(SharedSocket());
            } else {
                info.ownSockets.push_back(createSocket(0, false));
                info.sockets.push_back(info.ownSockets.back().get());
            }
        }
    } else {
        // Opens again what the key owns but could not open before.
        for (size_t i = 0; i < info.ownSockets.size(); i++) {
            if (!info.ownSockets[i].valid()) {
                info.ownSockets[i] = createSocket(0, false);
                info.sockets[i] = info.ownSockets[i].get();
            }
        }
    }
    if (info.nextSocket == -1) {
        info.nextSocket = 0;
    }
    return &info;
}

void UDPOutput::WaitForOutstandingWork() {
    std::unique_lock<std::mutex> l(m_workLock);
    m_workQueue.clear();
    m_generation++;
    m_doneCond.wait(l, [this]() { return m_busyWorkers == 0; });
}

int UDPOutput::SendMessageRange(uint32_t key, SendSocketInfo* info, mmsghdr* msgs, int count) {
    if (info->sockets.empty()) {
        return 0;
    }
    int n = static_cast<int>(info->sockets.size());
    if (info->nextSocket < 0 || info->nextSocket >= n) {
        info->nextSocket = 0;
    }
    int sock = info->sockets[info->nextSocket];
    info->nextSocket = (info->nextSocket + 1) % n;

    errno = 0;
    int sent = 0;
    int pos = 0;
    int lastFailed = -1;
    int reports = 0;
    int result = m_network->Send(sock, msgs, count);
    // Bounded so that a list of failing datagrams cannot spin.
    for (int attempt = 0; attempt < 2 * count + 10; attempt++) {
        if (result > 0) {
            sent += result;
            pos += result;
        }
        if (pos >= count) {
            break;
        }
        int err = result < 0 ? errno : EAGAIN;
        if (reports < 10) {
            reports++;
            LogErr(VB_CHANNELOUT,
                   "sendmmsg() failed for UDP output (key: %X   Socket: %d   output count: %d/%d) with error: %d   "
                   "%s\n",
                   key, sock, sent, count, err, strerror(err));
        }
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
            if (key == BROADCAST_KEY || reports >= 10) {
                break;
            }
            // Try a spare socket of the key.
            int tries = 0;
            do {
                sock = info->sockets[info->nextSocket];
                info->nextSocket = (info->nextSocket + 1) % n;
            } while (sock < 0 && ++tries < n);
            if (sock < 0) {
                break;
            }
        } else if (result < 0) {
            // A datagram that fails twice in a row is dropped so that the
            // rest of the list still goes out; the first failure may be an
            // error left on the socket by an earlier datagram.
            if (lastFailed == pos) {
                pos++;
                if (pos >= count) {
                    break;
                }
            } else {
                lastFailed = pos;
            }
        }
        errno = 0;
        result = m_network->Send(sock, msgs + pos, count - pos);
    }
    return sent;
}

int UDPOutput::SendMessages(uint32_t key, SendSocketInfo* info, std::vector<mmsghdr>& msgs,
                            const std::vector<StampRun>* plan) {
    if (msgs.empty()) {
        return 0;
    }
    // The datagrams before `ready` are stamped or need no stamp.
    size_t next = 0;
    size_t ready = plan && !plan->empty() ? (*plan)[0].first : msgs.size();
    size_t piece = FIRST_STAMPED_PIECE;
    int sent = 0;
    for (size_t start = 0; start < msgs.size();) {
        if (plan) {
            // Each call costs the kernel a few microseconds of its own (as
            // much as a few datagrams): pieces grow fast and a short tail
            // goes with the piece before it. Only the first datagrams of a
            // frame must not wait for the copy of the rest, and stamping is
            // a small part of sending, so a larger piece holds its own
            // datagrams back by little.
            const size_t left = msgs.size() - start;
            const size_t want = left < piece + piece * PIECE_GROWTH ? left : piece;
            if (ready < start + want) {
                ready = StampPlan(*plan, next, start + want, msgs.size());
            }
            // No call takes more than MAX_MESSAGES_PER_CALL anyway.
            piece = std::min(piece * PIECE_GROWTH, MAX_MESSAGES_PER_CALL);
        }
        const size_t end = std::min({ msgs.size(), start + MAX_MESSAGES_PER_CALL, std::max(ready, start + 1) });
        sent += SendMessageRange(key, info, msgs.data() + start, static_cast<int>(end - start));
        start = end;
    }
    return sent;
}

size_t UDPOutput::StampPlan(const std::vector<StampRun>& plan, size_t& next, size_t upTo, size_t end) {
    while (next < plan.size() && plan[next].first < upTo) {
        const StampRun& run = plan[next++];
        if (run.target) {
            run.target->StampQueuedUniverses();
            continue;
        }
        // The runs from the table that follow on in it go with this one:
        // a show of many targets of a universe or a few has a run each.
        size_t entryEnd = run.entry + (run.end - run.first);
        while (next < plan.size() && plan[next].first < upTo && !plan[next].target && plan[next].entry == entryEnd) {
            entryEnd += plan[next].end - plan[next].first;
            ++next;
        }
        UniverseOutputData::Stamp(m_stampTable.data(), m_stampTable.size(), run.entry, entryEnd, m_stampFrom,
                                  m_stampFetched);
    }
    return next < plan.size() ? plan[next].first : end;
}

void UDPOutput::PlanStamps() {
    m_stampPlans.clear();
    m_stampTable.clear();
    m_selfStamped.clear();
    m_stampUnplanned.clear();
    for (auto* target : m_stampOnSend) {
        if (const std::vector<mmsghdr>* list = target->QueuedList()) {
            m_stampPlans[list].push_back({ target->QueuedFirst(), target->QueuedEnd(), target, 0 });
        } else {
            m_stampUnplanned.push_back(target);
        }
    }
    for (auto& [list, runs] : m_stampPlans) {
        std::sort(runs.begin(), runs.end(), [](const StampRun& a, const StampRun& b) { return a.first < b.first; });
        for (StampRun& run : runs) {
            run.entry = m_stampTable.size();
            if (run.target->AppendStamps(m_stampTable)) {
                run.target = nullptr;
            } else {
                m_selfStamped.push_back(run.target);
            }
        }
    }
    m_stampFetched = 0;
}

void UDPOutput::ApplySendResult(uint32_t key, SendSocketInfo* info, int sent, int total, uint64_t elapsedMs, int err) {
    if (elapsedMs <= 100 && sent == total) {
        info->errCount = 0;
        return;
    }
    info->errCount++;
    LogErr(VB_CHANNELOUT,
           "sendmmsg() failed for UDP output (key: %X   output count: %d/%d   time: %u ms    errCount: %d) with "
           "error: %d   %s\n",
           key, sent, total, static_cast<unsigned>(elapsedMs), info->errCount, err, strerror(err));
}

bool UDPOutput::FewToSend(const UDPOutputMessages& messages) {
    size_t lists = 0;
    size_t datagrams = 0;
    for (const auto& [key, list] : messages.messages) {
        if (!list.empty() && key <= HIGHEST_WORKER_KEY) {
            lists++;
            datagrams += list.size();
        }
    }
    return lists <= 1 || datagrams <= INLINE_DATAGRAMS;
}

int UDPOutput::SendData(unsigned char* channelData) {
    bool wakePing = false;
    {
        std::lock_guard<std::mutex> l(m_outputLock);
        if (!m_enabled || !HasBroadcastSocket()) {
            return 0;
        }
        // Headers change only while no worker reads them (a late one may
        // still send this frame's lists). Lists sent here are stamped piece
        // by piece as they go (see m_stampPlans); a target with nothing
        // queued is stamped all the same, as the workers' way does.
        WaitForOutstandingWork();
        for (auto* target : m_stampUnplanned) {
            target->StampQueuedUniverses();
        }
        if (!m_sendInline) {
            for (const auto& [list, runs] : m_stampPlans) {
                size_t next = 0;
                StampPlan(runs, next, list->size(), list->size());
            }
        }
        bool allDone = true;
        if (!m_sendInline) {
            auto start = std::chrono::steady_clock::now();
            std::vector<Job>& jobs = m_jobs;
            jobs.clear();
            for (auto& [key, list] : m_messages.messages) {
                if (!list.empty() && key <= HIGHEST_WORKER_KEY) {
                    jobs.push_back({ key, findOrCreateSocket(key, SOCKETS_PER_KEY), &list, 0 });
                }
            }
            if (!jobs.empty()) {
                std::unique_lock<std::mutex> wl(m_workLock);
                m_doneCount = 0;
                for (auto& j : jobs) {
                    j.generation = m_generation;
                    m_workQueue.push_back(j);
                }
                while (m_aliveWorkers < std::min(MAX_WORKERS, static_cast<int>(m_workQueue.size()))) {
                    m_aliveWorkers++;
                    m_workers.emplace_back([this]() { DoWorkThread(); });
                }
                m_workCond.notify_all();
                const int queued = static_cast<int>(jobs.size());
                allDone = m_doneCond.wait_until(wl, start + std::chrono::milliseconds(50),
                                                [&]() { return m_doneCount == queued; });
            }
        }
        if (allDone) {
            // What the workers did not take goes out here; keys that keep
            // failing wake the reachability checks.
            for (auto& [key, list] : m_messages.messages) {
                if (list.empty()) {
                    continue;
                }
                SendSocketInfo* info = findOrCreateSocket(key, SOCKETS_PER_KEY);
                if (m_sendInline) {
                    auto plan = m_stampPlans.find(&list);
                    SendAndRecord(key, info, list, plan == m_stampPlans.end() ? nullptr : &plan->second);
                } else if (key > HIGHEST_WORKER_KEY) {
                    SendAndRecord(key, info, list);
                }
                if (info->errCount > 2) {
                    wakePing = true;
                    info->errCount = 0;
                }
            }
        }
    }
    // Outside the output lock: a check pass takes the locks the other way.
    if (wakePing) {
        WakePingThread();
    }
    return 1;
}

void UDPOutput::SendAndRecord(uint32_t key, SendSocketInfo* info, std::vector<mmsghdr>& msgs,
                              const std::vector<StampRun>* plan) {
    auto t = std::chrono::steady_clock::now();
    int sent = SendMessages(key, info, msgs, plan);
    int err = errno;
    ApplySendResult(key, info, sent, static_cast<int>(msgs.size()), MillisSince(t), err);
}

void UDPOutput::DoWorkThread() {
    SetThreadName("ZUV-UDPWork");
    CatchAndLog(VB_CHANNELOUT, "UDP output worker failed", [this] { BackgroundOutputWork(); });
    m_aliveWorkers--;
}

void UDPOutput::BackgroundOutputWork() {
    OutputSchedulingFollower scheduling;
    std::unique_lock<std::mutex> l(m_workLock);
    while (m_runWorkers) {
        m_workCond.wait(l, [this]() { return !m_workQueue.empty() || !m_runWorkers; });
        if (!m_runWorkers) {
            break;
        }
        Job job = m_workQueue.front();
        m_workQueue.pop_front();
        if (job.generation != m_generation) {
            continue;
        }
        m_busyWorkers++;
        l.unlock();

        scheduling.follow();
        SendAndRecord(job.key, job.info, *job.msgs);

        l.lock();
        m_busyWorkers--;
        if (job.generation == m_generation) {
            m_doneCount++;
        }
        m_doneCond.notify_all();
    }
}
