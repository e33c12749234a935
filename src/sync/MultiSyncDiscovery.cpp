// Discovery of players and controllers by their web pages: at start every
// address of the configured subnets and of the network output targets is
// fetched at once; later, silent rows found this way are fetched again.
#include "MultiSync.h"

#include <algorithm>

#include <arpa/inet.h>

#include <json/json.h>

#include "HTTPProbe.h"
#include "MonotonicTime.h"
#include "NetworkController.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

// Takes plain digits only, so signs, spaces and empty text fail and leave value untouched. The
// limit of nine digits keeps the number below what even a 32-bit long holds, so std::stol cannot
// throw.
bool parseNumber(const std::string& text, long& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stol(text);
    return true;
}

// Adds while there is room; false once the cap is reached.
bool addAddress(std::set<std::string>& addresses, const std::string& address, bool& capped) {
    // The size is tested before the insert: a full set refuses even an address it already holds,
    // while below the cap a duplicate adds nothing and still returns true.
    if (addresses.size() >= MAX_DISCOVERY_ADDRESSES) {
        capped = true;
        return false;
    }
    addresses.insert(address);
    return true;
}

void expandRange(const std::string& item, std::set<std::string>& addresses, bool& capped) {
    const size_t open = item.find('[');
    size_t close = item.find(']', open);
    if (close == std::string::npos) {
        // "10.0.0.[5-7,9]" reaches here as "10.0.0.[5-7": the range is clear.
        LogWarn(VB_SYNC, "MultiSyncHTTPSubnets: '%s' has no closing ']'\n", item.c_str());
        // Treating the end of the text as the bracket lets the substr calls below take everything
        // after '[' as the range and leaves the suffix empty.
        close = item.size();
    }
    const std::string prefix = item.substr(0, open);
    const std::string inside = item.substr(open + 1, close - open - 1);
    const std::string suffix = close < item.size() ? item.substr(close + 1) : "";
    long a = 0, b = 0;
    const size_t dash = inside.find('-');
    // Without a dash both bounds are read from the same text, so "[5]" becomes the range 5 to 5
    // and gives one address.
    const bool ok = dash == std::string::npos
                        ? parseNumber(inside, a) && parseNumber(inside, b)
                        : parseNumber(inside.substr(0, dash), a) && parseNumber(inside.substr(dash + 1), b);
    if (!ok) {
        LogWarn(VB_SYNC, "MultiSyncHTTPSubnets: '%s' is not a range of numbers, skipped\n", item.c_str());
        return;
    }
    // Bounds can have nine digits, so the return on the first refused address is what keeps a huge
    // range from running to its end.
    for (long n = a; n <= b; ++n) {
        if (!addAddress(addresses, prefix + std::to_string(n) + suffix, capped)) {
            return;
        }
    }
}

void expandNetwork(const std::string& item, std::set<std::string>& addresses, bool& capped) {
    const std::vector<std::string> parts = split(item, '/');
    in_addr given{};
    long bits = 0;
    if (parts.size() != 2 || inet_pton(AF_INET, parts[0].c_str(), &given) != 1 || !parseNumber(parts[1], bits) ||
        bits > 32) {
        LogWarn(VB_SYNC, "MultiSyncHTTPSubnets: '%s' is not an IPv4 network, skipped\n", item.c_str());
        return;
    }
    if (bits < 8) {
        LogWarn(VB_SYNC, "MultiSyncHTTPSubnets: '%s' is too wide to probe, skipped\n", item.c_str());
        return;
    }
    const uint64_t size = 1ULL << (32 - bits);
    const uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    const uint32_t network = ntohl(given.s_addr) & mask;
    // Below /31 the network and broadcast addresses are left out. A /31 or /32 has none to spare,
    // so both its addresses, or its single one, are kept.
    const uint64_t first = bits < 31 ? network + 1ULL : network;
    const uint64_t count = bits < 31 ? size - 2 : size;
    for (uint64_t i = 0; i < count; ++i) {
        in_addr a{ htonl((uint32_t)(first + i)) };
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a, text, sizeof(text));
        // A /22 gives 1022 addresses and fits under the cap if the set was empty; a /21 would give
        // 2046 and is cut off here.
        if (!addAddress(addresses, text, capped)) {
            return;
        }
    }
}

} // namespace

