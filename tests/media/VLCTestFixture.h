#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "common.h"
#include "media/MediaTestHelpers.h"
#include "settings.h"
#include "support/TestSupport.h"

namespace mediatest {

// A media directory of sine tones in "music/", played through libvlc's dummy
// audio and video outputs, which keep real time. A suite makes its tones in
// its own SetUpTestSuite through makeTones.
class VLCDummyOutputsTest : public ::testing::Test {
protected:
    static void makeTones(std::initializer_list<std::pair<const char*, double>> tones) {
        files = new zuvtest::TempDir();
        std::filesystem::create_directories(files->file("music"));
        for (const auto& [name, seconds] : tones) {
            makeSine(files->file(std::string("music/") + name), seconds, 44100, 2);
        }
    }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
    void SetUp() override {
        setZUVMediaDir(files->path());
        SetSetting("VLCOptions", "--aout=adummy --vout=vdummy");
    }

    static inline zuvtest::TempDir* files = nullptr;
};

} // namespace mediatest
