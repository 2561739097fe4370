#pragma once

#include "api/api_types.h"

#include <QCoroTask>

#include <chrono>
#include <memory>

namespace ondrel {

// The waits between retries; tests replace it so that a 30-second back-off costs nothing.
class ApiClock
{
public:
    virtual ~ApiClock() = default;
    // Waits for duration, or less once cancelled (which may be empty) reads true; the caller checks which.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration, CancelCheck cancelled) = 0;

    static std::shared_ptr<ApiClock> system();

protected:
    ApiClock() = default;
    ApiClock(const ApiClock &) = default;
    ApiClock &operator=(const ApiClock &) = default;
};

} // namespace ondrel
