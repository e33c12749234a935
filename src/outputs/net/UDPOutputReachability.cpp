/*
 * Finds out which output targets answer on the network and marks them valid or not. A background
 * thread runs a pass at intervals or when woken, and PingControllers can also be called directly,
 * with m_pingLock keeping passes apart. A pass copies the target list under m_outputLock, then
 * does its slow work without that lock, pinging an address at most once. Repeated misses lead
 * first to an HTTP probe and then to the target being taken out; a later answer to either puts it
 * back.
 */
#include "UDPOutput.h"

#include <chrono>
#include <map>
#include <vector>

#include <curl/curl.h>

#include "ExceptionBoundary.h"
#include "Warnings.h"
#include "common.h"
#include "log.h"
#include "ping.h"

// ------------------------------------------------------ reachability checks

namespace {

// The warning is added and removed by this same text, so it must come out the same for a target
// both times.
std::string createWarning(const UDPOutputData* target) {
    return "Cannot Ping " + target->GetOutputTypeString() + " Channel Data Target " + target->address + " " +
           target->description;
}

} // namespace

void UDPOutput::WakePingThread() {
    std::lock_guard<std::mutex> l(m_pingWakeLock);
    m_pingWake = true;
    m_pingCond.notify_all();
}

void UDPOutput::DoPingThread() {
    SetThreadName("ZUV-UDPPing");
    CatchAndLog(VB_CHANNELOUT, "UDP ping thread failed", [this] { BackgroundThreadPing(); });
}

void UDPOutput::BackgroundThreadPing() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        {
            std::unique_lock<std::mutex> l(m_pingWakeLock);
            // The flag keeps a wake that arrives during a pass from being lost: the next wait then
            // ends at once. Otherwise the wait lasts until the deadline.
            m_pingCond.wait_until(l, deadline, [this]() { return m_pingWake || !m_runPingThread; });
            m_pingWake = false;
        }
        if (!m_runPingThread) {
            return;
        }
        PingControllers(false);
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    }
}

void UDPOutput::PingControllers(bool onlyFailing) {
    // This lock is taken before m_outputLock, so a caller must not already hold the output lock.
    std::lock_guard<std::mutex> l(m_pingLock);
    PingPass(onlyFailing);
}

void UDPOutput::PingPass(bool onlyFailing) {
    LogExcess(VB_CHANNELOUT, "Pinging controllers to see what is online\n");
    // The output thread prepares and sends every frame under the output
    // lock: the targets are copied under it into room made beforehand, so
    // that no allocation (a node per target in a list) holds a frame up.
    // Targets are only ever added, so the room runs short at most while
    // they are being added.
    std::vector<UDPOutputData*> targets;
    for (;;) {
        size_t count = 0;
        {
            std::lock_guard<std::mutex> l(m_outputLock);
            count = m_outputs.size();
        }
        targets.reserve(count);
        std::lock_guard<std::mutex> l(m_outputLock);
        // If 40 targets were counted and 41 exist by now, the room may be too short and the loop
        // goes round again.
        if (m_outputs.size() <= targets.capacity()) {
            targets.assign(m_outputs.begin(), m_outputs.end());
            break;
        }
    }
    auto putBack = [](UDPOutputData* o) {
        WarningHolder::RemoveWarning(createWarning(o));
        LogWarn(VB_CHANNELOUT, "Could ping host %s, re-adding to outputs\n", o->address.c_str());
        o->failCount = 0;
        o->valid = true;
    };

    std::map<std::string, int> results;
    std::map<std::string, CurlEasy> probes;
    CURLM* multi = m_curlMulti.get();
    for (auto* o : targets) {
        if (!o->IsPingable() || !o->Monitor() || !o->active || (onlyFailing && o->failCount == 0)) {
            continue;
        }
        auto found = results.find(o->address);
        if (found == results.end()) {
            int fails = o->failCount;
            // The count is the one before this ping: 250 ms with no miss so far, 500 after one,
            // 1000 after two, then 250 again. Targets that share an address reuse the first one's
            // result.
            int timeout = fails == 1 ? 500 : (fails == 2 ? 1000 : 250);
            int r = ping(o->address, timeout);
            found = results.emplace(o->address, r < 1 ? -1 : r).first;
        }
        if (found->second == -1) {
            // For a target that stays silent, the second miss starts the HTTP probe, the third
            // clears valid and adds the warning, and the fifth sets the count back to 0. The cycle
            // then repeats, so a target already out is probed again.
            int fails = ++o->failCount;
            LogDebug(VB_CHANNELOUT, "Could not ping host %s   Fail count: %d   Currently Valid: %d\n",
                     o->address.c_str(), fails, o->valid ? 1 : 0);
            if (fails == 2 && multi && !probes.count(o->address)) {
                CurlEasy curl;
                if (curl) {
                    std::string url = "http://" + o->address;
                    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
                    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
                    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 2000L);
                    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 5000L);
                    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
                    curl_multi_add_handle(multi, curl.get());
                    probes.emplace(o->address, std::move(curl));
                }
            } else if (fails == 3 && o->valid) {
                WarningHolder::AddWarning(createWarning(o));
                LogWarn(VB_CHANNELOUT, "Could not ping host %s, removing from output\n", o->address.c_str());
                o->valid = false;
            } else if (fails > 4) {
                o->failCount = 0;
            }
        } else if (!o->valid) {
            putBack(o);
        }
    }

    // Probes are made only when multi is set, so it is not null past this point.
    if (probes.empty()) {
        return;
    }
    int running = 1;
    while (running) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            break;
        }
        if (running) {
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }
    CURLMsg* msg;
    int left = 0;
    while ((msg = curl_multi_info_read(multi, &left))) {
        // The HTTP status is not looked at: a transfer that ends with CURLE_OK counts as an
        // answer.
        if (msg->msg != CURLMSG_DONE || msg->data.result != CURLE_OK) {
            continue;
        }
        for (auto& [addr, handle] : probes) {
            if (handle.get() != msg->easy_handle) {
                continue;
            }
            for (auto* o : targets) {
                if (o->address == addr && o->IsPingable() && o->Monitor() && o->active) {
                    o->failCount = 0;
                    if (!o->valid) {
                        putBack(o);
                    }
                }
            }
        }
    }
    // Out of the multi handle before the probes' owners clean them up.
    for (auto& [addr, handle] : probes) {
        curl_multi_remove_handle(multi, handle.get());
    }
}
