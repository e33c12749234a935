#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Writes one file on a thread of its own, for callers that must never wait
// on the disk (the channel-output thread). Only the latest contents count: a
// write still waiting when newer contents arrive is replaced by them. Each
// write replaces the file atomically (PutFileContents). A failing write is
// logged once, and again only when the failure changes or the writes
// succeed again; the writer keeps trying with each new contents.
class LatestFileWriter {
public:
    // The thread starts here and is named threadName.
    LatestFileWriter(std::string path, std::string threadName);
    // Writes what is still waiting, then stops the thread.
    ~LatestFileWriter();
    LatestFileWriter(const LatestFileWriter&) = delete;
    LatestFileWriter& operator=(const LatestFileWriter&) = delete;

    // Any thread. Copies the contents under a lock the writer only holds to
    // take them, never while it writes; once the buffers have grown to the
    // size of the contents, nothing is allocated.
    void post(const std::string& contents);

    // Waits until the contents posted so far have been written or have
    // failed.
    void flush();

private:
    void run();

    const std::string m_path;
    const std::string m_threadName;
    std::mutex m_lock;
    std::condition_variable m_signal;
    std::string m_pending;
    bool m_hasPending = false;
    bool m_writing = false;
    bool m_stopping = false;
    std::condition_variable m_idle;
    // The failure logged last; empty while writes succeed. Writer thread only.
    std::string m_failure;
    std::thread m_thread;
};
