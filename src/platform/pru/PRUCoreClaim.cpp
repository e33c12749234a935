/*
 * Keeps one process-wide table of who holds each of the two PRU cores. A claim object carries just
 * a core number: moving hands that number on, and release() clears the table entry.
 */
#include "PRUCoreClaim.h"

#include <mutex>
#include <utility>

namespace {

struct CoreOwners {
    std::mutex lock;
    std::string owner[2];
    // Kept apart from the name, so an owner with an empty name still holds its core.
    bool claimed[2] = { false, false };
};

CoreOwners& coreOwners() {
    static CoreOwners owners;
    return owners;
}

} // namespace

PRUCoreClaim::PRUCoreClaim(PRUCoreClaim&& other) noexcept : m_core(std::exchange(other.m_core, -1)) {
}

// The old core is freed before the new one is taken over, but the right-hand side runs earlier
// still. Assigning a fresh Claim(0) to an object that already holds core 0 therefore ends with no
// claim at all; call release() first.
PRUCoreClaim& PRUCoreClaim::operator=(PRUCoreClaim&& other) noexcept {
    if (this != &other) {
        release();
        m_core = std::exchange(other.m_core, -1);
    }
    return *this;
}

PRUCoreClaim PRUCoreClaim::Claim(int core, const std::string& owner, std::string* holder) {
    if (core != 0 && core != 1) {
        if (holder) {
            *holder = "";
        }
        return PRUCoreClaim();
    }
    CoreOwners& owners = coreOwners();
    std::lock_guard<std::mutex> lock(owners.lock);
    if (owners.claimed[core]) {
        if (holder) {
            *holder = owners.owner[core];
        }
        return PRUCoreClaim();
    }
    owners.claimed[core] = true;
    owners.owner[core] = owner;
    return PRUCoreClaim(core);
}

std::string PRUCoreClaim::Holder(int core) {
    if (core != 0 && core != 1) {
        return "";
    }
    CoreOwners& owners = coreOwners();
    std::lock_guard<std::mutex> lock(owners.lock);
    return owners.claimed[core] ? owners.owner[core] : std::string();
}

void PRUCoreClaim::release() noexcept {
    if (m_core < 0) {
        return;
    }
    CoreOwners& owners = coreOwners();
    std::lock_guard<std::mutex> lock(owners.lock);
    owners.claimed[m_core] = false;
    owners.owner[m_core].clear();
    m_core = -1;
}
