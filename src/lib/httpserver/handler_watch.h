#pragma once

#include <memory>
#include <vector>

namespace httpserver {

// Told of every handler the server runs, on the thread that runs it, so that
// its owner can keep what the handler starts (the daemon keeps the scripts of
// its commands) and end that when a stop gives up on the handler: a handler
// that runs on past the stop's limit is left to end by itself, but what it
// started must not outlive the server's owner.
class handler_watch {
public:
    // What the watcher keeps of one handler while it runs.
    class record {
    public:
        virtual ~record() = default;
    };

    virtual ~handler_watch() = default;

    // On the handler's thread, just before the handler runs. Null: nothing
    // to keep.
    virtual std::shared_ptr<record> entering() = 0;
    // On the same thread, once the handler has returned.
    virtual void left(record& kept) = 0;
    // On the stopping thread, once its limit has passed: the handlers that
    // these records belong to still run, and their requests are closed.
    // They may return meanwhile (left is then called as usual). True when
    // it ended something they may be waiting for: the stop then gives them
    // a moment to return.
    virtual bool given_up(const std::vector<std::shared_ptr<record>>& kept) = 0;
};

} // namespace httpserver
