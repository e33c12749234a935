// A zuvd beside another user of its machine who locks its files and leaves
// gigabyte files where its documents belong: a show file locked by another
// process is read without waiting for ever (or not read, and named), a
// system file is read without the lock, and a JSON file larger than any
// document is refused by its size before a byte is read. Meanwhile the
// status is answered, `zuv -s` too, and a stop keeps its limit. Each daemon
// runs in namespaces of its own (see support/zuvd-ns.sh).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SystemHandles.h"
#include "integration/DaemonHarness.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kFourGiB = 4ull << 30;

// Whether some other open file of the path holds a lock that keeps a shared
// one out.
bool lockedElsewhere(const std::string& path) {
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// The unprivileged user nobody holding `flock -x` on the file until stopped,
// as any local user who can read a file can.
class LockedByNobody {
public:
    LockedByNobody(const std::string& path, const std::string& output) :
        m_holder({ "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "flock", "-x", "--no-fork", path,
                   "sleep", "600" },
                 output),
        m_path(path) {}

    bool held() {
        return zuvtest::waitFor([&] { return lockedElsewhere(m_path); }, 20s);
    }

private:
    zuvtest::ChildProcess m_holder;
    std::string m_path;
};

// Announces a system named "neighbour" at 10.7.0.9 to the daemon with a
// multi-system ping, as another player on its network does; the main loop
// takes it in under the known systems' lock.
const char* NEIGHBOUR_PING = R"PY(
import socket, struct
p = bytearray(301)
p[0:4] = b"ZUVD"
p[4] = 4
struct.pack_into("<H", p, 5, len(p) - 7)
p[7], p[8], p[9] = 3, 0, 0xC0
struct.pack_into(">HH", p, 10, 1, 0)
p[14] = 2
p[15:19] = bytes([10, 7, 0, 9])
p[19:28] = b"neighbour"
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(p, ("10.7.0.1", 32320))
)PY";

void sparseFile(const std::string& path, uint64_t size) {
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << path;
    ASSERT_EQ(ftruncate(fd.get(), (off_t)size), 0) << path;
}

enum class Trouble {
    // Locked by another user from before the daemon starts.
    lockedAtStart,
    // Locked by another user once the daemon answers.
    lockedWhileRunning,
    // A sparse file of 4 GiB.
    fourGiB,
};

