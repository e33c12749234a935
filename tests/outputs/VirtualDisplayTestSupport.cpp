/*
 * Gives tests a temporary media directory: the constructor makes the folders first, then points
 * the media directory and the log at it, and the destructor takes the log off that file.
 */
#include "outputs/VirtualDisplayTestSupport.h"

#include <filesystem>

#include <Magick++.h>

#include "log.h"
#include "settings.h"

namespace zuvtest {

PreviewMedia::PreviewMedia() {
    // The static's initialiser runs once per process, however many fixtures are built.
    static const bool magick = [] {
        Magick::InitializeMagick(nullptr);
        return true;
    }();
    (void)magick;
    std::filesystem::create_directories(m_dir.file("config"));
    std::filesystem::create_directories(m_dir.file("images"));
    setZUVMediaDir(m_dir.path());
    ZUVLogger::INSTANCE.SetLevel("ChannelOut", LOG_DEBUG);
    SetLogFile(m_dir.file("log"), false);
}

PreviewMedia::~PreviewMedia() {
    SetLogFile("", true);
    ZUVLogger::INSTANCE.SetLevel("ChannelOut", LOG_INFO);
}

void PreviewMedia::writeMap(const std::string& text) const {
    writeFile(m_dir.file("config/virtualdisplaymap"), text);
}

std::string PreviewMedia::logged() const {
    return readFile(m_dir.file("log"));
}

} // namespace zuvtest
