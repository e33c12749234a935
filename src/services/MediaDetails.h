#pragma once

#include <string>

// Tags and audio properties of one media file. INSTANCE describes the media
// that plays now; plug-ins are told about it when media opens.
class MediaDetails {
public:
    static MediaDetails INSTANCE;

    MediaDetails();
    ~MediaDetails();

    void Clear();
    // Reads the file's tags; a bare name is looked up in the media
    // directory's music, then videos directory.
    void ParseMedia(const char* mediaFilename);
    // The same for a name from a playlist or a request, taken whole: one
    // that holds a NUL names no file and leaves the details as they were.
    void ParseMedia(const std::string& mediaFilename);

    std::string title;
    std::string artist;
    std::string album;
    int year = 0;
    std::string comment;
    int track = 0;
    std::string genre;

    int length = 0;   // whole seconds
    int seconds = 0;  // seconds part of the length (0-59)
    int minutes = 0;  // minutes part of the length
    int lengthMS = 0; // milliseconds
    int bitrate = 0;  // kbit/s
    int sampleRate = 0;
    int channels = 0;
};

// The entry of libzuv-tags.so, the tag reader (TagLib), which the core opens
// the first time a media file's tags are read: fills the tags and audio
// properties of details from the file at path; false (logged) when the file
// cannot be read. Any thread.
using MediaTagsReader = bool (*)(const char* path, MediaDetails& details);
// "libzuv-tags.so"
const char* MediaTagsLibraryName() noexcept;
