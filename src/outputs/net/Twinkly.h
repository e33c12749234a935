#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/uio.h>

#include "UDPOutput.h"

constexpr int TWINKLY_DEST_PORT = 7777;
constexpr int TWINKLY_HEADER_LENGTH = 12;
constexpr int TWINKLY_CHANNELS_PER_FRAGMENT = 900;
constexpr int TWINKLY_TOKEN_BYTES = 8;

// A Twinkly light string: its controller shows live data only in real-time
// mode and only with the token of a login over its REST interface, so the
// target logs in when output starts, keeps the token alive and switches the
// controller off when output stops. The data goes to UDP port 7777 in
// fragments of at most 900 channels, each headed by the decoded token.
//
// Threads: the REST requests (login, verify, real-time mode, off) run on the
// target's own thread "ZUV-Twinkly", retried with growing pauses while the
// controller does not answer, so an offline controller never holds up the
// channel-output thread; frames are skipped while the target has no token.
// The keep-alive check runs on the main loop through the queued HTTP client.
class TwinklyOutputData : public UDPOutputData {
public:
    explicit TwinklyOutputData(const Json::Value& config);
    virtual ~TwinklyOutputData();

    virtual bool IsPingable() override;
    virtual void PrepareData(unsigned char* channelData, UDPOutputMessages& msgs) override;
    virtual void DumpConfig() override;
    virtual void StartingOutput() override;
    virtual void StoppingOutput() override;
    virtual const std::string& GetOutputTypeString() const override;

    // One blocking REST request to the controller; the answer as JSON, null
    // when the transfer failed or the answer is not JSON. The target's own
    // thread only.
    Json::Value callRestAPI(bool post, const std::string& path, const std::string& body);
    // Asks the target's thread to log in (again); returns at once.
    void authenticate();
    // Queues the keep-alive check; a token the controller no longer accepts
    // starts a new login. Main loop (the check's timer).
    void verifyToken();

    // Whether the target holds a token and sends frames. Any thread.
    bool LoggedIn() const noexcept { return m_ctl->loggedIn; }
    // The token of the last login, empty when logged out. Any thread.
    std::string Token();

    sockaddr_in destination{};
    int fragmentCount = 0;
    // Per fragment: its 12-byte header and the two vectors (header, data).
    std::vector<std::unique_ptr<unsigned char[]>> headers;
    std::vector<iovec> iovecs;

    std::atomic<unsigned int> framesSinceLogin{ 0 };

    // Frames between logins (8 hours at 20 frames a second).
    static constexpr unsigned int RELOGIN_FRAMES = 576000;
    static constexpr int64_t KEEPALIVE_MS = 120000;
    static const std::string TWINKLY_TYPE;
    // A token longer than this is not one.
    static constexpr size_t MAX_TOKEN_LENGTH = 256;

    // Whether text is a plausible token: base64 without line ends or other
    // characters that would end or change an HTTP header.
    static bool IsTokenText(const std::string& text);

private:
    std::string Url(const std::string& path) const;
    std::string TimerName() const;
    void StartThread();
    void RunThread();
    // Login, verify and real-time mode; false when no token came.
    bool Login();
    void SwitchOff();

    // What the target's thread is asked to do, shared with keep-alive
    // answers that may complete after the target is gone.
    struct Control {
        std::mutex lock;
        std::condition_variable wake;
        bool wantLogin = false;
        bool wantOff = false;
        bool stop = false;
        std::chrono::steady_clock::time_point nextAttempt{};
        std::chrono::milliseconds backOff{ 0 };
        std::atomic<bool> loggedIn{ false };
        std::atomic<bool> loginPending{ false };

        // Asks for a login (now, unless one is already waiting).
        void RequestLogin();
    };
    std::shared_ptr<Control> m_ctl;
    std::thread m_thread;

    // Guarded by m_ctl->lock.
    std::string m_token;
    unsigned char m_tokenBytes[TWINKLY_TOKEN_BYTES] = {};
    uint64_t m_tokenGeneration = 0;

    // Channel-output thread only: the token generation in the headers.
    uint64_t m_headerGeneration = 0;
};
