#include "SequenceFrames.h"

#include <atomic>

namespace {
// Constant-initialised, so a lookup installed during static initialisation
// is never overwritten.
std::atomic<SequenceFramesLookup> installed{ nullptr };
} // namespace

SequenceFrames* TheSequenceFrames() noexcept {
    const SequenceFramesLookup lookup = installed.load(std::memory_order_acquire);
    return lookup ? lookup() : nullptr;
}

void SetSequenceFramesLookup(SequenceFramesLookup lookup) noexcept {
    installed.store(lookup, std::memory_order_release);
}