struct Row {
    const char* name;
    // Below the media directory, or of the system root when systemFile.
    std::string file;
    Trouble trouble;
    bool systemFile = false;
    // A schedule entry names the file's playlist for all day, every day.
    bool scheduled = false;
    // The request made once the daemon answers (none when path is empty),
    // and its answer: status and a text the body holds, "@FILE@" standing
    // for the file's path.
    std::string method;
    std::string path;
    std::string body;
    int status = 0;
    std::string answered;
    // The line that names the file and what is wrong with it, after the
    // file's path; empty when the file is read without a word.
    std::string logged;
    // While the request is under way another system pings the daemon, and
    // is then among the known systems.
    bool neighbourPings = false;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class ALockedOrHugeFile : public ::testing::TestWithParam<Row> {};

TEST_P(ALockedOrHugeFile, IsNamedWhileTheStatusTheUtilityAndTheStopGoOn) {
    const Row& row = GetParam();
    DaemonHarness d;
    // The other user reaches the files through the run's directory.
    chmod(std::filesystem::path(d.mediaDir()).parent_path().c_str(), 0755);
    const std::string media = d.mediaDir();
    zuvtest::writeFile(media + "/playlists/show.json",
                       R"({"name": "show", "mainPlaylist": [{"type": "pause", "duration": 30}]})");
    zuvtest::writeFile(media + "/config/commandPresets.json", R"({"commands": []})");
    const std::string root = media + "/../system";
    std::filesystem::create_directories(root + "/etc");
    zuvtest::writeFile(root + "/etc/os-release", "NAME=\"Locked Linux\"\n");
    const std::string file = row.systemFile ? root + row.file : media + row.file;
    if (row.trouble == Trouble::fourGiB) {
        sparseFile(file, kFourGiB);
    }
    if (row.scheduled) {
        const std::string name = std::filesystem::path(file).stem().string();
        zuvtest::writeFile(media + "/config/schedule.json",
                           R"([{"enabled": 1, "playlist": ")" + name + R"(", "day": 7, "startTime": "00:00:00",
                                "endTime": "23:59:59", "repeat": 1, "stopType": 1}])");
    }
    std::unique_ptr<LockedByNobody> lock;
    if (row.trouble == Trouble::lockedAtStart) {
        lock = std::make_unique<LockedByNobody>(file, media + "/../holder.txt");
        ASSERT_TRUE(lock->held()) << file;
    }

    // An address of its own, so that the daemon is one of the known systems:
    // one end of a veth pair whose ends both stay in its namespace.
    d.beforeStart("ip link add eth0 type veth peer name eth0peer && ip addr add 10.7.0.1/24 dev eth0 && "
                  "ip link set eth0peer up && ip link set eth0 up");
    d.start({ "-f", "--log-level", "info", "--system-root", root });
    ASSERT_TRUE(d.waitForHttp(30)) << "the daemon did not come up\n" << d.output() << d.errors();
    if (row.trouble == Trouble::lockedWhileRunning) {
        lock = std::make_unique<LockedByNobody>(file, media + "/../holder.txt");
        ASSERT_TRUE(lock->held()) << file;
    }

    std::future<std::pair<int, std::string>> answer;
    if (!row.path.empty()) {
        answer = std::async(std::launch::async, [&] {
            std::string body;
            const int status = d.http(row.method, row.path, body, row.body, nullptr, 20);
            return std::make_pair(status, body);
        });
    }
    if (row.neighbourPings) {
        d.runBeside({ "python3", "-c", NEIGHBOUR_PING });
    }
    std::string status;
    const int statusCode = d.http("GET", "/zuvd/status", status, "", nullptr, 10);
    int utilityExit = -1;
    const std::string utility = d.runBeside({ "timeout", "10", zuvtest::buildDir() + "/src/zuv", "-s" }, &utilityExit);
    const std::string line = file + " " + row.logged;
    const bool named =
        row.logged.empty() || zuvtest::waitFor([&] { return d.output().find(line + "\n") != std::string::npos; }, 20s);
    auto knowsTheNeighbour = [&] {
        std::string systems;
        d.http("GET", "/zuvd/multiSyncSystems", systems, "", nullptr, 5);
        return systems.find("\"neighbour\"") != std::string::npos;
    };
    const bool neighbourKnown = !row.neighbourPings || zuvtest::waitFor(knowsTheNeighbour, 20s, 200ms);
    const int exitStatus = d.terminate(20);
    lock.reset();

    EXPECT_EQ(statusCode, 200) << "the status waited behind the file";
    EXPECT_EQ(utilityExit, 0) << utility;
    EXPECT_EQ(utility.compare(0, 2, "2,"), 0) << utility;
    if (answer.valid()) {
        const auto [code, body] = answer.get();
        EXPECT_EQ(code, row.status) << body;
        std::string answered = row.answered;
        if (const size_t at = answered.find("@FILE@"); at != std::string::npos) {
            answered.replace(at, 6, file);
        }
        EXPECT_NE(body.find(answered), std::string::npos) << body;
    }
    EXPECT_TRUE(named) << line << "\n" << d.output();
    EXPECT_TRUE(neighbourKnown) << "the main loop took in no ping";
    EXPECT_EQ(exitStatus, 0) << "the stop waited for the file\n" << d.output() << d.errors();
}

const std::string locked = "is locked by another process; it is not read";
const std::string tooLarge = "is too large (4294967296 bytes; at most 16777216 are read); it is not read";

INSTANTIATE_TEST_SUITE_P(
    Files, ALockedOrHugeFile,
    ::testing::Values(Row{ .name = "PlaylistStarted",
                           .file = "/playlists/show.json",
                           .trouble = Trouble::lockedWhileRunning,
                           .method = "POST",
                           .path = "/command",
                           .body = R"({"command": "Start Playlist", "args": ["show", "false"]})",
                           .status = 400,
                           .answered = "Playlist show could not be read: @FILE@ is locked by another process",
                           .logged = locked },
                      Row{ .name = "PresetsAtStart",
                           .file = "/config/commandPresets.json",
                           .trouble = Trouble::lockedAtStart,
                           .logged = locked },
                      Row{ .name = "OsReleaseOfTheKnownSystems",
                           .file = "/etc/os-release",
                           .trouble = Trouble::lockedWhileRunning,
                           .systemFile = true,
                           .method = "GET",
                           .path = "/zuvd/multiSyncSystems",
                           .status = 200,
                           .answered = "ZUV (Locked Linux)",
                           .neighbourPings = true },
                      Row{
                          .name = "HugePlaylistStarted",
                          .file = "/playlists/huge.json",
                          .trouble = Trouble::fourGiB,
                          .method = "POST",
                          .path = "/command",
                          .body = R"({"command": "Start Playlist", "args": ["huge", "false"]})",
                          .status = 400,
                          .answered = "Playlist huge could not be read: @FILE@ is too large (4294967296 bytes; at most "
                                      "16777216 are read)",
                          .logged = tooLarge },
                      Row{ .name = "HugePlaylistScheduled",
                           .file = "/playlists/huge.json",
                           .trouble = Trouble::fourGiB,
                           .scheduled = true,
                           .logged = tooLarge }),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