// Items share one cap and are taken in the order written, so the earlier ones get the room when
// the text names too many.
std::set<std::string> ExpandDiscoveryAddresses(const std::string& spec, std::set<std::string>& alwaysRecord) {
    std::set<std::string> addresses;
    bool capped = false;
    for (std::string item : split(spec, ',')) {
        TrimWhiteSpace(item);
        if (item.empty()) {
            continue;
        }
        if (item.find('[') != std::string::npos) {
            expandRange(item, addresses, capped);
        } else if (item.find('/') != std::string::npos) {
            expandNetwork(item, addresses, capped);
        } else {
            // The lookup only tests the item; the text as written is what gets stored. A host
            // listed once by name and once by address is therefore probed twice.
            const std::string found = ResolveHostAddress(item);
            if (found.empty()) {
                LogWarn(VB_SYNC, "MultiSyncHTTPSubnets: '%s' is not a known host, skipped\n", item.c_str());
            } else if (MultiSync::isSupportedForMultisync(found.c_str(), "") && addAddress(addresses, item, capped)) {
                alwaysRecord.insert(item);
            }
        }
    }
    if (capped) {
        LogWarn(VB_SYNC, "MultiSyncHTTPSubnets gives more than %d addresses; only the first are probed\n",
                (int)MAX_DISCOVERY_ADDRESSES);
    }
    return addresses;
}

void MultiSync::PerformHTTPDiscovery() {
    std::string spec = getSetting("MultiSyncHTTPSubnets");
    Json::Value outputs;
    // A missing or differently shaped file leaves just the setting to probe. isObject is tested
    // before the member access because jsoncpp does not allow a lookup by name on other kinds of
    // value.
    if (LoadJsonFromFile(getZUVMediaDir("/config/co-universes.json"), outputs) && outputs.isObject() &&
        outputs["channelOutputs"].isArray()) {
        for (const auto& output : outputs["channelOutputs"]) {
            if (!output.isObject() || !output["universes"].isArray()) {
                continue;
            }
            for (const auto& u : output["universes"]) {
                if (u.isObject() && u["address"].isString() && !u["address"].asString().empty()) {
                    // Output targets go behind the configured subnets, so the subnets are first to
                    // use up the address cap.
                    spec += (spec.empty() ? "" : ",") + u["address"].asString();
                }
            }
        }
    }
    if (spec.empty()) {
        return;
    }
    std::set<std::string> alwaysRecord;
    const std::set<std::string> addresses = ExpandDiscoveryAddresses(spec, alwaysRecord);
    if (!addresses.empty()) {
        DiscoverViaHTTP(addresses, alwaysRecord);
    }
}

void MultiSync::StoreHTTPResponse(const std::string& address, const uint8_t* data, size_t count) {
    std::lock_guard<std::mutex> lock(m_httpResponsesLock);
    auto& stored = m_httpResponses[address];
    // Appends, because a page can arrive in several pieces. Whoever starts a new fetch must first
    // erase the old entry, as DiscoverViaHTTP does.
    stored.insert(stored.end(), data, data + count);
}

void MultiSync::DiscoverViaHTTP(const std::set<std::string>& addresses, const std::set<std::string>& alwaysRecord) {
    // The start waits for this: every address at once, as far as the
    // process's descriptors allow, and all of it over by one deadline
    // however many addresses there are.
    const size_t atOnce = std::min(addresses.size(), HTTPProbe::DescriptorRoom());
    auto store = [this](const std::string& address, const uint8_t* data, size_t count) {
        StoreHTTPResponse(address, data, count);
    };
    HTTPProbe probe(store, atOnce);
    probe.endBy(MonotonicMS() + HTTPProbe::TOTAL_TIMEOUT_MS);
    for (const auto& address : addresses) {
        LogExcess(VB_SYNC, "  %s\n", address.c_str());
        {
            std::lock_guard<std::mutex> lock(m_httpResponsesLock);
            m_httpResponses.erase(address);
        }
        probe.add(address, "http://" + HostForUrl(address) + "/");
    }
    // Addresses whose fetch failed; the final pass skips them, even those in alwaysRecord.
    std::set<std::string> dropped;
    int index = 0;
    while (!probe.idle()) {
        for (const auto& r : probe.drive()) {
            if (r.code != CURLE_OK) {
                LogDebug(VB_SYNC, "No/Error response from %s.  Response code: %d\n", r.address.c_str(), (int)r.code);
                dropped.insert(r.address);
            } else if (r.status != 200 && r.status != 0) {
                LogDebug(VB_SYNC, "Error response from %s.  ResponseCode: %d\n", r.address.c_str(), (int)r.status);
                dropped.insert(r.address);
            } else {
                LogDebug(VB_SYNC, "IP index %d (%s) completed with %d status, code: %d\n", index, r.address.c_str(),
                         (int)r.status, (int)r.code);
            }
            ++index;
        }
        if (GetControlSocket() >= 0) {
            ProcessControlPacket(true);
        }
        CURLMcode failure = CURLM_OK;
        if (!probe.wait(100, &failure)) {
            LogErr(VB_SYNC, "error: curl_multi_wait() returned %d\n", (int)failure);
            // Leaves before the detection pass, so pages already fetched are not examined either.
            return;
        }
    }
    if (probe.expired()) {
        LogWarn(VB_SYNC, "HTTP discovery: %d of %d addresses not fetched within %d ms (%d fetches at once)\n",
                (int)probe.expired(), (int)addresses.size(), (int)HTTPProbe::TOTAL_TIMEOUT_MS, (int)atOnce);
    }
    // Detection waits until the fetches are over, since it may fetch another document itself and
    // no transfer is driven meanwhile.
    for (const auto& address : addresses) {
        if (!dropped.count(address)) {
            DiscoverIPViaHTTP(address, alwaysRecord.count(address) > 0);
        }
    }
}

