/*
 * Fetches the players through the library's entry function, passing on null when there is no entry
 * address.
 */
#include "MediaPlayers.h"

#include "LateLibrary.h"

namespace {

using MediaPlayersEntry = MediaPlayers* (*)();

// Both lookups below share this one object, built on first use.
LateLibrary& mediaLibrary() {
    static LateLibrary library("libzuv-media.so", "zuvMediaPlayers");
    return library;
}

} // namespace

MediaPlayers* TheMediaPlayers() {
    void* entry = mediaLibrary().entry();
    return entry ? reinterpret_cast<MediaPlayersEntry>(entry)() : nullptr;
}

MediaPlayers* LoadedMediaPlayers() noexcept {
    void* entry = mediaLibrary().loadedEntry();
    return entry ? reinterpret_cast<MediaPlayersEntry>(entry)() : nullptr;
}

const char* MediaPlayersLibraryName() noexcept {
    return "libzuv-media.so";
}
