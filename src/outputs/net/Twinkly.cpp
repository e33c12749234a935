/*
 * Sends channel data to a Twinkly controller over UDP and runs the login that makes the controller
 * accept it. The constructor lays out the packet headers and vectors once; each frame then only
 * fills in data pointers and, after a new login, the token. Requests to log in or switch off are
 * flags in a shared control block, set under its lock and carried out by a worker thread. That
 * thread stores the token and raises a generation number, which the frame code compares with its
 * own before it queues fragments.
 */
#include "Twinkly.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>

#include "ChannelLimits.h"
#include "CurlManager.h"
#include "ExceptionBoundary.h"
#include "Timers.h"
#include "common.h"
#include "commonHttp.h"
#include "log.h"

const std::string TwinklyOutputData::TWINKLY_TYPE = "Twinkly";

namespace {

// A fixed 32-byte challenge; the controller's answer to it is not checked.
const char LOGIN_BODY[] = "{\"challenge\": \"Qk1XeXJ0dW5vcGFzZGZnaGprbHp4Y3Zibm1xd2VydHk=\"}";
const char MODE_RT_BODY[] = "{\"mode\": \"rt\"}";
const char MODE_OFF_BODY[] = "{\"mode\": \"off\"}";
constexpr unsigned int REST_TIMEOUT_S = 5;
// Header layout: byte 0 holds 3, bytes 1 to 8 the decoded token, bytes 9 and 10 stay zero and byte
// 11 is the fragment number, 12 bytes in all.
constexpr int TOKEN_INDEX = 1;
constexpr int FRAGMENT_INDEX = 11;

// Pauses between failed logins: from one second, doubling up to a minute.
constexpr std::chrono::milliseconds FIRST_BACKOFF{ 1000 };
constexpr std::chrono::milliseconds MAX_BACKOFF{ 60000 };

} // namespace

TwinklyOutputData::TwinklyOutputData(const Json::Value& config) :
    UDPOutputData(config),
    m_ctl(std::make_shared<Control>()) {
    // A range the channel buffer cannot hold is refused rather than read
    // out of bounds.
    if (channelCount < 1 || !ChannelsFit(channelCount)) {
        Refuse(DoesNotFit("Twinkly output " + description + " at channel " + std::to_string(startChannel) + " with " +
                          std::to_string(channelCount) + " channels"));
        // Returning early leaves fragmentCount at 0, which makes PrepareData return before it
        // touches the empty vectors.
        return;
    }
    // The address goes into the URL of every request. A target without one
    // is told as such when its address is looked up.
    if (!address.empty() && !IsHostNameOrAddress(address)) {
        valid = false;
        Refuse("Twinkly output " + description + ": '" + address.substr(0, 64) + "' is not a host name or address");
        return;
    }

    in_addr_t a = ResolveAddress();
    destination.sin_family = AF_INET;
    destination.sin_port = htons(TWINKLY_DEST_PORT);
    destination.sin_addr.s_addr = a;

    // Rounds up, so a partial last fragment counts too: 2000 channels give (2000 + 899) / 900 = 3
    // fragments of 900, 900 and 200.
    fragmentCount = (channelCount + TWINKLY_CHANNELS_PER_FRAGMENT - 1) / TWINKLY_CHANNELS_PER_FRAGMENT;
    headers.reserve(fragmentCount);
    // Sized in full before the loop because PrepareData hands out pointers into this vector;
    // growing it later would move the entries.
    iovecs.resize(fragmentCount * 2);
    for (int k = 0; k < fragmentCount; k++) {
        const int len =
            k == fragmentCount - 1 ? channelCount - TWINKLY_CHANNELS_PER_FRAGMENT * k : TWINKLY_CHANNELS_PER_FRAGMENT;
        auto header = std::make_unique<unsigned char[]>(TWINKLY_HEADER_LENGTH);
        memset(header.get(), 0, TWINKLY_HEADER_LENGTH);
        header[0] = 3;
        header[FRAGMENT_INDEX] = (unsigned char)k;
        // The vector entry borrows the raw pointer. It stays valid when the unique_ptr moves into
        // headers below, since the heap block itself does not move.
        iovecs[k * 2] = { header.get(), TWINKLY_HEADER_LENGTH };
        iovecs[k * 2 + 1] = { nullptr, static_cast<size_t>(len) };
        headers.push_back(std::move(header));
    }
}

