#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ImageLoop.h"
#include "PixelOverlayModel.h"
#include "PlaylistEntryBase.h"

// Shows one still picture on an overlay model: one file, or a file picked
// at random from a directory tree, each shown once before any is shown
// again. The image thread prepares the next picture ahead of time (see
// ImageLoop), so showing it costs the playlist one copy into the model.
//
// Threads: the playlist's operations as the base says; prepareNext on the
// image thread. The lock guards the prepared picture and what is known of
// it; the image thread holds it only to hand a finished picture over, so a
// show never waits for a decode.
class PlaylistEntryImage : public PlaylistEntryBase, private ImageLoop::Client {
public:
    PlaylistEntryImage(Playlist* playlist, PlaylistEntryBase* parentEntry = nullptr);
    ~PlaylistEntryImage() override;

    bool Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

private:
    enum class Prepared {
        Pending, // being prepared, or not asked for yet
        Ready,   // a picture is waiting to be shown
        Nothing, // the last preparation found no picture to show
    };

    void prepareNext() override;
    // Image thread only, after Init.
    std::string nextFile();
    void buildFileList();
    // Under m_lock. False when the model is gone.
    bool draw();
    // A picture could not be shown: the entry finishes, the playlist goes on.
    void skip(const std::string& why);

    std::string m_imagePath;
    std::string m_imageFullPath;
    std::string m_cacheDir;
    std::string m_modelName;
    int m_modelWidth = 800;
    int m_modelHeight = 600;
    PixelOverlayState m_savedState = PixelOverlayState::Disabled;
    bool m_registered = false;
    unsigned int m_seed = 0;
    std::vector<std::string> m_fileList; // image thread only

    std::mutex m_lock;
    std::vector<uint8_t> m_buffer;
    std::string m_preparedFile;
    std::string m_shownFile;
    Prepared m_prepared = Prepared::Pending;
    bool m_drawn = false;
};
