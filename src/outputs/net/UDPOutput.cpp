#include "UDPOutput.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <set>

#include <arpa/inet.h>
#include <net/if.h>

#include "ArtNet.h"
#include "ChannelLimits.h"
#include "ChannelOutputPluginOf.h"
#include "DDP.h"
#include "E131.h"
#include "JsonFieldReader.h"
#include "KiNet.h"
#include "NetworkMonitor.h"
#include "Twinkly.h"
#include "UDPTargetsCheck.h"
#include "Warnings.h"
#include "log.h"
#include "settings.h"

// ---------------------------------------------------------------- UDPOutput

UDPOutput* UDPOutput::INSTANCE = nullptr;

namespace {

// The keys of an entry of co-universes.json (those the output set-up reads
// too) and of one of its targets, for the misspelt ones.
constexpr std::string_view ENTRY_KEYS[] = {
    "type", "enabled", "startChannel", "channelCount", "universes", "threaded", "interface",
};
constexpr std::string_view TARGET_KEYS[] = {
    "description", "active",      "startChannel", "channelCount", "type",          "address",
    "monitor",     "deDuplicate", "id",           "priority",     "universeCount",
};

UDPOutputData* CreateOutputData(int type, const Json::Value& config) {
    switch (type) {
    case 0:
    case 1:
        return new E131OutputData(config);
    case 2:
    case 3:
        return new ArtNetOutputData(config);
    case 4:
    case 5:
        return new DDPOutputData(config);
    case 6:
    case 7:
        return new KiNetOutputData(config);
    case 8:
        return new TwinklyOutputData(config);
    default:
        LogErr(VB_CHANNELOUT, "IP output type %d is not available\n", type);
        return nullptr;
    }
}

// E1.31 receivers take universes 1 to 63999 and ignore the others: which of
// the target's lie outside ("E1.31 universe 0 is sent"), or empty.
std::string UniversesReceiversIgnore(const UDPOutputData& target) {
    const auto* e131 = dynamic_cast<const E131OutputData*>(&target);
    if (!e131 || e131->universeCount <= 0) {
        return std::string();
    }
    constexpr int FIRST = 1;
    constexpr int LAST = 63999;
    const int first = e131->universe;
    const int last = e131->universe + e131->universeCount - 1;
    std::vector<std::pair<int, int>> outside;
    if (first < FIRST) {
        outside.emplace_back(first, std::min(last, FIRST - 1));
    }
    if (last > LAST) {
        outside.emplace_back(std::max(first, LAST + 1), last);
    }
    std::string text;
    int count = 0;
    for (const auto& [from, to] : outside) {
        text += (text.empty() ? "" : " and ") + std::to_string(from) + (to > from ? " to " + std::to_string(to) : "");
        count += to - from + 1;
    }
    if (outside.empty()) {
        return std::string();
    }
    return count > 1 ? "E1.31 universes " + text + " are sent" : "E1.31 universe " + text + " is sent";
}

// What to change in an address written with a port: the protocols of the
// targets send to their own port, which the address must not hold.
std::string PortInAddressHint(const std::string& address, int type) {
    std::string host;
    std::string port;
    if (!UDPOutputData::SplitPort(address, host, port)) {
        return std::string();
    }
    static const struct {
        const char* protocol;
        int port;
    } PROTOCOLS[] = { { "E1.31", E131_DEST_PORT },     { "E1.31", E131_DEST_PORT },  { "Art-Net", ARTNET_DEST_PORT },
                      { "Art-Net", ARTNET_DEST_PORT }, { "DDP", DDP_DEST_PORT },     { "DDP", DDP_DEST_PORT },
                      { "KiNet", KINET_DEST_PORT },    { "KiNet", KINET_DEST_PORT }, { "Twinkly", TWINKLY_DEST_PORT } };
    if (type < 0 || type >= (int)std::size(PROTOCOLS)) {
        return std::string();
    }
    return "; the port is not needed, " + std::string(PROTOCOLS[type].protocol) + " always goes to port " +
           std::to_string(PROTOCOLS[type].port) + ": write the address alone, " + host;
}

} // namespace

