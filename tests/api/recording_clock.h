#pragma once

#include "api/api_clock.h"

#include <QList>

namespace ondrel::testing {

// Records every wait it is asked for and returns at once.
class RecordingClock final : public ApiClock
{
public:
    QCoro::Task<> sleep(std::chrono::milliseconds duration, CancelCheck) override
    {
        waits.append(duration.count());
        co_return;
    }

    QList<qint64> waits;
};

} // namespace ondrel::testing
