#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Commands.h"

namespace zuvtest {

// Records every run (arguments joined by ",") and answers with that text.
class RecordingCommand : public Command {
public:
    explicit RecordingCommand(const std::string& name, bool isHidden = false) : Command(name), m_hidden(isHidden) {}
    ~RecordingCommand() override {
        if (destroyed) {
            *destroyed = true;
        }
    }
    bool hidden() const override { return m_hidden; }
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        std::string joined;
        for (const auto& a : args) {
            joined += (joined.empty() ? "" : ",") + a;
        }
        {
            std::lock_guard lock(m);
            runs.push_back(joined);
        }
        cv.notify_all();
        return std::make_unique<Result>(joined);
    }
    // Waits (at most 5 s) until count runs were recorded; returns them.
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return runs.size() >= count; });
        return runs;
    }

    std::atomic<bool>* destroyed = nullptr;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> runs;

private:
    bool m_hidden;
};

// "Refuse": refuses every run, as a command does for a model that is not
// there ("No model found: " and its first argument).
class RefusingCommand : public Command {
public:
    RefusingCommand() : Command("Refuse") {}
    std::unique_ptr<Result> run(const std::vector<std::string>& a) override {
        return std::make_unique<ErrorResult>("No model found: " + (a.empty() ? std::string() : a[0]));
    }
};

// Every test starts and ends with an empty registry and no presets.
class CommandManagerFixture {
public:
    CommandManagerFixture() { CommandManager::INSTANCE.Cleanup(); }
    ~CommandManagerFixture() { CommandManager::INSTANCE.Cleanup(); }
};

} // namespace zuvtest