UDPOutput::UDPOutput(unsigned int startChannel, unsigned int channelCount) :
    UDPOutput(startChannel, channelCount, std::make_unique<KernelDatagramSockets>()) {
}

UDPOutput::UDPOutput(unsigned int startChannel, unsigned int channelCount, std::unique_ptr<DatagramSockets> network) :
    ChannelOutput(1, 1),
    m_network(std::move(network)) {
    INSTANCE = this;
}

UDPOutput::~UDPOutput() {
    m_runWorkers = false;
    {
        std::lock_guard<std::mutex> l(m_workLock);
        m_workCond.notify_all();
    }
    INSTANCE = nullptr;
    SetUpTargets::Forget(this);
    StopWatching();
    for (auto& t : m_workers) {
        t.join();
    }
    m_messages.clearSockets();
    for (auto* o : m_outputs) {
        delete o;
    }
    m_outputs.clear();
}

int UDPOutput::Init(Json::Value config) {
    JsonFieldReader r(config);
    m_enabled = r.getInt("enabled") != 0;

    // A broken target is skipped with a warning the user sees; the others
    // still go out.
    auto warn = [](const std::string& warning) {
        LogWarn(VB_CHANNELOUT, "%s\n", warning.c_str());
        WarningHolder::AddWarning(warning);
    };
    // The file the entry came from, by name (the set-up reads the network
    // output from co-universes.json).
    const std::string& path = GetConfigFile();
    const std::string file = path.empty() ? "co-universes.json" : path.substr(path.rfind('/') + 1);
    // The targets made, with their place in the file, for the checks of
    // them all together below.
    const int entry = GetConfigEntry();
    // A misspelt key of the entry is read by nothing: named with the key
    // meant. Targets under a misspelt "universes" are not read, which says
    // more than the channels no target carries.
    bool targetsMisspelt = false;
    for (const char* key : { "universes", "threaded", "interface" }) {
        const std::string written = MisspeltMember(config, key, ENTRY_KEYS);
        if (written.empty()) {
            continue;
        }
        targetsMisspelt = targetsMisspelt || std::string_view(key) == "universes";
        warn("UDP output of channelOutputs entry " + std::to_string(std::max(entry, 1)) + " in " + file +
             ": unknown key \"" + written + "\" (did you mean \"" + key + "\"?) - " +
             (std::string_view(key) == "universes" ? "the targets under it are not read, so none is sent to"
                                                   : "it is not read"));
    }
    std::vector<PlacedTarget> placed;
    const Json::Value& universes = config["universes"];
    if (!universes.isNull() && !universes.isArray()) {
        warn(file + ": \"universes\" is not a list - no UDP targets are sent to");
    } else if (universes.isArray()) {
        int index = 0;
        for (const Json::Value& element : universes) {
            const std::string skipping =
                "Skipping UDP target " + std::to_string(++index) + EntryPlace(entry) + " in " + file + ": ";
            if (!element.isObject()) {
                warn(skipping + "not an object");
                continue;
            }
            JsonFieldReader er(element);
            int type = er.getInt("type");
            int channels = er.getInt("channelCount");
            int universeCount = er.getInt("universeCount", 1);
            if (!er.ok()) {
                warn(skipping + er.error());
                continue;
            }
            if (static_cast<unsigned>(type) > 8) {
                warn(skipping + "unknown type " + std::to_string(type));
                continue;
            }
            if (channels <= 0) {
                warn(skipping + "channelCount " + std::to_string(channels) + " is not positive");
                continue;
            }
            if (universeCount < 0) {
                warn(skipping + "universeCount " + std::to_string(universeCount) + " is negative");
                continue;
            }
            const bool wanted = er.getInt("active", 1) != 0;
            if (UDPOutputData* target = CreateOutputData(type, element)) {
                // The target's own warnings name its address or universe;
                // these say where in the file it is.
                placed.push_back({ index, target, entry });
                const std::string named = "UDP target " + TargetPlace(placed.back()) + " in " + file + ": ";
                if (!target->Refusal().empty()) {
                    // Said with its place instead of the target's own words.
                    WarningHolder::RemoveWarning(UDPOutputData::RefusalWarning(target->Refusal()));
                    warn(named + target->Refusal() + " - not sent to");
                }
                if (target->AddressMissing() && wanted) {
                    // Said with its place instead of the target's own words.
                    WarningHolder::RemoveWarning(target->NoAddressWarning());
                    const std::string written = MisspeltMember(element, "address", TARGET_KEYS);
                    warn(named + "no \"address\"" +
                         (written.empty() ? "" : " (unknown key \"" + written + "\": did you mean \"address\"?)") +
                         " - not sent to; add the address of its controller");
                }
                if (target->AddressUnresolved() && wanted) {
                    // The target's own words, with where it is: only it is
                    // not sent to.
                    const std::string own = UDPOutputData::UnresolvedWarning(target->address);
                    WarningHolder::RemoveWarning(own);
                    warn(own + " to UDP target " + TargetPlace(placed.back()) + " in " + file + " only" +
                         PortInAddressHint(target->address, type));
                }
                const std::string ignored = UniversesReceiversIgnore(*target);
                if (!ignored.empty() && target->active) {
                    warn(named + ignored + ", but E1.31 receivers take universes 1 to 63999");
                }
                std::lock_guard<std::mutex> l(m_outputLock);
                m_outputs.push_back(target);
            }
        }
    }
    if (r.has("threaded")) {
        m_threaded = r.getInt("threaded", 1) != 0;
    }
    if (r.has("interface")) {
        m_interface = r.getString("interface");
        // Kept all the same: the output starts when it appears.
        if (!m_interface.empty() && if_nametoindex(m_interface.c_str()) == 0) {
            warn(file + ": network interface " + m_interface.substr(0, 64) +
                 " does not exist - UDP targets are not sent to until it does");
        }
    }

    std::set<std::string> ownAddresses;
    std::string firstInterface;
    InterfaceList interfaces;
    for (const ifaddrs* i : interfaces.ipv4()) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
        ownAddresses.insert(text);
        std::string name = i->ifa_name;
        if (m_interface.empty() && name != "lo") {
            if (firstInterface.empty()) {
                firstInterface = name;
            }
            if (name[0] == 'e') {
                m_interface = name;
            }
        }
    }
    if (m_interface.empty()) {
        m_interface = firstInterface.empty() ? "eth0" : firstInterface;
    }

    if (getSettingInt("DisableFakeNetworkBridges", 0) == 0) {
        for (auto* o : m_outputs) {
            if (o->IsPingable() && o->active && ownAddresses.count(o->address)) {
                std::string warning = "UDP Output set to send data to myself.  Disabling " + o->address;
                LogWarn(VB_CHANNELOUT, "%s\n", warning.c_str());
                WarningHolder::AddWarning(warning);
                o->active = false;
            }
        }
    }

    // Mistakes of the targets together, with those of the file's entries
    // set up before: what goes out stays as configured.
    const bool fromFile = !path.empty() && entry > 0;
    for (const std::string& warning :
         CollidingTargets(fromFile ? SetUpTargets::Of(path) : std::vector<PlacedTarget>(), placed, file)) {
        warn(warning);
    }
    if (fromFile) {
        SetUpTargets::Add(this, path, placed);
    }
    if (m_enabled) {
        // The entry's own range (the output set-up read it) against what
        // the targets carry; -1 asks for no range.
        JsonFieldReader range(config);
        const int start = range.getInt("startChannel", 1);
        const int count = range.getInt("channelCount", 0);
        const std::string unsent =
            range.ok() && !targetsMisspelt ? ChannelsNoTargetCarries(placed, start, count, file, entry) : "";
        if (!unsent.empty()) {
            warn(unsent);
        }
    }

    m_networkCallbackId = NetworkMonitor::INSTANCE.registerCallback(
        [this](NetworkMonitor::NetEventType type, int value, const std::string& name) {
            NetworkEvent(static_cast<int>(type), value, name);
        });
    // Up only once there are sockets, so that an address arriving later
    // starts the output.
    m_networkUp = InitNetwork();

    PingControllers(false);
    PingControllers(true);
    PingControllers(true);

    m_pingThread = std::thread([this]() { DoPingThread(); });

    return ChannelOutput::Init(config);
}

