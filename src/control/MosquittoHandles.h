#pragma once

#include <memory>

struct mosquitto;

// Small owners of libmosquitto's global state and client handles.

// One reference on the library: the first initialises it, the last one
// released cleans it up, so several clients (and tests) can come and go.
class MosquittoLibrary {
public:
    MosquittoLibrary();
    ~MosquittoLibrary();
    MosquittoLibrary(const MosquittoLibrary&) = delete;
    MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

struct MosquittoDeleter {
    void operator()(mosquitto* handle) const noexcept;
};

// A client handle. Its network thread must be stopped before it goes.
using MosquittoHandle = std::unique_ptr<mosquitto, MosquittoDeleter>;
