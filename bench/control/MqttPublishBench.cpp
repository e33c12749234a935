// Messages per second through MosquittoClient::PublishRaw (QoS 1, as the
// MQTT output publishes) to a local mosquitto broker, from one and from four
// threads: "accepted" counts until every call has returned, "delivered"
// until a subscriber has received every message. The program moves itself
// into a private network namespace first (root needed); the broker listens
// on its loopback only.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>
#include <sched.h>

#include <benchmark/benchmark.h>

#include "mqtt.h"
#include "support/MosquittoBroker.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr int MESSAGES_PER_ITERATION = 20000;

zuvtest::MosquittoBroker* broker = nullptr;
// Borrowed pointer to an object on main's stack. main sets it before the benchmarks run, and it
// stays valid until they have finished.
MosquittoClient* client = nullptr;

// Counts what arrives on the benchmark topic.
class CountingSubscriber {
public:
    // The callbacks are installed before the network thread starts, as they run on that thread. A
    // null id with a clean session makes the library generate a client id.
    explicit CountingSubscriber(int port) {
        m_handle = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_handle, [](mosquitto*, void* self, const mosquitto_message*) {
            // Relaxed order is enough: the count stands alone and no other data is published
            // through it.
            static_cast<CountingSubscriber*>(self)->m_received.fetch_add(1, std::memory_order_relaxed);
        });
        // Subscribing from the connect callback, not after the connect call, means it happens once
        // the connection is up, and again after a reconnect.
        mosquitto_connect_callback_set(m_handle,
                                       [](mosquitto* m, void*, int) { mosquitto_subscribe(m, nullptr, "bench/#", 0); });
        // The flag is set by the broker's acknowledgement. main waits for it, since messages
        // published earlier would not be counted and a pass would wait for them in vain.
        mosquitto_subscribe_callback_set(m_handle, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<CountingSubscriber*>(self)->m_subscribed = true;
        });
        mosquitto_loop_start(m_handle);
        mosquitto_connect_async(m_handle, "127.0.0.1", port, 60);
    }
    ~CountingSubscriber() {
        // The order matters: disconnecting lets the network thread end, loop_stop without force
        // waits for it, and only then may the handle and the members its callbacks use go away.
        mosquitto_disconnect(m_handle);
        mosquitto_loop_stop(m_handle, false);
        mosquitto_destroy(m_handle);
    }
    long received() const { return m_received.load(); }
    bool subscribed() const { return m_subscribed.load(); }

private:
    mosquitto* m_handle = nullptr;
    std::atomic<long> m_received{ 0 };
    std::atomic<bool> m_subscribed{ false };
};

CountingSubscriber* subscriber = nullptr;

void BM_PublishRaw(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    // Four threads send 5,000 messages each, one sends all 20,000. The totals below are built from
    // this rounded share, so they stay right for a thread count that does not divide evenly.
    const int perThread = MESSAGES_PER_ITERATION / threads;
    const std::string message = "255,128,0";
    double acceptedSeconds = 0;
    double deliveredSeconds = 0;
    long failures = 0;
    for (auto _ : state) {
        // The subscriber's count runs on across passes, so each pass works with the difference
        // from here.
        const long before = subscriber->received();
        const auto start = std::chrono::steady_clock::now();
        std::atomic<long> refused{ 0 };
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // The thread number is captured by value because the loop changes it while workers
            // start. The rest can be references, as the workers are joined before those variables
            // go.
            workers.emplace_back([&, t] {
                const std::string topic = "bench/light" + std::to_string(t);
                for (int i = 0; i < perThread; ++i) {
                    if (!client->PublishRaw(topic, message, false, 1)) {
                        refused.fetch_add(1);
                    }
                }
            });
        }
        for (auto& w : workers) {
            w.join();
        }
        const auto accepted = std::chrono::steady_clock::now();
        // Refused messages never arrive, so waiting for them would only run into the timeout: with
        // 4 threads and 3 refusals the target is 19,997.
        const long expected = static_cast<long>(perThread) * threads - refused.load();
        zuvtest::waitFor([&] { return subscriber->received() - before >= expected; }, 120s);
        const auto delivered = std::chrono::steady_clock::now();
        acceptedSeconds += std::chrono::duration<double>(accepted - start).count();
        deliveredSeconds += std::chrono::duration<double>(delivered - start).count();
        failures += refused.load();
        // The time reported for a pass is the one to full delivery; the accepted rate is visible
        // only in its counter.
        state.SetIterationTime(std::chrono::duration<double>(delivered - start).count());
    }
    const double total = static_cast<double>(state.iterations()) * perThread * threads;
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["accepted_per_s"] = total / acceptedSeconds;
    state.counters["delivered_per_s"] = total / deliveredSeconds;
    state.counters["refused"] = static_cast<double>(failures);
}
BENCHMARK(BM_PublishRaw)->ArgNames({ "threads" })->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    std::string why;
    // This comes before the broker and the clients, as a socket belongs to the namespace it was
    // created in.
    if (!zuvtest::EnterPrivateNetNamespace(why)) {
        fprintf(stderr, "needs a private network namespace (run as root): %s\n", why.c_str());
        return 1;
    }
    zuvtest::MosquittoBroker::Options options;
    // Nothing is dropped for a fast publisher or a busy subscriber.
    options.listenerConfig = "max_queued_messages 0\n";
    options.logEveryPacket = false;
    zuvtest::MosquittoBroker b(options);
    if (!b.start()) {
        fprintf(stderr, "broker did not start:\n%s\n", b.log().c_str());
        return 1;
    }
    broker = &b;
    MosquittoClient c("127.0.0.1", b.port(), "");
    mqtt = &c;
    client = &c;
    // Declared last and so destroyed first: the subscriber and then the client go while the broker
    // object still exists.
    CountingSubscriber s(b.port());
    subscriber = &s;
    if (!c.Init("", "", "") || !zuvtest::waitFor([&] { return c.IsConnected() && s.subscribed(); }, 10s)) {
        fprintf(stderr, "clients did not connect\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
