#include "ImageLoop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "ThreadScheduling.h"
#include "common.h"
#include "log.h"

namespace ImageLoop {

namespace {

struct Loop {
    // Held across the start and the join of the thread, so that a client
    // added while the last one leaves never meets the ending thread.
    std::mutex lifecycle;

    std::mutex lock;
    std::condition_variable wake; // work queued, or the thread is to end
    std::condition_variable idle; // a preparation has ended
    std::deque<Client*> queue;
    Client* busy = nullptr;
    int clients = 0;
    bool running = false;
    bool stopped = false;
    std::thread thread;

    void run() {
        SetThreadName("ZUV-ImageLoop");
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            wake.wait(l, [this] { return !running || !queue.empty(); });
            if (!running) {
                return;
            }
            busy = queue.front();
            queue.pop_front();
            l.unlock();
            try {
                busy->prepareNext();
            } catch (const std::exception& e) {
                LogErr(VB_PLAYLIST, "Image preparation failed: %s\n", e.what());
            } catch (...) {
                LogErr(VB_PLAYLIST, "Image preparation failed\n");
            }
            l.lock();
            busy = nullptr;
            idle.notify_all();
        }
    }
};

// Never destroyed: entries of a playlist still loaded at exit are deleted
// by static destructors, which may run after this unit's.
Loop& loop() {
    static Loop* instance = new Loop;
    return *instance;
}

} // namespace

void add(Client* /*client*/) {
    Loop& lp = loop();
    std::lock_guard<std::mutex> lc(lp.lifecycle);
    {
        std::lock_guard<std::mutex> l(lp.lock);
        lp.clients++;
        if (lp.thread.joinable() || lp.stopped) {
            return;
        }
        lp.running = true;
    }
    lp.thread = StartOrdinaryThread([&lp] { lp.run(); });
}

void remove(Client* client) {
    Loop& lp = loop();
    std::lock_guard<std::mutex> lc(lp.lifecycle);
    bool last = false;
    {
        std::unique_lock<std::mutex> l(lp.lock);
        lp.queue.erase(std::remove(lp.queue.begin(), lp.queue.end(), client), lp.queue.end());
        lp.idle.wait(l, [&] { return lp.busy != client; });
        last = --lp.clients == 0;
        if (last) {
            lp.running = false;
        }
    }
    if (last) {
        lp.wake.notify_all();
        if (lp.thread.joinable()) {
            lp.thread.join();
        }
    }
}

void request(Client* client) {
    Loop& lp = loop();
    {
        std::lock_guard<std::mutex> l(lp.lock);
        if (!lp.running || std::find(lp.queue.begin(), lp.queue.end(), client) != lp.queue.end()) {
            return;
        }
        lp.queue.push_back(client);
    }
    lp.wake.notify_one();
}

void stop() {
    Loop& lp = loop();
    std::lock_guard<std::mutex> lc(lp.lifecycle);
    {
        std::lock_guard<std::mutex> l(lp.lock);
        lp.stopped = true;
        lp.running = false;
        lp.queue.clear();
    }
    lp.wake.notify_all();
    if (lp.thread.joinable()) {
        lp.thread.join();
    }
}

} // namespace ImageLoop
