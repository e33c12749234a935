#include "command.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "SignalPipe.h"
#include "Warnings.h"
#include "commands/Commands.h"
#include "common.h"
#include "gpio.h"
#include "log.h"
#include "settings.h"

time_t zuvdStartTime = 0;

namespace {

int socket_fd = -1;
sockaddr_un server_address;

// Fields longer than this are refused: names of files and settings.
constexpr size_t MAX_FIELD = 1023;
// The command word is compared on at most this many characters.
constexpr size_t MAX_WORD = 63;

// The request split like strtok(",") does: empty fields are skipped.
class Fields {
public:
    explicit Fields(const std::string& text) {
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && text[i] == ',')
                ++i;
            if (i >= text.size())
                break;
            size_t end = text.find(',', i);
            if (end == std::string::npos)
                end = text.size();
            m_fields.emplace_back(text.substr(i, end - i));
            i = end;
        }
    }
    size_t size() const noexcept { return m_fields.size(); }
    // The field, or an empty text when it is missing.
    const std::string& operator[](size_t i) const {
        static const std::string none;
        return i < m_fields.size() ? m_fields[i] : none;
    }
    bool has(size_t i) const noexcept { return i < m_fields.size(); }
    bool anyTooLong() const {
        for (const auto& f : m_fields)
            if (f.size() > MAX_FIELD)
                return true;
        return false;
    }

private:
    std::vector<std::string> m_fields;
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[COMMAND_REPLY_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

long toLong(const std::string& s) {
    return strtol(s.c_str(), nullptr, 10);
}

std::string missingArgument(int mode, const std::string& word) {
    return format("%d,0,Missing Argument,%s,,,,,,,,,\n", mode, word.c_str());
}

std::string tooLong(int mode, const std::string& word) {
    return format("%d,0,Argument Too Long,%s,,,,,,,,,\n", mode, word.c_str());
}

// Runs the request; the reply text (possibly empty).
std::string runCommand(const std::string& request) {
    const int mode = getZUVmode();
    Fields f(request);
    std::string word = f[0];
    if (!f.has(0))
        return format("Invalid command: '%s'\n", "");
    if (word.size() > MAX_WORD)
        return format("Invalid command: '%.*s'\n", (int)MAX_WORD, word.c_str());

    if (word == "q") {
        ShutdownZUVD(false);
        return "";
    }
    if (word == "restart") {
        ShutdownZUVD(true);
        return "";
    }
    if (word == "t") {
        if (!f.has(1))
            return missingArgument(mode, word);
        if (f.anyTooLong())
            return tooLong(mode, word);
        int result = 1;
        if (toLong(f[1]) < 1)
            result = CommandManager::INSTANCE.TriggerPreset(f[1]) ? 1 : 0;
        else
            CommandManager::INSTANCE.TriggerPreset((int)toLong(f[1]));
        return format("%d,%d,Command Preset Triggered,%d,,,,,,,,,\n", mode, 1, result);
    }
    if (word == "LogLevel") {
        if (!f.has(1) || !f.has(2))
            return missingArgument(mode, word);
        if (f.anyTooLong())
            return tooLong(mode, word);
        if (ZUVLogger::INSTANCE.SetLevel(f[1].c_str(), f[2].c_str())) {
            WarningHolder::RemoveWarning("A Log Level is set to Excessive");
            WarningHolder::RemoveWarning("A Log Level is set to Debug");
            int minimum = ZUVLogger::INSTANCE.MinimumLogLevel();
            if (minimum == LOG_EXCESS)
                WarningHolder::AddWarning("A Log Level is set to Excessive");
            else if (minimum == LOG_DEBUG)
                WarningHolder::AddWarning("A Log Level is set to Debug");
            return format("%d,%d,Log Level Updated,%s,%s,,,,,,,,,\n", mode, 1, f[1].c_str(), f[2].c_str());
        }
        return format("%d,%d,Error Updating Log Level,%s,%s,,,,,,,,,\n", mode, 0, f[1].c_str(), f[2].c_str());
    }
    if (word == "SetSetting") {
        if (!f.has(1) || !f.has(2))
            return missingArgument(mode, word);
        if (f.anyTooLong())
            return tooLong(mode, word);
        SetSetting(f[1], f[2]);
        return "";
    }
    if (word == "GetZUVDUptime") {
        return format("%d,%d,ZUVD Uptime,%ld,,,,,,,,,\n", mode, 1, (long)(time(nullptr) - zuvdStartTime));
    }
    if (word == "SetupExtGPIO") {
        if (!f.has(1) || !f.has(2))
            return missingArgument(mode, word);
        if (f.anyTooLong())
            return tooLong(mode, word);
        int pin = (int)toLong(f[1]);
        int ok = SetupExtGPIO(pin, f[2]) == 0 ? 1 : 0;
        return format("%d,%d,Configuring GPIO,%d,%s,,,,,,,,,\n", mode, ok, pin, f[2].c_str());
    }
    if (word == "ExtGPIO") {
        if (!f.has(1) || !f.has(2) || !f.has(3))
            return missingArgument(mode, word);
        if (f.anyTooLong())
            return tooLong(mode, word);
        int pin = (int)toLong(f[1]);
        int value = (int)toLong(f[3]);
        int result = ExtGPIO(pin, f[2], value);
        if (result < 0)
            return format("%d,%d,Setting GPIO,%d,%s,%d,,,,,,,,\n", mode, 0, pin, f[2].c_str(), value);
        return format("%d,%d,Setting GPIO,%d,%s,%d,%d,,,,,,,\n", mode, 1, pin, f[2].c_str(), value, result);
    }
    return format("Invalid command: '%s'\n", word.c_str());
}

} // namespace

