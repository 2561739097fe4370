#include "api/api_clock.h"

#include "core/stop_wait.h"

#include <utility>

namespace ondrel {
namespace {

class SystemApiClock final : public ApiClock
{
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration, CancelCheck cancelled) override
    {
        // Whether it was stopped is the caller's question: it asks its check again.
        co_await sleepUnlessCancelled(duration, std::move(cancelled));
    }
};

} // namespace

std::shared_ptr<ApiClock> ApiClock::system()
{
    // Stateless, so one shared instance is safe.
    static const std::shared_ptr<ApiClock> clock = std::make_shared<SystemApiClock>();
    return clock;
}

} // namespace ondrel
