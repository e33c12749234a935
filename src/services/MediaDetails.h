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
