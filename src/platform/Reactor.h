#pragma once

#include <functional>
#include <map>
#include <utility>

// A watched descriptor's callback, run on the main loop when the descriptor
// is readable. It returns true when it has just stored channel data that
// must go out at once.
typedef std::function<bool(int)> FDCallback;

// The daemon's map from watched file descriptor to its callback (the plug-in
// interface hands it to plug-ins as is).
typedef std::map<int, FDCallback> FDCallbackMap;

// Descriptor registration with the daemon's main loop, so that lower layers
// can be woken by a descriptor without knowing the loop. The main loop
// implements it; tests drive their own. Called on the main thread.
class Reactor {
public:
    virtual ~Reactor() = default;

    // Runs callback on the main loop whenever fd is readable; replaces an
    // earlier callback for the same descriptor.
    virtual void addReader(int fd, FDCallback callback) = 0;
    // Stops watching fd; safe from inside fd's own callback (the loop runs a
    // copy of the callback).
    virtual void removeReader(int fd) = 0;
};

// A reactor that only keeps the map: what the main loop watches before it
// starts, and what tests pump by hand.
class MapReactor : public Reactor {
public:
    explicit MapReactor(FDCallbackMap& callbacks) : m_callbacks(callbacks) {}

    void addReader(int fd, FDCallback callback) override { m_callbacks[fd] = std::move(callback); }
    void removeReader(int fd) override { m_callbacks.erase(fd); }

    FDCallbackMap& callbacks() noexcept { return m_callbacks; }

private:
    FDCallbackMap& m_callbacks;
};
