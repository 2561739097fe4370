#include "api/api_clock.h"

#include <QCoroTimer>

namespace ondrel {
namespace {

class SystemApiClock final : public ApiClock
{
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override { co_await QCoro::sleepFor(duration); }
};

} // namespace

std::shared_ptr<ApiClock> ApiClock::system()
{
    // Stateless, so one shared instance is safe.
    static const std::shared_ptr<ApiClock> clock = std::make_shared<SystemApiClock>();
    return clock;
}

} // namespace ondrel
