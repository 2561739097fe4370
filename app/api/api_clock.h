#pragma once

#include <QCoroTask>

#include <chrono>
#include <memory>

namespace ondrel {

// The waits between retries; tests replace it so that a 30-second back-off costs nothing.
class ApiClock
{
public:
    virtual ~ApiClock() = default;
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;

    static std::shared_ptr<ApiClock> system();

protected:
    ApiClock() = default;
    ApiClock(const ApiClock &) = default;
    ApiClock &operator=(const ApiClock &) = default;
};

} // namespace ondrel
