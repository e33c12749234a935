/*
 * Configures smart receivers and listens to their serial lines. For sending, a chain turns its
 * four ports into a JSON packet of running start channels, and the codec encodes that into the
 * output's buffer. For receiving, each listener opens its UART, and the main loop calls it back
 * when data arrives. Listeners have to be added before the callbacks are registered, as only lines
 * open by then get one.
 */
#include "VortanV5Support.h"

#include <cerrno>
#include <unistd.h>

#include "PinCapabilities.h"
#include "PixelString.h"
#include "VortanV5Codec.h"
#include "log.h"
#include "serialutil.h"

namespace {

constexpr int V5_RECEIVER_KIND = 3;

bool isV5(const PixelString* port) {
    return port && port->receiverKind == V5_RECEIVER_KIND;
}

// Appends the port's entry to the packet's "ports"; true when it is v5.
bool generateConfigJSONForPixelString(const PixelString* port, Json::Value& packet) {
    Json::Value starts(Json::arrayValue);
    // A port that is null or not v5 still gets an entry, just [0], so the entries keep the order
    // of the chain's four ports.
    starts.append(0);
    if (isV5(port)) {
        int sum = 0;
        for (const VirtualString& vs : port->virtualStrings) {
            // Added before the receiver test, so a receiver's own length counts towards the start
            // channel it adds: lengths 100, 0 (a receiver) and 50 give 0, 100, 150.
            sum += vs.mapLength;
            if (vs.isVortanV5SmartReceiver()) {
                starts.append(sum);
            }
        }
        starts.append(sum);
    }
    Json::Value entry;
    entry["startChannels"] = starts;
    packet["ports"].append(entry);
    return isV5(port);
}

} // namespace

Json::Value VortanV5Support::ReceiverChain::configPacket() const {
    Json::Value packet;
    packet["type"] = "config";
    packet["ports"] = Json::Value(Json::arrayValue);
    for (const PixelString* port : ports) {
        generateConfigJSONForPixelString(port, packet);
    }
    return packet;
}

bool VortanV5Support::ReceiverChain::generateConfigPacket(uint8_t* target) const {
    bool anyV5 = false;
    for (const PixelString* port : ports) {
        anyV5 |= isV5(port);
    }
    return anyV5 && encodeVortanV5Packet(configPacket(), target);
}

VortanV5Listener::VortanV5Listener(const Json::Value& description) {
    const Json::Value& name = description.isObject() ? description["pin"] : Json::Value::nullSingleton();
    if (!name.isString()) {
        return;
    }
    const PinCapabilities& pin = PinCapabilities::getPinByName(name.asString());
    if (!pin.ptr() || pin.uart.empty()) {
        return;
    }
    // Cuts the name at the first '-': ttyS1-rx would give /dev/ttyS1, and a name without a '-' is
    // used whole.
    m_device = "/dev/" + pin.uart.substr(0, pin.uart.find('-'));
    fd = SerialOpen(m_device, 800000, "8N1", false);
}

VortanV5Listener::~VortanV5Listener() {
    if (fd >= 0) {
        SerialClose(fd);
    }
}

bool VortanV5Listener::readCallback() {
    if (fd < 0) {
        return false;
    }
    uint8_t buffer[64] = {};
    const ssize_t count = read(fd, buffer, sizeof(buffer));
    // EAGAIN, EWOULDBLOCK and EINTR only mean that nothing was read this time, so the line stays
    // open for the next wake-up.
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // Hung up or broken: a level-triggered loop would wake for it again
        // and again.
        closeLine();
        return false;
    }
    if (count > 0) {
        // A receiver may answer at the line's full speed, up to 64 bytes a
        // read: one line a report interval adds the reads up.
        ++m_readsSinceReport;
        m_bytesSinceReport += static_cast<unsigned long long>(count);
        m_bytesInAll += static_cast<unsigned long long>(count);
        const auto now = std::chrono::steady_clock::now();
        // m_reported lets the first read log at once; later ones add up until the interval has
        // passed.
        if (!m_reported || now - m_lastReport >= kReportInterval) {
            LogDebug(VB_CHANNELOUT,
                     "Smart receiver line %s: read %d bytes (%llu reads, %llu bytes since the last line)\n",
                     m_device.c_str(), (int)count, m_readsSinceReport, m_bytesSinceReport);
            m_reported = true;
            m_lastReport = now;
            m_readsSinceReport = 0;
            m_bytesSinceReport = 0;
        }
        Json::Value json;
        decodeVortanV5Packet(buffer, (int)count, json);
    }
    return false;
}

void VortanV5Listener::closeLine() {
    LogDebug(VB_CHANNELOUT, "Smart receiver line %s hung up after %llu bytes in all\n", m_device.c_str(), m_bytesInAll);
    SerialClose(fd);
    // Keeps the destructor from closing the descriptor again and a later callback from reading it.
    fd = -1;
}

VortanV5Support::~VortanV5Support() = default;

VortanV5Support::ReceiverChain* VortanV5Support::addReceiverChain(PixelString* port1, PixelString* port2,
                                                                  PixelString* port3, PixelString* port4,
                                                                  int listenerIndex) {
    auto chain = std::make_unique<ReceiverChain>();
    chain->ports[0] = port1;
    chain->ports[1] = port2;
    chain->ports[2] = port3;
    chain->ports[3] = port4;
    chain->listenerIndex = listenerIndex;
    m_chains.push_back(std::move(chain));
    // Chains are held by pointer, so this address stays valid while m_chains grows; this object
    // still owns the chain.
    return m_chains.back().get();
}

void VortanV5Support::addListeners(const Json::Value& listeners) {
    if (!listeners.isArray()) {
        return;
    }
    for (const Json::Value& description : listeners) {
        m_listeners.push_back(std::make_unique<VortanV5Listener>(description));
    }
}

void VortanV5Support::addControlCallbacks(FDCallbackMap& callbacks) {
    for (const auto& listener : m_listeners) {
        if (listener->fd >= 0) {
            // The callback keeps a bare pointer, so it must not run after this object and its
            // listeners are destroyed.
            VortanV5Listener* l = listener.get();
            callbacks[listener->fd] = [l](int) { return l->readCallback(); };
        }
    }
}
