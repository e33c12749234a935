/*
 * Passes contents from posting threads to one writer thread through a single pending buffer under
 * one lock. post fills the buffer and signals; run swaps it out and writes with the lock released.
 * Two flags tell flush when nothing is waiting or being written.
 */
#include "LatestFileWriter.h"

#include <exception>
#include <utility>

#include "common.h"
#include "log.h"

LatestFileWriter::LatestFileWriter(std::string path, std::string threadName) :
    m_path(std::move(path)),
    m_threadName(std::move(threadName)),
    m_thread(&LatestFileWriter::run, this) {
}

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

void LatestFileWriter::flush() {
    std::unique_lock<std::mutex> lk(m_lock);
    m_idle.wait(lk, [this] { return !m_hasPending && !m_writing; });
}

void LatestFileWriter::run() {
    SetThreadName(m_threadName);
    std::string writing;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(m_lock);
            // Cleared only here, once the last write and its logging are over, so flush also waits
            // for contents that have already left m_pending.
            m_writing = false;
            m_idle.notify_all();
            m_signal.wait(lk, [this] { return m_hasPending || m_stopping; });
            // Pending contents win over m_stopping, so what was posted before the destructor ran
            // is still written before the thread ends.
            if (!m_hasPending) {
                return;
            }
            // Swapped, so both buffers keep their size for the next rounds.
            writing.swap(m_pending);
            m_hasPending = false;
            m_writing = true;
        }
        // Written again and again (the panel statistics twice a second): a
        // folder that stays unwritable must not fill the log.
        std::string failure;
        try {
            PutFileContents(m_path, writing, failure);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Equal texts mean success after success or the same failure repeated; two like failures
        // and then a success log one error and one recovery.
        if (failure == m_failure) {
            continue;
        }
        if (failure.empty()) {
            LogWarn(VB_GENERAL, "Writing %s again\n", m_path.c_str());
        } else {
            LogErr(VB_GENERAL, "Could not write %s: %s; trying again with each update\n", m_path.c_str(),
                   failure.c_str());
        }
        m_failure = std::move(failure);
    }
}
