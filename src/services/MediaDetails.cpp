/*
 * Resolves a media name to a regular file and fills the details from its tags through a separately
 * loaded library. A name that cannot be resolved returns early and leaves the previous details in
 * place. Once the file is accepted the details are cleared, so a failed read ends with empty
 * details and not with those of another file.
 */
#include "MediaDetails.h"

#include <cstdio>
#include <cstring>

#include "LateLibrary.h"
#include "common.h"
#include "log.h"
#include "settings.h"

MediaDetails MediaDetails::INSTANCE;

namespace {

// One LateLibrary serves all calls; the second argument is the name of the entry looked up in the
// library.
LateLibrary& tagsLibrary() {
    static LateLibrary library(MediaTagsLibraryName(), "zuvReadMediaTags");
    return library;
}

} // namespace

const char* MediaTagsLibraryName() noexcept {
    return "libzuv-tags.so";
}

MediaDetails::MediaDetails() = default;
MediaDetails::~MediaDetails() = default;

// Must reset each field: one left out would carry its value over from the previous media.
void MediaDetails::Clear() {
    title.clear();
    artist.clear();
    album.clear();
    year = 0;
    comment.clear();
    track = 0;
    genre.clear();
    length = 0;
    seconds = 0;
    minutes = 0;
    lengthMS = 0;
    bitrate = 0;
    sampleRate = 0;
    channels = 0;
}

// Builds dir + "/" + name into a path buffer of the fixed size media paths
// are limited to; false when it would not fit.
static bool buildMediaPath(char (&buffer)[2048], const std::string& dir, const char* name) {
    // snprintf returns the length the whole path needs, even when it cuts it off. A result of 2047
    // still fits with its terminator, while 2048 is refused.
    int n = snprintf(buffer, sizeof(buffer), "%s/%s", dir.c_str(), name);
    return n >= 0 && n < (int)sizeof(buffer);
}

void MediaDetails::ParseMedia(const std::string& mediaFilename) {
    // Converted with c_str(), such a name would end at the NUL and could match a different,
    // shorter file name.
    if (HoldsNul(mediaFilename)) {
        LogErr(VB_MEDIAOUT, "Unable to find " + mediaFilename + " media file to parse meta data\n");
        return;
    }
    ParseMedia(mediaFilename.c_str());
}

void MediaDetails::ParseMedia(const char* mediaFilename) {
    if (!mediaFilename) {
        return;
    }
    LogDebug(VB_MEDIAOUT, "ParseMedia(%s)\n", mediaFilename);

    char fullMediaPath[2048];
    // Checked before any lookup, so it covers absolute names as well as those joined to a media
    // directory.
    if (HasParentDirectoryPart(mediaFilename)) {
        LogErr(VB_MEDIAOUT, "Unable to find %s media file to parse meta data\n", mediaFilename);
        return;
    }
    // An absolute name that does not exist falls through to the media directories, where the
    // doubled slash does no harm: "/a.mp3" is then looked up as "a.mp3" below them.
    if (mediaFilename[0] == '/' && FileExists(mediaFilename)) {
        // Leaves room for the terminator that strcpy adds: at most 2047 characters fit.
        if (strlen(mediaFilename) > sizeof(fullMediaPath) - 1) {
            LogErr(VB_MEDIAOUT, "Unable to parse media details for %s, path name too long\n", mediaFilename);
            return;
        }
        strcpy(fullMediaPath, mediaFilename);
    } else {
        // Music is tried first, so a name present in both directories means the music file.
        if (!buildMediaPath(fullMediaPath, getZUVMediaDir("/music"), mediaFilename)) {
            LogErr(VB_MEDIAOUT, "Unable to parse media details for %s, full path name too long\n", mediaFilename);
            return;
        }
        if (!FileExists(fullMediaPath)) {
            if (!buildMediaPath(fullMediaPath, getZUVMediaDir("/videos"), mediaFilename)) {
                LogErr(VB_MEDIAOUT, "Unable to parse media details for %s, full path name too long\n", mediaFilename);
                return;
            }
            if (!FileExists(fullMediaPath)) {
                LogErr(VB_MEDIAOUT, "Unable to find %s media file to parse meta data\n", mediaFilename);
                return;
            }
        }
    }

    // TagLib would open a named pipe and wait for a writer.
    if (!CheckRegularFile(fullMediaPath)) {
        return;
    }

    Clear();

    // TagLib and the formats it reads live in libzuv-tags.so, opened with
    // the first media whose tags are read; without it the media plays on
    // with no tags (the library's absence is logged once).
    void* entry = tagsLibrary().entry();
    // The cast is unchecked, so the library's function must keep exactly the MediaTagsReader
    // signature. Clearing again drops whatever the reader stored before it failed.
    if (!entry || !reinterpret_cast<MediaTagsReader>(entry)(fullMediaPath, *this)) {
        Clear();
        return;
    }

    // One test up front skips the whole block of calls when debug logging is off.
    if (WillLog(LOG_DEBUG, VB_MEDIAOUT)) {
        LogDebug(VB_MEDIAOUT, "  Title        : %s\n", title.c_str());
        LogDebug(VB_MEDIAOUT, "  Artist       : %s\n", artist.c_str());
        LogDebug(VB_MEDIAOUT, "  Album        : %s\n", album.c_str());
        LogDebug(VB_MEDIAOUT, "  Year         : %d\n", year);
        LogDebug(VB_MEDIAOUT, "  Comment      : %s\n", comment.c_str());
        LogDebug(VB_MEDIAOUT, "  Track        : %d\n", track);
        LogDebug(VB_MEDIAOUT, "  Genre        : %s\n", genre.c_str());
        LogDebug(VB_MEDIAOUT, "  Properties:\n");
        LogDebug(VB_MEDIAOUT, "    Length     : %d\n", length);
        LogDebug(VB_MEDIAOUT, "    Seconds    : %d\n", seconds);
        LogDebug(VB_MEDIAOUT, "    Minutes    : %d\n", minutes);
        LogDebug(VB_MEDIAOUT, "    Bitrate    : %d\n", bitrate);
        LogDebug(VB_MEDIAOUT, "    Sample Rate: %d\n", sampleRate);
        LogDebug(VB_MEDIAOUT, "    Channels   : %d\n", channels);
    }
}
