#pragma once

#include "core/task_wait.h"

#include <QCoroFuture>
#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace ondrel::testing {

// Runs the event loop until the task ends and returns its result or rethrows its failure.
template <typename T> T await(QCoro::Task<T> task)
{
    return waitForTask(std::move(task));
}

// A task that ends once the future has finished.
inline QCoro::Task<> whenFinished(QFuture<void> future)
{
    co_await future;
}

// Runs the event loop until the future has finished.
inline void await(QFuture<void> future)
{
    await(whenFinished(std::move(future)));
}

// The failure of a task that is expected to fail, or null when it succeeded.
template <typename T> std::exception_ptr failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The failure as E when it is one.
template <typename E> std::optional<E> failureAs(const std::exception_ptr &failure)
{
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const E &error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace ondrel::testing
