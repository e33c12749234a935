#include "LatestFileWriter.h"

#include <exception>
#include <utility>

#include "common.h"
#include "log.h"

LatestFileWriter::LatestFileWriter(std::string path, std::string threadName) :
    m_path(std::move(path)), m_threadName(std::move(threadName)), m_thread(&LatestFileWriter::run, this) {}

LatestFileWriter::~LatestFileWriter() {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_stopping = true;
    }
    m_signal.notify_all();
    m_thread.join();
}

void LatestFileWriter::post(const std::string& contents) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_pending.assign(contents);
        m_hasPending = true;
    }
    m_signal.notify_all();
}

void LatestFileWriter::run() {
    SetThreadName(m_threadName);
    std::string writing;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(m_lock);
            m_signal.wait(lk, [this] { return m_hasPending || m_stopping; });
            if (!m_hasPending) {
                return;
            }
            // Swapped, so both buffers keep their size for the next rounds.
            writing.swap(m_pending);
            m_hasPending = false;
        }
        try {
            PutFileContents(m_path, writing);
        } catch (const std::exception& e) {
            LogErr(VB_GENERAL, "Could not write %s: %s\n", m_path.c_str(), e.what());
        }
    }
}