TwinklyOutputData::~TwinklyOutputData() {
    // The timer goes first because its callback holds a plain pointer to this object.
    Timers::INSTANCE.stopPeriodicTimer(TimerName());
    {
        std::lock_guard<std::mutex> l(m_ctl->lock);
        // Set under the lock so that the thread cannot check its condition, miss the change and
        // then sleep through the notification.
        m_ctl->stop = true;
    }
    m_ctl->wake.notify_all();
    // The thread sends an off request still pending before it ends.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool TwinklyOutputData::IsPingable() {
    return true;
}

std::string TwinklyOutputData::Url(const std::string& path) const {
    return "http://" + HostForUrl(address) + "/" + path;
}

std::string TwinklyOutputData::TimerName() const {
    return "Twinkly" + address;
}

std::string TwinklyOutputData::Token() {
    std::lock_guard<std::mutex> l(m_ctl->lock);
    return m_token;
}

bool TwinklyOutputData::IsTokenText(const std::string& text) {
    if (text.empty() || text.size() > MAX_TOKEN_LENGTH) {
        return false;
    }
    size_t padding = 0;
    // Read as unsigned char because isalnum is undefined for negative values. Once a '=' has been
    // seen, another character fails the test: "ab=c" is refused at the 'c', while "abc=" passes.
    for (unsigned char c : text) {
        if (c == '=') {
            padding++;
        } else if (padding || !(isalnum(c) || c == '+' || c == '/')) {
            return false; // padding only at the end
        }
    }
    return padding <= 2;
}

Json::Value TwinklyOutputData::callRestAPI(bool post, const std::string& path, const std::string& body) {
    std::vector<std::string> extra;
    std::string token = Token();
    if (!token.empty()) {
        extra.push_back("X-Auth-Token: " + token);
    }
    std::string resp;
    if (!urlHelper(post ? "POST" : "GET", Url(path), body, resp, extra, REST_TIMEOUT_S)) {
        return Json::Value();
    }
    Json::Value answer;
    if (!LoadJsonFromString(resp, answer)) {
        return Json::Value();
    }
    return answer;
}

bool TwinklyOutputData::Login() {
    Json::Value answer = callRestAPI(true, "xled/v1/login", LOGIN_BODY);
    std::string token;
    // callRestAPI returns null on failure and may return an array or a plain value, so the type is
    // checked before a member is looked up.
    if (answer.isObject() && answer["authentication_token"].isString()) {
        token = answer["authentication_token"].asString();
    }
    if (token.empty()) {
        LogWarn(VB_CHANNELOUT, "Twinkly %s: no authentication token in the login answer\n", address.c_str());
        return false;
    }
    if (!IsTokenText(token)) {
        LogErr(VB_CHANNELOUT, "Twinkly %s: the authentication token is not base64 text - ignored\n", address.c_str());
        return false;
    }
    std::vector<uint8_t> decoded = base64Decode(token);
    {
        std::lock_guard<std::mutex> l(m_ctl->lock);
        m_token = token;
        // Zeroed first so that a token decoding to fewer than 8 bytes leaves no bytes of the
        // previous one behind; of a longer one only the first 8 are kept.
        memset(m_tokenBytes, 0, sizeof(m_tokenBytes));
        memcpy(m_tokenBytes, decoded.data(), std::min(decoded.size(), sizeof(m_tokenBytes)));
        // Tells PrepareData that its headers are out of date. Both generations start at 0, so the
        // first login already makes them differ.
        m_tokenGeneration++;
    }
    framesSinceLogin = 0;
    // Both requests must follow the storing of the token, because callRestAPI reads it back for
    // the X-Auth-Token header. The lock is released by then, as Token() takes it again.
    callRestAPI(true, "xled/v1/verify", "");
    callRestAPI(true, "xled/v1/led/mode", MODE_RT_BODY);
    return true;
}