int Command_Initialize() {
    LogInfo(VB_COMMAND, "Initializing Command Module\n");
    signal(SIGINT, exit_handler);
    signal(SIGTERM, exit_handler);

    socket_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_fd < 0) {
        perror("server: socket");
        exit(1);
    }
    mkdir("/run/zuvd", 0777);
    chmod("/run/zuvd", 0777);

    memset(&server_address, 0, sizeof(server_address));
    server_address.sun_family = AF_UNIX;
    strcpy(server_address.sun_path, ZUVD_COMMAND_SOCKET);
    unlink(ZUVD_COMMAND_SOCKET);
    mode_t old = umask(0011);
    if (bind(socket_fd, (sockaddr*)&server_address, sizeof(server_address)) < 0) {
        close(socket_fd);
        socket_fd = -1;
        perror("command socket bind");
        exit(1);
    }
    if (symlink(ZUVD_COMMAND_SOCKET, "/tmp/ZUVD") != 0 && errno != EEXIST)
        LogDebug(VB_COMMAND, "Could not link /tmp/ZUVD: %s\n", strerror(errno));
    umask(old);
    zuvdStartTime = time(nullptr);
    return socket_fd;
}

void CloseCommand() {
    if (socket_fd >= 0) {
        close(socket_fd);
        unlink(ZUVD_COMMAND_SOCKET);
        socket_fd = -1;
    }
}

char* ProcessCommand(char* command, char* response) {
    LogExcess(VB_COMMAND, "CMD: %s\n", command);
    std::string reply;
    try {
        reply = runCommand(command);
    } catch (const std::exception& e) {
        LogErr(VB_COMMAND, "Command '%s' failed: %s\n", command, e.what());
        reply = format("%d,0,Command Failed,,,,,,,,,,\n", (int)getZUVmode());
    }
    if (reply.size() >= COMMAND_REPLY_SIZE)
        return strdup(reply.c_str());
    memcpy(response, reply.c_str(), reply.size() + 1);
    return nullptr;
}

void CommandProc() {
    char request[4096];
    char response[COMMAND_REPLY_SIZE];
    sockaddr_un client;
    socklen_t clientLen = sizeof(client);
    memset(request, 0, sizeof(request));
    ssize_t received = recvfrom(socket_fd, request, sizeof(request) - 1, 0, (sockaddr*)&client, &clientLen);
    if (received < 1) {
        LogWarn(VB_COMMAND, "Command socket received but no bytes\n");
        return;
    }
    while (received >= 1) {
        request[received] = 0;
        std::string word(request, strcspn(request, ","));
        memset(response, 0, sizeof(response));
        char* allocated = ProcessCommand(request, response);
        const char* reply = allocated ? allocated : response;
        ssize_t sent = sendto(socket_fd, reply, strlen(reply), 0, (sockaddr*)&client, clientLen);
        int err = errno;
        LogDebug(VB_COMMAND, "%s - (%d %d %s) %s", word.c_str(), (int)sent, err, strerror(err), reply);
        free(allocated);
        memset(request, 0, sizeof(request));
        clientLen = sizeof(client);
        received = recvfrom(socket_fd, request, sizeof(request) - 1, 0, (sockaddr*)&client, &clientLen);
    }
}

void exit_handler(int signal) {
    SignalPipe::Notify(signal);
}

void HandleExitSignal(int signal) {
    LogInfo(VB_GENERAL, "Caught signal %d\n", signal);
    ShutdownZUVD(false);
}
