// zuv: queries and controls the running daemon from the shell and scripts.
// A reply is printed as it came. An empty reply datagram is the daemon's
// answer to the requests it has no text for (a pause, a step): the utility
// prints "done". "false" stands for a request that got no reply at all: the
// utility then says why on standard error and exits 1. A mistake in its own
// arguments that the daemon could not answer (an unknown playlist action)
// is told on standard error without asking the daemon, and the utility
// exits 1. A reply that reports a failure is printed and the utility exits
// 1 too. A shutdown or restart prints "done" once the daemon has gone. An
// unknown option, a second option, a word the option does not take, or an
// option without the arguments it needs is named on standard error before
// the usage, and the utility exits 1 without sending anything; "-h" prints
// the usage on standard output. A command posted to the local web
// interface prints its answer after "Result: "; when the interface cannot
// be reached or refuses the command, one line on standard error says so
// and the utility exits 1.

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <json/value.h>

#include "CommandSocketClient.h"
#include "DisplayDevices.h"
#include "ZUVOptions.h"
#include "common.h"
#include "commonHttp.h"
#include "log.h"
#include "settings.h"
#include "version.h"

namespace {

// A shutdown stops a playing playlist and every subsystem first.
constexpr std::chrono::seconds DAEMON_STOP_WAIT{ 30 };

volatile sig_atomic_t caughtSignal = 0;

void noteSignal(int signal) {
    caughtSignal = signal;
}

// While the client's socket exists, an interrupt or termination only ends
// the reply wait, so that the socket is removed; the signal is then raised
// again with its usual effect.
class SignalsDeferred {
public:
    SignalsDeferred() {
        struct sigaction action {};
        action.sa_handler = noteSignal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < COUNT; ++i) {
            sigaction(SIGNALS[i], &action, &m_old[i]);
        }
    }
    ~SignalsDeferred() { Restore(); }
    SignalsDeferred(const SignalsDeferred&) = delete;
    SignalsDeferred& operator=(const SignalsDeferred&) = delete;

    void Restore() {
        if (m_restored) {
            return;
        }
        m_restored = true;
        for (size_t i = 0; i < COUNT; ++i) {
            sigaction(SIGNALS[i], &m_old[i], nullptr);
        }
        if (caughtSignal) {
            raise(caughtSignal);
        }
    }

private:
    static constexpr int SIGNALS[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT };
    static constexpr size_t COUNT = sizeof(SIGNALS) / sizeof(SIGNALS[0]);
    struct sigaction m_old[COUNT];
    bool m_restored = false;
};

void printDisplays(bool details) {
    Json::Value result;
    GetFrameBufferDevices(result, details);
    if (result.empty()) {
        printf("[]");
    } else {
        printf("%s", SaveJsonToString(result, "").c_str());
    }
}

// The settings file's mistakes are the daemon's to report, in its warnings
// and its log: the utility, which reads the file on every run, only says
// where to look, once. The daemon's mode is the daemon's business too: a
// typo there must not keep the user from reaching it.
void loadSettingsQuietly(const char* program) {
    SetLogFile("", false);
    LoadSettings(program, InvalidMode::Ignore);
    if (const size_t mistakes = SettingsFileWarnings()) {
        fprintf(stderr, "zuv: the settings file %s has %zu mistake%s; see zuvd's warnings and log\n",
                EscapeText(getZUVMediaDir("/settings")).c_str(), mistakes, mistakes == 1 ? "" : "s");
    }
}

// Where "-C" posts its command: the local web interface, beside the daemon.
const char* const WEB_COMMAND_URL = "http://127.0.0.1:80/api/command";