int UDPOutput::Close() {
    StopWatching();
    DropSockets();
    return ChannelOutput::Close();
}

void UDPOutput::StopWatching() {
    m_runPingThread = false;
    WakePingThread();
    if (m_pingThread.joinable()) {
        m_pingThread.join();
    }
    if (m_networkCallbackId >= 0) {
        NetworkMonitor::INSTANCE.removeCallback(m_networkCallbackId);
        m_networkCallbackId = -1;
    }
}

void UDPOutput::addOutput(UDPOutputData* output) {
    std::lock_guard<std::mutex> l(m_outputLock);
    m_outputs.push_back(output);
}

void UDPOutput::PrepData(unsigned char* channelData) {
    if (!m_enabled) {
        return;
    }
    std::lock_guard<std::mutex> l(m_outputLock);
    m_sendInline = !m_threaded || m_inlineNext;
    m_stampFrom = channelData;
    if (m_universeTargets.size() != m_outputs.size()) {
        // Targets are only ever appended; the casts (string compares across
        // the plug-in libraries) are made once, not for every target of
        // every frame.
        m_universeTargets.clear();
        m_targets.assign(m_outputs.begin(), m_outputs.end());
        for (auto* o : m_outputs) {
            m_universeTargets.push_back(dynamic_cast<UniverseOutputData*>(o));
        }
        m_listsKept = false;
    }
    if (ListsStillHold()) {
        // The same datagrams as the frame before (a late worker may still
        // read them: nothing here writes them), stamped from this frame's
        // channel data as it goes out.
        for (auto* target : m_selfStamped) {
            target->RequeueFrom(channelData);
        }
        return;
    }
    // A worker still sending last frame's lists must be done with them
    // before they are rebuilt.
    WaitForOutstandingWork();
    m_messages.clearMessages();
    m_stampOnSend.clear();
    m_listed.assign(m_outputs.size(), 0);
    bool keep = true;
    unsigned char* bytes = FrameBytesToSend(channelData);
    auto universes = m_universeTargets.begin();
    auto listed = m_listed.begin();
    for (auto* o : m_outputs) {
        UniverseOutputData* const asUniverses = *universes++;
        char& inLists = *listed++;
        if (asUniverses) {
            // A target that turns invalid while this runs queues nothing
            // and is listed as not sending, so it comes back when valid.
            asUniverses->ForgetQueued();
        }
        if (o->valid && o->active) {
            // Universe targets read the channel data itself: they copy it
            // into packets of their own as the frame is sent.
            o->PrepareData(asUniverses ? channelData : bytes, m_messages);
            if (asUniverses) {
                m_stampOnSend.push_back(asUniverses);
                inLists = asUniverses->HasQueued();
                keep = keep && !o->deDuplicate;
            } else {
                // Other targets may queue different datagrams every frame.
                inLists = 1;
                keep = false;
            }
        }
    }
    universes = m_universeTargets.begin();
    for (auto* o : m_outputs) {
        UniverseOutputData* const asUniverses = *universes++;
        if (o->valid && o->active) {
            o->PostPrepareData(asUniverses ? channelData : bytes, m_messages);
        }
    }
    m_inlineNext = FewToSend(m_messages);
    m_listsKept = keep;
    PlanStamps();
    auto artNet = m_messages.messages.find(ARTNET_KEY);
    m_listsNeedArtNetSocket = artNet != m_messages.messages.end() && !artNet->second.empty();
}