void TwinklyOutputData::SwitchOff() {
    // Cleared before the request so that no further frames are queued while the controller is
    // being switched off. The token is cleared only afterwards, since the off request still has to
    // carry it.
    m_ctl->loggedIn = false;
    callRestAPI(true, "xled/v1/led/mode", MODE_OFF_BODY);
    std::lock_guard<std::mutex> l(m_ctl->lock);
    m_token.clear();
}

void TwinklyOutputData::StartThread() {
    // Created on first use and kept until destruction, so later calls find it joinable and a
    // target never started or stopped has no thread.
    if (!m_thread.joinable()) {
        m_thread = std::thread([this]() { RunThread(); });
    }
}

void TwinklyOutputData::RunThread() {
    SetThreadName("ZUV-Twinkly");
    Control& c = *m_ctl;
    std::unique_lock<std::mutex> lock(c.lock);
    while (true) {
        auto loginDue = [&] { return c.wantLogin && std::chrono::steady_clock::now() >= c.nextAttempt; };
        // With a login wanted, the wait also ends at nextAttempt, so a retry needs no
        // notification. Otherwise it sleeps until a flag is set.
        if (c.wantLogin) {
            c.wake.wait_until(lock, c.nextAttempt, [&] { return c.stop || c.wantOff || loginDue(); });
        } else {
            c.wake.wait(lock, [&] { return c.stop || c.wantOff || c.wantLogin; });
        }
        // Tested before stop, so a pending off request is still sent during destruction, and
        // before the login, so a stop followed by a start switches off first and then logs in.
        if (c.wantOff) {
            c.wantOff = false;
            lock.unlock();
            CatchAndLog(
                VB_CHANNELOUT, [&] { return "Twinkly " + address + " switching off"; }, [&] { SwitchOff(); });
            lock.lock();
            continue;
        }
        if (c.stop) {
            break;
        }
        if (!loginDue()) {
            continue;
        }
        // The requests run unlocked: Token() and Login() take this same mutex, which is not
        // recursive, and PrepareData would otherwise wait for a slow controller.
        lock.unlock();
        bool ok = false;
        CatchAndLog(
            VB_CHANNELOUT, [&] { return "Twinkly " + address + " login"; }, [&] { ok = Login(); });
        lock.lock();
        if (ok) {
            // A stop that came during the login wins: its off request
            // runs next.
            if (c.wantLogin) {
                c.wantLogin = false;
                c.loggedIn = true;
            }
            c.loginPending = false;
            c.backOff = std::chrono::milliseconds(0);
        } else {
            // Failed logins in a row wait 1, 2, 4, 8, 16 and 32 seconds, then 60, because 64 is
            // over the maximum.
            c.backOff = std::min(MAX_BACKOFF, c.backOff.count() ? c.backOff * 2 : FIRST_BACKOFF);
            c.nextAttempt = std::chrono::steady_clock::now() + c.backOff;
            LogInfo(VB_CHANNELOUT, "Twinkly %s: login failed, next try in %d ms\n", address.c_str(),
                    (int)c.backOff.count());
        }
    }
}

void TwinklyOutputData::Control::RequestLogin() {
    {
        std::lock_guard<std::mutex> l(lock);
        // A login already waiting keeps its retry time and pause, so repeated requests cannot cut
        // the back-off short.
        if (!wantLogin) {
            wantLogin = true;
            nextAttempt = std::chrono::steady_clock::now();
            backOff = std::chrono::milliseconds(0);
        }
        loginPending = true;
    }
    wake.notify_all();
}

void TwinklyOutputData::authenticate() {
    StartThread();
    m_ctl->RequestLogin();
}

