#include "MediaDetails.h"

#include <cstdio>
#include <cstring>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "common.h"
#include "log.h"
#include "settings.h"

MediaDetails MediaDetails::INSTANCE;

MediaDetails::MediaDetails() = default;
MediaDetails::~MediaDetails() = default;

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
    int n = snprintf(buffer, sizeof(buffer), "%s/%s", dir.c_str(), name);
    return n >= 0 && n < (int)sizeof(buffer);
}

void MediaDetails::ParseMedia(const char* mediaFilename) {
    if (!mediaFilename) {
        return;
    }
    LogDebug(VB_MEDIAOUT, "ParseMedia(%s)\n", mediaFilename);

    char fullMediaPath[2048];
    if (HasParentDirectoryPart(mediaFilename)) {
        LogErr(VB_MEDIAOUT, "Unable to find %s media file to parse meta data\n", mediaFilename);
        return;
    }
    if (mediaFilename[0] == '/' && FileExists(mediaFilename)) {
        if (strlen(mediaFilename) > sizeof(fullMediaPath) - 1) {
            LogErr(VB_MEDIAOUT, "Unable to parse media details for %s, path name too long\n", mediaFilename);
            return;
        }
        strcpy(fullMediaPath, mediaFilename);
    } else {
        if (!buildMediaPath(fullMediaPath, getZUVMediaDir("/music"), mediaFilename)) {
            LogErr(VB_MEDIAOUT, "Unable to parse media details for %s, full path name too long\n", mediaFilename);
            return;
        }
        if (!FileExists(fullMediaPath)) {
            if (!buildMediaPath(fullMediaPath, getZUVMediaDir("/videos"), mediaFilename)) {
                LogErr(VB_MEDIAOUT, "Unable to parse media details for %s, full path name too long\n",
                       mediaFilename);
                return;
            }
            if (!FileExists(fullMediaPath)) {
                LogErr(VB_MEDIAOUT, "Unable to find %s media file to parse meta data\n", mediaFilename);
                return;
            }
        }
    }

    Clear();

    // TagLib reports unreadable files as null; it does not throw for them,
    // but a damaged file must never take the caller down.
    try {
        TagLib::FileRef f(fullMediaPath, true, TagLib::AudioProperties::Average);
        if (f.isNull() || !f.tag()) {
            return;
        }
        const TagLib::Tag* tag = f.tag();
        title = tag->title().to8Bit(true);
        artist = tag->artist().to8Bit(true);
        album = tag->album().to8Bit(true);
        year = (int)tag->year();
        comment = tag->comment().to8Bit(true);
        track = (int)tag->track();
        genre = tag->genre().to8Bit(true);

        if (const TagLib::AudioProperties* props = f.audioProperties()) {
            lengthMS = props->lengthInMilliseconds();
            length = props->lengthInSeconds();
            seconds = length % 60;
            minutes = (length - seconds) / 60;
            bitrate = props->bitrate();
            sampleRate = props->sampleRate();
            channels = props->channels();
        }
    } catch (const std::exception& e) {
        LogErr(VB_MEDIAOUT, "Unable to read media details of %s: %s\n", fullMediaPath, e.what());
        Clear();
        return;
    }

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
