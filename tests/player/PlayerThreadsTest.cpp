// Starting, stopping, inserting and querying from several threads while a
// main loop steps the player. Run under ThreadSanitizer as well as ASan.
#include "player/PlaylistTestSupport.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "Events.h"
#include "Player.h"

using zuvtest::PlaylistTest;

namespace {

// Runs one thread as the main loop against three control threads that call the player directly, by
// topic and by command. The order of calls differs from run to run, so the test checks only that
// the player ends idle and that something played; data races are left to the sanitizer.
class PlayerThreads : public PlaylistTest {};

TEST_F(PlayerThreads, ControlFromManyThreadsWhileTheMainLoopSteps) {
    // The pauses last 10 or 20 ms, two to four ticks of the loop below, so entries and sections
    // change constantly while the controllers interfere.
    writePlaylist(
        "a", playlistOf("a", list({ rec("a0") }), list({ rec("a1"), pause(0.01), rec("a2") }), list({ rec("a3") }), 1));
    writePlaylist("b", playlistOf("b", Json::Value(), list({ pause(0.02), rec("b1") }), Json::Value(), 1));
    writePlaylist("c", playlistOf("c", Json::Value(), list({ rec("c1"), pause(0.01) }), Json::Value()));

    // Atomic, since the loop thread reads it while the test thread writes it.
    std::atomic<bool> done{ false };
    std::thread mainLoop([&] {
        while (!done) {
            // Each pass adds 5 ms of player time but sleeps only about 0.2 ms, so playback runs
            // much faster than real time.
            clock.advanceMS(5);
            Player::INSTANCE.Process();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    auto control = [&](unsigned seed) {
        // A fixed seed repeats the same draws per thread; how the threads interleave still varies.
        std::mt19937 rng(seed);
        for (int i = 0; i < 60; i++) {
            // Draws run from 0 to 11, and 11 falls to the default branch.
            switch (rng() % 12) {
            case 0:
                Player::INSTANCE.StartPlaylist(rng() % 2 ? "a" : "b", 1);
                break;
            case 1:
                Player::INSTANCE.StopNow(1);
                break;
            case 2:
                Player::INSTANCE.StopGracefully(1, (int)(rng() % 2));
                break;
            case 3:
                Player::INSTANCE.InsertPlaylistAsNext("c");
                break;
            case 4:
                Player::INSTANCE.InsertPlaylistImmediate("c");
                break;
            case 5:
                Player::INSTANCE.NextItem();
                break;
            case 6:
                Player::INSTANCE.PrevItem();
                break;
            case 7:
                // Resume follows directly so that the player does not stay paused for the rest of
                // the run.
                Player::INSTANCE.Pause();
                Player::INSTANCE.Resume();
                break;
            case 8: {
                Json::Value s(Json::objectValue);
                Player::INSTANCE.GetCurrentStatus(s);
                Player::INSTANCE.GetStatusJSON();
                break;
            }
            case 9:
                Events::InvokeCallback("/set/playlist/#", "/set/playlist/any/next", "");
                break;
            case 10:
                Player::INSTANCE.GetMqttStatusJSON();
                Player::INSTANCE.GetPlaylistName();
                break;
            default:
                CommandManager::INSTANCE.run("Insert Random Item From Playlist",
                                             std::vector<std::string>{ "c", rng() % 2 ? "true" : "false" });
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    };
    std::vector<std::thread> controllers;
    for (unsigned seed = 1; seed <= 3; seed++) {
        controllers.emplace_back(control, seed);
    }
    // The controllers must finish before the stop, or one of them could start a playlist again
    // afterwards. The main loop keeps stepping until then.
    for (auto& t : controllers) {
        t.join();
    }
    Player::INSTANCE.StopNow(0);
    done = true;
    mainLoop.join();
    // One last pass on this thread, after the loop has ended, handles what the stop may have left.
    Player::INSTANCE.Process();
    EXPECT_EQ(0, Player::INSTANCE.GetStatus());
    EXPECT_FALSE(played().empty());
}

} // namespace
