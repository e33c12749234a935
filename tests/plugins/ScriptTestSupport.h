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

// An installation whose scripts/eventScript is the recording stand-in of
// tests/fixtures/scripts, and a media directory with scripts and plugins
// directories. Children are reaped by the kernel as in the daemon, so a
// wait for "any child" would wait for all of them.
class ScriptEnvironment : public ::testing::Test {
protected:
    ScriptEnvironment() {
        struct sigaction child = {};
        child.sa_handler = SIG_DFL;
        sigemptyset(&child.sa_mask);
        child.sa_flags = SA_NOCLDWAIT;
        sigaction(SIGCHLD, &child, nullptr);

        namespace fs = std::filesystem;
        fs::create_directories(install + "/scripts");
        fs::copy_file(sourceDir() + "/tests/fixtures/scripts/eventScript", install + "/scripts/eventScript");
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
    static std::vector<Json::Value> jsonLines(const std::string& path) {
        std::vector<Json::Value> out;
        std::istringstream lines(readFile(path));
        std::string line;
        while (std::getline(lines, line)) {
            out.push_back(parseJson(line));
        }
        return out;
    }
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
