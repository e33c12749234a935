/*
 * Gives access to the picture library, which ThePictures opens on demand and LoadedPictures only
 * uses if already open. Both call the library's entry function to get the object.
 */
#include "Pictures.h"

#include <mutex>

#include "LateLibrary.h"

namespace {

using PicturesEntry = Pictures* (*)();

LateLibrary& picturesLibrary() {
    static LateLibrary library(PicturesLibraryName(), "zuvPictures");
    return library;
}

std::mutex programPathLock;
std::string& programPath() {
    // Built on first use, with a default for when no path is set.
    static std::string path = "zuvd";
    return path;
}

} // namespace

void SetPicturesProgramPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(programPathLock);
    programPath() = path;
}

std::string PicturesProgramPath() {
    // The path is copied under the lock, so a later change cannot affect the caller's string.
    std::lock_guard<std::mutex> lock(programPathLock);
    return programPath();
}

Pictures* ThePictures() {
    void* entry = picturesLibrary().entry();
    return entry ? reinterpret_cast<PicturesEntry>(entry)() : nullptr;
}

Pictures* LoadedPictures() noexcept {
    void* entry = picturesLibrary().loadedEntry();
    return entry ? reinterpret_cast<PicturesEntry>(entry)() : nullptr;
}

const char* PicturesLibraryName() noexcept {
    return "libzuv-pictures.so";
}
