// Text from outside as each place that quotes it writes it: the daemon's
// log and warnings, a request's path, and zuvcapedetect's output, which the
// boot collects line by line. The daemon runs in namespaces of its own (see
// support/zuvd-ns.sh), the tool in mount and PID namespaces of its own.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "common.h"
#include "integration/DaemonHarness.h"
#include "platform/capes/CapeRoot.h"
#include "support/TestSupport.h"

using zuvtest::DaemonHarness;

namespace {

// The longest line of the text that holds the marker; empty when none
// does.
std::string longestLineWith(const std::string& text, const std::string& marker) {
    std::string longest;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(marker) != std::string::npos && line.size() > longest.size()) {
            longest = line;
        }
    }
    return longest;
}

// One run of the tool over a cape whose image and description hold names
// with a line end and an escape, and a media tmp directory with such an
// entry that cannot be removed (a mount point). All it printed.
std::string capeToolOutput() {
    CapeRoot cape;
    Json::Value image = CapeImageHeader("A\nFORGED\x1b[2J");
    AddFileRecord(image, "tmp/cape-info.json",
                  R"({"defaultSettings": {"S\nFORGED\u001b": "1"}, "modules": ["m\nFORGED\u001b"]})");
    AddFileRecord(image, "tmp/x\nFORGED\x1b.txt", "x");
    cape.vendorImage(image);
    int status = -1;
    const std::string out = InCapeToolNamespace(cape,
                                                "mkdir /tmp/other\n"
                                                "held=\"$(printf '%s/held\\nFORGED\\033' '" +
                                                    cape.media("/tmp") +
                                                    "')\"\n"
                                                    "mkdir -p \"$held\" && mount --bind /tmp/other \"$held\"\n"
                                                    "$TOOL > \"$OUT\" 2>&1; echo \"exit=$?\"\n",
                                                status);
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    return zuvtest::readFile(cape.scratch("/out.txt"));
}

} // namespace

// Each place bounds what it writes, escapes included, cutting only between
// whole escapes and characters; a NUL in a request's text is quoted with all
// that follows it; and the names a cape image chooses stay inside their
// lines of the tool's output. A show file's name of 16,000 bytes, escapes
// and bytes that are no UTF-8 by turns, is four times that escaped: the log
// escapes both, a warning only the bytes that are no UTF-8.
TEST(TextFromOutside, IsBoundedAfterEscapingQuotedWholeAndKeptInsideItsLine) {
    DaemonHarness d;
    std::string name; // as the show file spells it
    for (int i = 0; i < 8000; ++i) {
        name += "\\u001b\xff";
    }
    zuvtest::writeFile(d.mediaDir() + "/playlists/long.json",
                       R"({"name": "long", "mainPlaylist": [{"type": "sequence", "sequenceName": ")" + name +
                           R"(.vseq"}]})");
    d.start({ "-f", "--log-level", "debug" });
    ASSERT_TRUE(d.waitForHttp()) << d.output() << d.errors();
    d.command("P,long");
    std::string warnings;
    std::string warning;
    EXPECT_TRUE(zuvtest::waitFor(
        [&] {
            if (d.http("GET", "/zuvd/warnings", warnings) != 200) {
                return false;
            }
            for (const auto& w : zuvtest::parseJson(warnings)) {
                if (w.asString().find("\\xff") != std::string::npos) {
                    warning = w.asString();
                }
            }
            return !warning.empty();
        },
        std::chrono::seconds(30)))
        << warnings.substr(0, 400);
    // A path that spells a NUL names no command: it is not taken for the
    // name cut before the NUL, which would run "Stop Now".
    std::string answer;
    EXPECT_EQ(d.http("GET", "/command/Stop%20Now%00REST", answer), 404) << answer;
    EXPECT_EQ(d.http("POST", "/command", answer, R"({"command": "Stop Now\u0000REST"})"), 500) << answer;
    EXPECT_EQ(d.terminate(), 0);
    const std::string log = zuvtest::readFile(d.mediaDir() + "/logs/zuvd.log");
    const std::string tool = capeToolOutput();

    // Each row picks the longest line of what a place wrote that holds the
    // marker.
    const std::string note = R"(\.\.\. \(\d+ bytes\)$)";
    const struct {
        const char* path;
        const std::string& written;
        const char* marker;
        std::string pattern; // of the line, ECMAScript
        size_t longest;
    } rows[] = {
        { "a log line quoting the name", log, "\\x1b\\xff", R"((\\x1b|\\xff))" + note, kLongestLine + 200 },
        { "a warning quoting it", warning, "\\xff", R"((\x1b|\\xff))" + note, kLongestLine + 32 },
        { "a request's body with a NUL", log, "No command found for", R"(: No command found for "Stop Now\\x00REST"$)",
          std::string::npos },
        { "the cape's name", tool, "Found cape",
          R"(^Found cape A\\nFORGED\\x1b\[2J, Version 2\.1, Serial Number: SN-0042$)", std::string::npos },
        { "a record's name", tool,
          "- extracted file: ", R"(^- extracted file: /tmp/zuvcu\w{6}/tmp/x\\nFORGED\\x1b\.txt$)", std::string::npos },
        { "a default setting's name", tool, "Skipping default setting",
          R"(^Skipping default setting S\\nFORGED\\x1b: not a one-line value$)", std::string::npos },
        { "a module's name", tool, "Refusing to load module",
          R"(^Refusing to load module 'm\\nFORGED\\x1b': not a module name$)", std::string::npos },
        { "a leftover's entry", tool, "Could not empty", R"(; left: .*/tmp/held\\nFORGED\\x1b \(a mount point)",
          std::string::npos },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string line = longestLineWith(row.written, row.marker);
        if (line.empty()) {
            ADD_FAILURE() << "nothing written holds " << row.marker;
            continue;
        }
        EXPECT_TRUE(std::regex_search(line, std::regex(row.pattern)))
            << line.substr(0, 200) << " ... " << line.substr(std::max<size_t>(line.size(), 200) - 200);
        EXPECT_LE(line.size(), row.longest);
    }
    EXPECT_EQ(tool.find("\nFORGED"), std::string::npos) << tool;
}
