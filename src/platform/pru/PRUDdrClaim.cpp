/*
 * Records the claimed byte ranges of the DDR region in one process-wide map, keyed by a number
 * that the claim object carries and release() erases.
 */
#include "PRUDdrClaim.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct DdrRange {
    uint64_t offset;
    uint64_t length;
    std::string owner;
};

struct DdrOwners {
    std::mutex lock;
    std::map<uint64_t, DdrRange> ranges; // by claim number
    uint64_t lastId = 0;
};

DdrOwners& ddrOwners() {
    static DdrOwners owners;
    return owners;
}

} // namespace

PRUDdrClaim::PRUDdrClaim(PRUDdrClaim&& other) noexcept : m_id(std::exchange(other.m_id, 0)) {
}

PRUDdrClaim& PRUDdrClaim::operator=(PRUDdrClaim&& other) noexcept {
    if (this != &other) {
        release();
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

PRUDdrClaim PRUDdrClaim::Claim(uint64_t offset, uint64_t length, const std::string& owner, std::string* holder) {
    DdrOwners& owners = ddrOwners();
    std::lock_guard<std::mutex> lock(owners.lock);
    if (length > 0) {
        for (const auto& [id, r] : owners.ranges) {
            // Ranges are half-open: with offset 0 and length 100 claimed, a claim at 100 passes
            // because 100 < 100 fails, while one at 99 is refused.
            if (r.length > 0 && offset < r.offset + r.length && r.offset < offset + length) {
                if (holder) {
                    *holder = r.owner;
                }
                return PRUDdrClaim();
            }
        }
    }
    // Counting up before use makes the first number 1, which keeps 0 for the empty claim. An empty
    // range is recorded too, and its claim is valid though it blocks nobody.
    const uint64_t id = ++owners.lastId;
    owners.ranges.emplace(id, DdrRange{ offset, length, owner });
    return PRUDdrClaim(id);
}

void PRUDdrClaim::release() noexcept {
    if (m_id == 0) {
        return;
    }
    DdrOwners& owners = ddrOwners();
    std::lock_guard<std::mutex> lock(owners.lock);
    owners.ranges.erase(m_id);
    m_id = 0;
}