bool UDPOutput::ListsStillHold() {
    if (!m_listsKept || m_listed.size() != m_targets.size()) {
        return false;
    }
    // The Art-Net socket is opened as its universes are queued (see
    // ArtNetOutputData::PrepareData), so the lists are queued again to open
    // it after the sockets were dropped.
    if (m_listsNeedArtNetSocket && m_messages.GetSocket(ARTNET_KEY) < 0) {
        return false;
    }
    // A target the reachability checks found unreachable, or reachable
    // again, or one disabled, changes the lists.
    auto listed = m_listed.begin();
    for (auto* o : m_targets) {
        if ((o->valid && o->active) != (*listed++ != 0)) {
            return false;
        }
    }
    return true;
}

unsigned char* UDPOutput::FrameBytesToSend(unsigned char* channelData) {
    if (m_sendInline) {
        return channelData; // sent before SendData returns
    }
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    uint32_t end = 0;
    auto universes = m_universeTargets.begin();
    for (auto* o : m_outputs) {
        // Universe targets send from their own packets.
        if (*universes++ || !o->valid || !o->active) {
            continue;
        }
        int first = 0, last = -1;
        o->GetRequiredChannelRange(first, last);
        first = std::max(first, 0);
        uint32_t stop = (uint32_t)std::clamp<int64_t>((int64_t)last + 1, 0, ZUV_MAX_CHANNELS);
        if ((uint32_t)first < stop) {
            ranges.emplace_back(first, stop);
            end = std::max(end, stop);
        }
    }
    if (m_frameCopy.size() < end) {
        m_frameCopy.resize(end);
    }
    for (const auto& [from, to] : ranges) {
        memcpy(m_frameCopy.data() + from, channelData + from, to - from);
    }
    return m_frameCopy.data();
}

void UDPOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) {
    if (!m_enabled) {
        return;
    }
    for (auto* o : m_outputs) {
        if (o->active) {
            int first = 0;
            int last = 0;
            o->GetRequiredChannelRange(first, last);
            addRange(first, last);
        }
    }
}

void UDPOutput::StartingOutput() {
    for (auto* o : m_outputs) {
        if (o->valid && o->active) {
            o->StartingOutput();
        }
    }
}

void UDPOutput::StoppingOutput() {
    for (auto* o : m_outputs) {
        if (o->valid && o->active) {
            o->StoppingOutput();
        }
    }
}

void UDPOutput::DumpConfig() {
    ChannelOutput::DumpConfig();
    for (auto* o : m_outputs) {
        o->DumpConfig();
    }
}

void UDPOutput::NetworkEvent(int type, int value, const std::string& interface) {
    if (interface != m_interface) {
        return;
    }
    if (type == static_cast<int>(NetworkMonitor::NetEventType::NEW_ADDR) && value != 0) {
        bool initialised;
        {
            std::lock_guard<std::mutex> l(m_outputLock);
            initialised = HasBroadcastSocket();
        }
        if (m_networkUp && initialised) {
            WakePingThread();
            return;
        }
        LogInfo(VB_CHANNELOUT, "UDP Interface %s now up\n", interface.c_str());
        PingControllers(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        InitNetwork();
        m_networkUp = true;
    } else if (type == static_cast<int>(NetworkMonitor::NetEventType::DEL_ADDR)) {
        LogInfo(VB_CHANNELOUT, "UDP Interface %s now down\n", interface.c_str());
        m_networkUp = false;
        CloseNetwork();
    }
}

ZUV_CHANNEL_OUTPUT_PLUGIN(UDPPlugin, "UDP", UDPOutput)