void TwinklyOutputData::verifyToken() {
    std::string token = Token();
    if (token.empty()) {
        return; // logged out: a login is under way or output stopped
    }
    // The answer may arrive after this object is destroyed, so the callback holds its own
    // reference to the control block and a copy of the address, not this.
    std::shared_ptr<Control> ctl = m_ctl;
    const std::string name = address;
    CurlManager::INSTANCE.add(
        Url("xled/v1/verify"), "GET", "", { "X-Auth-Token: " + token },
        [ctl, name](int responseCode, const std::string& response) {
            // Only a 401, or a 200 whose numeric "code" is not 1000, leads to a new login. A
            // timeout, another status or an answer without a code changes nothing, so a brief
            // network fault does not stop the output.
            bool relogin = false;
            if (responseCode == 401) {
                // The controller no longer knows the token: sending on with
                // it would be ignored until the next login hours later.
                relogin = true;
            } else if (responseCode == 200) {
                Json::Value answer;
                if (LoadJsonFromString(response, answer) && answer.isObject() && answer.isMember("code") &&
                    answer["code"].isNumeric() && answer["code"].asDouble() != 1000) {
                    relogin = true;
                }
            }
            if (relogin) {
                LogInfo(VB_CHANNELOUT, "Twinkly %s: token no longer valid, logging in again\n", name.c_str());
                ctl->loggedIn = false;
                ctl->RequestLogin();
            }
        });
}

void TwinklyOutputData::StartingOutput() {
    authenticate();
    TwinklyOutputData* self = this;
    Timers::INSTANCE.addPeriodicTimer(TimerName(), KEEPALIVE_MS, [self]() { self->verifyToken(); });
}

void TwinklyOutputData::StoppingOutput() {
    Timers::INSTANCE.stopPeriodicTimer(TimerName());
    // The off request needs the thread even if no login was ever asked for.
    StartThread();
    Control& c = *m_ctl;
    c.loggedIn = false;
    {
        std::lock_guard<std::mutex> l(c.lock);
        // Cancels a login that is waiting or being retried. One already in progress finds the flag
        // cleared when it returns and does not set loggedIn.
        c.wantLogin = false;
        c.loginPending = false;
        c.wantOff = true;
    }
    c.wake.notify_all();
}

void TwinklyOutputData::PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) {
    if (!valid || !active || fragmentCount < 1) {
        return;
    }
    // The counter returns to 0 only in a successful Login, so loginPending keeps the frames in
    // between from asking again. loggedIn is untouched here, and frames go on with the old token
    // meanwhile.
    if (++framesSinceLogin > RELOGIN_FRAMES && !m_ctl->loginPending) {
        StartingOutput();
    }
    // Without a token the controller ignores the data.
    if (!m_ctl->loggedIn) {
        return;
    }
    {
        // The headers change only here, where no send worker reads them.
        std::lock_guard<std::mutex> l(m_ctl->lock);
        // Copies the token only after a login; on other frames the headers are left as they are.
        if (m_headerGeneration != m_tokenGeneration) {
            m_headerGeneration = m_tokenGeneration;
            for (auto& h : headers) {
                memcpy(h.get() + TOKEN_INDEX, m_tokenBytes, TWINKLY_TOKEN_BYTES);
            }
        }
    }
    std::vector<mmsghdr>& list = msgs.GetMessages(destination.sin_addr.s_addr);
    // startChannel counts from 1, the buffer from 0. With startChannel 101, fragment 1 starts at
    // 100 + 900 = 1000.
    const int start = startChannel - 1;
    bool anySkipped = false;
    bool anySent = false;
    for (int k = 0; k < fragmentCount; k++) {
        const int len = (int)iovecs[k * 2 + 1].iov_len;
        if (!NeedToOutputFrame(channelData, start, TWINKLY_CHANNELS_PER_FRAGMENT * k, len)) {
            anySkipped = true;
            continue;
        }
        anySent = true;
        // Points into the caller's buffer without copying, so that buffer must stay unchanged
        // until the datagrams are sent.
        iovecs[k * 2 + 1].iov_base = channelData + start + TWINKLY_CHANNELS_PER_FRAGMENT * k;
        AddMessage(list, &destination, &iovecs[k * 2], 2);
    }
    FinishFrame(channelData, anySkipped, anySent, channelCount);
}

void TwinklyOutputData::DumpConfig() {
    LogDebug(VB_CHANNELOUT, "Twinkly: %s   %d:%d:%d:%d  %s\n", description.c_str(), active, startChannel, channelCount,
             type, address.c_str());
}

const std::string& TwinklyOutputData::GetOutputTypeString() const {
    return TWINKLY_TYPE;
}