// The message of a refusal: the "message" (or "Message") of an answer that
// is a JSON object, else the answer's text; one line, bounded.
std::string refusalMessage(const std::string& answer) {
    Json::Value doc;
    std::string text = answer;
    if (LoadJsonFromString(answer, doc) && doc.isObject()) {
        for (const char* key : { "message", "Message" }) {
            if (doc[key].isString()) {
                text = doc[key].asString();
                break;
            }
        }
    }
    while (!text.empty() && isspace((unsigned char)text.back())) {
        text.pop_back();
    }
    return EscapeText(text, 1024);
}

int postCommand(const ZUVAction& action) {
    // The HTTP client's own log lines would only repeat, less clearly, what
    // is said below.
    SetLogFile("", false);
    std::string response;
    std::string failure;
    long status = 0;
    const bool answered = urlHelper("POST", WEB_COMMAND_URL, CommandPostBody(action.command, action.args), response, {},
                                    30, &status, HTTP_ANSWER_LIMIT, &failure);
    if (!answered) {
        fprintf(stderr, "zuv: could not reach the local web interface at %s: %s\n", WEB_COMMAND_URL, failure.c_str());
        return 1;
    }
    if (status >= 400) {
        const std::string message = refusalMessage(response);
        fprintf(stderr, "zuv: the local web interface at %s refused the command \"%s\": HTTP %ld%s%s\n",
                WEB_COMMAND_URL, EscapeText(action.command, 1024).c_str(), status, message.empty() ? "" : ": ",
                message.c_str());
        return 1;
    }
    printf("Result: %s\n", response.c_str());
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    loadSettingsQuietly(argv[0]);
    // Standard output carries the answers alone.
    SetLogFile("stderr", false);

    std::vector<std::string> args(argv + 1, argv + argc);
    const ZUVAction action = ParseZUVArguments(args);

    SignalsDeferred signals;
    CommandSocketClient client;
    client.Open();

    if (action.kind == ZUVAction::Kind::Send) {
        const bool endsDaemon = action.request == "q" || action.request == "restart";
        const std::optional<unsigned long> daemon = CommandSocketClient::DaemonSocketId();
        std::optional<std::string> reply = client.Send(action.request);
        const bool delivered = client.delivered();
        const std::string error = client.error();
        client.Close();
        signals.Restore();
        if (reply && !reply->empty()) {
            fwrite(reply->data(), 1, reply->size(), stdout);
            return ReplyReportsFailure(action.request, *reply) ? 1 : 0;
        }
        // A shutdown is done when the daemon has gone, answered or not (a
        // playing show is stopped first, which may outlast the reply wait).
        if (endsDaemon && delivered) {
            if (CommandSocketClient::WaitForDaemonGone(daemon, DAEMON_STOP_WAIT)) {
                printf("done");
                return 0;
            }
        } else if (reply) {
            printf("done");
            return 0;
        }
        printf("false");
        fflush(stdout);
        fprintf(stderr, "zuv: %s\n", endsDaemon && delivered ? "zuvd did not stop" : error.c_str());
        return 1;
    }
    // Nothing else needs the socket: it goes before anything that may block.
    client.Close();
    signals.Restore();

    switch (action.kind) {
    case ZUVAction::Kind::Version:
        printVersionInfo();
        break;
    case ZUVAction::Kind::Usage:
        printf("%s", ZUVUsage(argv[0]).c_str());
        break;
    case ZUVAction::Kind::Misused:
        for (const std::string& mistake : action.mistakes) {
            fprintf(stderr, "zuv: %s\n", EscapeText(mistake).c_str());
        }
        fprintf(stderr, "%s", ZUVUsage(argv[0]).c_str());
        return 1;
    case ZUVAction::Kind::PostCommand:
        return postCommand(action);
    case ZUVAction::Kind::ListDisplays:
        printDisplays(action.details);
        break;
    case ZUVAction::Kind::Refused:
        fprintf(stderr, "zuv: %s\n", action.refusal.c_str());
        return 1;
    case ZUVAction::Kind::Nothing:
    case ZUVAction::Kind::Send:
        break;
    }
    return 0;
}
