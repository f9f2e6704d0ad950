// A network watch ends promptly and tells nothing after its end, on every system: the
// Windows watch's pending request must be given up without hanging the destructor, also
// where the system does not cancel it (Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/Handoff.h"
#include "platform/NetworkWatch.h"

TEST(NetworkWatch, EndsWithoutWaitingAndTellsNothingAfterwards) {
    auto told = std::make_shared<std::atomic<int>>(0);
    auto afterEnd = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        {
            platform::NetworkWatch watch([told, afterEnd] {
                ++*told;
                if (*afterEnd) ADD_FAILURE() << "told after the watch ended";
            });
            platform::waitWhileServicing([] { return false; }, 50);
        }
        *afterEnd = true;
        // Whatever was queued before the end runs now, and must find the watch gone.
        platform::waitWhileServicing([] { return false; }, 50);
        *afterEnd = false;
    }
}
