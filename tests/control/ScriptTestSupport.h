#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "settings.h"
#include "support/TestSupport.h"

namespace zuvtest {

// Children are reaped by the kernel, as in the daemon, so a wait for "any
// child" would wait for all of them.
inline void reapChildrenInKernel() {
    struct sigaction child = {};
    child.sa_handler = SIG_DFL;
    sigemptyset(&child.sa_mask);
    child.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &child, nullptr);
}

// <installDir>/scripts/eventScript: the recording stand-in of
// tests/fixtures/scripts, which notes each call in <installDir>/record.jsonl.
inline void installRecordingEventScript(const std::string& installDir) {
    std::filesystem::create_directories(installDir + "/scripts");
    std::filesystem::copy_file(sourceDir() + "/tests/fixtures/scripts/eventScript",
                               installDir + "/scripts/eventScript");
}

// One JSON object per whole line of a record file: a line its writer has
// not ended yet is not counted.
inline std::vector<Json::Value> readJsonLines(const std::string& path) {
    std::vector<Json::Value> out;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        if (lines.eof()) {
            break; // no newline after it
        }
        out.push_back(parseJson(line));
    }
    return out;
}

// An installation whose scripts/eventScript is the recording stand-in of
// tests/fixtures/scripts, and a media directory with scripts and plugins
// directories; children are reaped by the kernel.
class ScriptEnvironment : public ::testing::Test {
protected:
    ScriptEnvironment() {
        reapChildrenInKernel();
        installRecordingEventScript(install);
        namespace fs = std::filesystem;
        for (const char* d : { "/scripts", "/plugins", "/config" }) {
            fs::create_directories(media + d);
        }
        setZUVDDir(install);
        setZUVMediaDir(media);
    }
    ~ScriptEnvironment() override {
        setZUVDDir("");
        setZUVMediaDir("");
    }

    // A user script of the media directory.
    void addScript(const std::string& name, const std::string& text) { writeFile(media + "/scripts/" + name, text); }
    // A plug-in directory copied from tests/fixtures/plugins.
    void addPlugin(const std::string& fixture, const std::string& name = "") {
        std::filesystem::copy(sourceDir() + "/tests/fixtures/plugins/" + fixture,
                              media + "/plugins/" + (name.empty() ? fixture : name),
                              std::filesystem::copy_options::recursive);
    }

    // One JSON object per line of a record file.
    static std::vector<Json::Value> jsonLines(const std::string& path) { return readJsonLines(path); }
    // The wrapper's calls so far.
    std::vector<Json::Value> calls() const { return jsonLines(install + "/record.jsonl"); }
    // Waits (at most 20 s) until the wrapper was called count times.
    std::vector<Json::Value> waitForCalls(size_t count) const {
        std::vector<Json::Value> c;
        zuvtest::waitFor(
            [&] {
                c = calls();
                return c.size() >= count;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(10));
        return c;
    }
    static std::vector<std::string> strings(const Json::Value& array) {
        std::vector<std::string> out;
        for (const auto& v : array) {
            out.push_back(v.asString());
        }
        return out;
    }

    TempDir root;
    const std::string install = root.path() + "/install";
    const std::string media = root.path() + "/media";
};

} // namespace zuvtest
