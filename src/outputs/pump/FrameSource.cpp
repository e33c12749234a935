/*
 * Keeps one process-wide list of frame sources behind a mutex. Registration objects add and remove
 * their source, and the query asks the listed sources in turn until one wants output.
 */
#include "FrameSource.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Sources {
    std::mutex lock;
    std::vector<const FrameSource*> list;
};

Sources& sources() {
    // Never destroyed: a registration in another unit may end after this
    // unit's statics are gone.
    static Sources* s = new Sources();
    return *s;
}

} // namespace

FrameSourceRegistration::FrameSourceRegistration(const FrameSource& source) : m_source(source) {
    Sources& s = sources();
    std::lock_guard<std::mutex> l(s.lock);
    s.list.push_back(&m_source);
}

FrameSourceRegistration::~FrameSourceRegistration() {
    Sources& s = sources();
    std::lock_guard<std::mutex> l(s.lock);
    s.list.erase(std::remove(s.list.begin(), s.list.end(), &m_source), s.list.end());
}

bool AnyFrameSourceWantsOutput() {
    Sources& s = sources();
    // Held while the sources are asked, so none can unregister halfway; wantsOutput must not
    // create or end a registration itself.
    std::lock_guard<std::mutex> l(s.lock);
    return std::any_of(s.list.begin(), s.list.end(), [](const FrameSource* f) { return f->wantsOutput(); });
}
