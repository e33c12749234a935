#pragma once

#include <mutex>
#include <string>

struct MediaOutputStatus;

// A media output plays one file and writes its position into a status
// record. The virtual operations are the interface media plug-ins and the
// playlist rely on; keep their order.
class MediaOutputBase {
public:
    MediaOutputBase();
    virtual ~MediaOutputBase();

    virtual int Start(int msTime = 0);
    virtual int Stop();
    virtual int Process();
    virtual int AdjustSpeed(float masterSeconds);
    virtual void SetVolume(int volume);
    virtual int Close();
    virtual int IsPlaying();

    bool isChildRunning();

    std::string m_mediaFile;
    MediaOutputStatus* m_statusRecord = nullptr;
    int m_childProcess = 0;
    int m_childPipes[2] = { 0, 0 };
    std::mutex m_outputMutex;
};
