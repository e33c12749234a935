/*
 * Holds the installed publisher in one atomic pointer; the release store pairs with the acquire
 * load.
 */
#include "TopicPublisher.h"

#include <atomic>

namespace {
std::atomic<TopicPublisher*> installed{ nullptr };
} // namespace

TopicPublisher* TheTopicPublisher() noexcept {
    return installed.load(std::memory_order_acquire);
}

void SetTopicPublisher(TopicPublisher* publisher) noexcept {
    installed.store(publisher, std::memory_order_release);
}
