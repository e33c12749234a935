/*
 * Supplies do-nothing defaults for the playback operations, plus the pipe and child process
 * handling that derived outputs can share. The mutex guards the pipe descriptors and the process
 * id.
 */
#include "MediaOutputBase.h"

#include <sys/wait.h>
#include <unistd.h>

#include "log.h"

MediaOutputBase::MediaOutputBase() {
    LogDebug(VB_MEDIAOUT, "MediaOutputBase::MediaOutputBase()\n");
}

MediaOutputBase::~MediaOutputBase() {
    LogDebug(VB_MEDIAOUT, "MediaOutputBase::~MediaOutputBase()\n");
    // Derived outputs have closed themselves by now; this only releases the
    // pipe of the base.
    MediaOutputBase::Close();
}

int MediaOutputBase::Start(int msTime) {
    return 0;
}
int MediaOutputBase::Stop() {
    return 0;
}
int MediaOutputBase::Process() {
    return 0;
}
int MediaOutputBase::AdjustSpeed(float masterSeconds) {
    return 1;
}
void MediaOutputBase::SetVolume(int volume) {
}

int MediaOutputBase::Close() {
    LogDebug(VB_MEDIAOUT, "MediaOutputBase::Close\n");
    std::lock_guard<std::mutex> lock(m_outputMutex);
    // Zero marks an unused end; resetting it lets Close run again, as the destructor does, without
    // closing a reused descriptor.
    for (int& fd : m_childPipes) {
        if (fd) {
            close(fd);
            fd = 0;
        }
    }
    return 1;
}

int MediaOutputBase::IsPlaying() {
    std::lock_guard<std::mutex> lock(m_outputMutex);
    return m_childProcess > 0;
}

bool MediaOutputBase::isChildRunning() {
    int pid;
    {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        pid = m_childProcess;
    }
    // waitpid would take 0 or a negative id as a group of children.
    if (pid <= 0) {
        return false;
    }
    int status = 0;
    // Zero means still running; an exited child is reaped by this call.
    return waitpid(pid, &status, WNOHANG) == 0;
}
