#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// Where a handle on a device is made, so that a test can put a stand-in
// there: Open makes a real Handle(args...) unless an opener is installed.
// Open may run on any thread while another installs an opener; the opener
// is copied under the lock and called outside it, so a slow open never
// holds up another thread's.
template <class Handle, class... Args>
class OpenerSeam {
public:
    using Opener = std::function<std::unique_ptr<Handle>(Args...)>;

    std::unique_ptr<Handle> Open(Args... args) const {
        Opener opener;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            opener = m_opener;
        }
        if (opener) {
            return opener(args...);
        }
        return std::make_unique<Handle>(args...);
    }

    // Replaces the opener; an empty one restores the real handles.
    void Set(Opener opener) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_opener = std::move(opener);
    }

private:
    mutable std::mutex m_lock;
    Opener m_opener;
};
