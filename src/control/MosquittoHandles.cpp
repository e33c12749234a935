#include "MosquittoHandles.h"

#include <mutex>

#include <mosquitto.h>

namespace {

std::mutex libraryLock;
int libraryUsers = 0;

} // namespace

MosquittoLibrary::MosquittoLibrary() {
    std::lock_guard<std::mutex> lock(libraryLock);
    if (libraryUsers++ == 0) {
        mosquitto_lib_init();
    }
}

MosquittoLibrary::~MosquittoLibrary() {
    std::lock_guard<std::mutex> lock(libraryLock);
    if (--libraryUsers == 0) {
        mosquitto_lib_cleanup();
    }
}

void MosquittoDeleter::operator()(mosquitto* handle) const noexcept {
    mosquitto_destroy(handle);
}
