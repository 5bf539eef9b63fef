#pragma once
// The two queues of server-script requests for the area notification and the chapter screen.
// Each holds at most 32 requests under its own mutex; consumers take the whole queue at once.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace VekMP {

struct AreaNotificationRequest {
    std::string owner_resource;
    std::string first_text;
    std::string second_text;
    std::uint32_t duration_ms = 0;
    bool show = false;
};

class AreaNotificationQueue {
public:
    static constexpr std::size_t kCapacity = 32;
    // Appends unless full; the request is consumed either way.
    void push(AreaNotificationRequest&& request);
    std::vector<AreaNotificationRequest> take_all();

private:
    std::mutex mutex_;
    std::vector<AreaNotificationRequest> items_;
};

AreaNotificationQueue& area_notification_queue();
AreaNotificationQueue& chapter_notification_queue();

void queue_area_notification_request(AreaNotificationRequest&& request);
void queue_chapter_notification_request(AreaNotificationRequest&& request);

}  // namespace VekMP
