#include "LateLibrary.h"

#include <dlfcn.h>

#include "log.h"
#include "settings.h"

LateLibrary::LateLibrary(std::string fileName, std::string entrySymbol) :
    m_fileName(std::move(fileName)),
    m_entrySymbol(std::move(entrySymbol)) {
}

void* LateLibrary::entry() {
    if (void* e = loadedEntry()) {
        return e;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_tried) {
        return m_entry.load(std::memory_order_acquire);
    }
    m_tried = true;
    // Called from the core library, so a bare name searches its runpath.
    void* handle = dlopen(m_fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // A sanitizer's dlopen interposes, and the runpath it searches is
        // then not the core's.
        std::string first = dlerror();
        handle = dlopen(getZUVDDir("/src/" + m_fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // The first error names what is missing when the library was
            // found but one it links was not.
            bool notFound = first.rfind(m_fileName + ": cannot open", 0) == 0;
            m_error = notFound ? std::string(dlerror()) : first;
        }
    }
    if (handle) {
        void* e = dlsym(handle, m_entrySymbol.c_str());
        if (!e) {
            m_error = "no " + m_entrySymbol + " in " + m_fileName;
            dlclose(handle);
        } else {
            LogDebug(VB_GENERAL, "Loaded %s\n", m_fileName.c_str());
            m_entry.store(e, std::memory_order_release);
            return e;
        }
    }
    LogErr(VB_GENERAL, "Could not load %s: %s\n", m_fileName.c_str(), m_error.c_str());
    return nullptr;
}

std::string LateLibrary::error() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_error;
}