void MultiSync::DiscoverIPViaHTTP(const std::string& address, bool alwaysRecord) {
    LogDebug(VB_SYNC, "Checking HTTP response from %s\n", address.c_str());
    std::string response;
    {
        std::lock_guard<std::mutex> lock(m_httpResponsesLock);
        auto it = m_httpResponses.find(address);
        // An entry exists only once StoreHTTPResponse has run for the address. A fetch that
        // succeeded without a body ends here and records nothing, alwaysRecord or not.
        if (it == m_httpResponses.end()) {
            LogErr(VB_SYNC, "Error, no value in m_httpResponses for %s IP\n", address.c_str());
            return;
        }
        response.assign(it->second.begin(), it->second.end());
    }
    if (!response.empty()) {
        LogExcess(VB_SYNC, "IP: %s    Resp: %s\n", address.c_str(), response.substr(0, 500).c_str());
    }
    std::string resolved = ResolveHostAddress(address);
    if (resolved.empty()) {
        resolved = address;
    }
    // Detection may fetch one more document from the device: no lock is
    // held while it runs.
    std::unique_ptr<NetworkController> nc;
    // Both the text as given and the address it resolves to must be supported; after a failed
    // lookup the two are the same.
    if (isSupportedForMultisync(address.c_str(), "") && isSupportedForMultisync(resolved.c_str(), "")) {
        nc = NetworkController::DetectControllerViaHTML(address, response);
    }
    if (nc) {
        UpdateSystem((MultiSyncSystemType)(uint8_t)nc->typeId, nc->majorVersion, nc->minorVersion, nc->systemMode,
                     address, nc->hostname, nc->version, nc->typeStr, nc->ranges, nc->uuid, false, nc->multiSync);
    } else if (alwaysRecord) {
        UpdateSystem(kSysTypeUnknown, 0, 0, 0, address, address, "Unknown", "Unknown", "0-0", "Unknown", false, false);
    }
}

void MultiSync::PingSingleRemoteViaHTTP(const std::string& address) {
    if (!m_recheck) {
        m_recheck = std::make_unique<HTTPProbe>([this](const std::string& a, const uint8_t* data, size_t count) {
            m_recheckAnswers[a].append(reinterpret_cast<const char*>(data), count);
        });
    }
    // The entry in m_recheckAnswers doubles as the mark of a fetch under way. It is created empty
    // before the fetch is queued, so a second call for the same address does nothing until
    // pollHTTPRechecks removes it.
    if (m_recheckAnswers.count(address)) {
        return; // still being fetched
    }
    m_recheckAnswers[address];
    m_recheck->add(address, "http://" + HostForUrl(address));
}

void MultiSync::pollHTTPRechecks() {
    if (!m_recheck || m_recheck->idle()) {
        return;
    }
    for (const auto& r : m_recheck->drive()) {
        std::string answer = std::move(m_recheckAnswers[r.address]);
        // Erased for failed fetches too; otherwise the address would count as still being fetched
        // and could not be queued again.
        m_recheckAnswers.erase(r.address);
        if (r.code != CURLE_OK || answer.empty()) {
            continue; // the row ages out if the device stays away
        }
        std::unique_ptr<NetworkController> nc = NetworkController::DetectControllerViaHTML(r.address, answer);
        if (nc) {
            UpdateSystem((MultiSyncSystemType)(uint8_t)nc->typeId, nc->majorVersion, nc->minorVersion, nc->systemMode,
                         r.address, nc->hostname, nc->version, nc->typeStr, nc->ranges, nc->uuid, false, nc->multiSync);
        } else {
            // The device did answer, so its row is updated as unknown even though no controller
            // type was recognised. DiscoverIPViaHTTP does this only for addresses in alwaysRecord.
            UpdateSystem(kSysTypeUnknown, 0, 0, 0, r.address, r.address, "Unknown", "Unknown", "0-0", "Unknown", false,
                         false);
        }
    }
}
