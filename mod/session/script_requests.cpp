/*
 * Two process-wide queues carry notification requests from their producers to a consumer: each
 * push moves one request in under the queue's mutex, and take_all swaps the whole list out.
 */
#include "mod/session/script_requests.hpp"

#include <utility>

namespace VekMP {

void AreaNotificationQueue::push(AreaNotificationRequest&& request) {
    // Declared before the lock, so the strings of a request dropped by a full queue are freed
    // after the mutex is released.
    AreaNotificationRequest consumed = std::move(request);
    std::lock_guard lock(mutex_);
    if (items_.size() < kCapacity) items_.push_back(std::move(consumed));
}

std::vector<AreaNotificationRequest> AreaNotificationQueue::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<AreaNotificationRequest> out;
    out.swap(items_);
    return out;
}

AreaNotificationQueue& area_notification_queue() {
    static AreaNotificationQueue queue;
    return queue;
}

AreaNotificationQueue& chapter_notification_queue() {
    static AreaNotificationQueue queue;
    return queue;
}

void queue_area_notification_request(AreaNotificationRequest&& request) {
    area_notification_queue().push(std::move(request));
}

void queue_chapter_notification_request(AreaNotificationRequest&& request) {
    chapter_notification_queue().push(std::move(request));
}

}  // namespace VekMP
