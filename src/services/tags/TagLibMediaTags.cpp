// The entry of libzuv-tags.so: media tags and audio properties through
// TagLib, kept out of the core so a show without media never maps it.
#include <exception>
#include <type_traits>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "MediaDetails.h"
#include "log.h"

extern "C" bool zuvReadMediaTags(const char* path, MediaDetails& details) {
    // TagLib reports unreadable files as null; it does not throw for them,
    // but a damaged file must never take the caller down.
    try {
        TagLib::FileRef f(path, true, TagLib::AudioProperties::Average);
        if (f.isNull() || !f.tag()) {
            return false;
        }
        const TagLib::Tag* tag = f.tag();
        details.title = tag->title().to8Bit(true);
        details.artist = tag->artist().to8Bit(true);
        details.album = tag->album().to8Bit(true);
        details.year = static_cast<int>(tag->year());
        details.comment = tag->comment().to8Bit(true);
        details.track = static_cast<int>(tag->track());
        details.genre = tag->genre().to8Bit(true);

        if (const TagLib::AudioProperties* props = f.audioProperties()) {
            details.lengthMS = props->lengthInMilliseconds();
            details.length = props->lengthInSeconds();
            details.seconds = details.length % 60;
            details.minutes = (details.length - details.seconds) / 60;
            details.bitrate = props->bitrate();
            details.sampleRate = props->sampleRate();
            details.channels = props->channels();
        }
        return true;
    } catch (const std::exception& e) {
        LogErr(VB_MEDIAOUT, "Unable to read media details of %s: %s\n", path, e.what());
        return false;
    }
}

static_assert(std::is_same_v<decltype(&zuvReadMediaTags), MediaTagsReader>, "the core calls it as a MediaTagsReader");
