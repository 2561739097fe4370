#pragma once

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <stop_token>

namespace ondrel {

// How often the polled wait asks its check, so that a stop ends the wait well within 100 ms.
inline constexpr std::chrono::milliseconds stopPollInterval{50};

// Waits duration (a back-off, a retry-after) unless a stop comes first: true when the full time passed, false when
// cancelled() said stop. The check (the service client's CancelCheck) is asked once before the wait, then every
// stopPollInterval and at the end; an empty check never stops. The awaiting thread must run an event loop.
QCoro::Task<bool> sleepUnlessCancelled(std::chrono::milliseconds duration, std::function<bool()> cancelled);

// The same with a stop token: request_stop(), from any thread, ends the wait at once through the waiting thread's
// event loop (never inside request_stop() itself).
QCoro::Task<bool> sleepUnlessCancelled(std::chrono::milliseconds duration, std::stop_token stop);

} // namespace ondrel
