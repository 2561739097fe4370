#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QException>
#include <QFuture>

#include <exception>
#include <type_traits>

namespace ondrel {

// Awaits a QtConcurrent future. QtConcurrent wraps what the worker threw in a QUnhandledException; the caller
// gets the original failure instead. Keep the future in a named local at the call site too: GCC 12 destroys
// a co_awaited temporary (and the lambda captures inside it) twice.
template <class T> QCoro::Task<T> awaitWorker(QFuture<T> future)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await future;
        else
            co_return co_await future;
    } catch (const QUnhandledException &wrapped) {
        if (wrapped.exception()) std::rethrow_exception(wrapped.exception());
        throw;
    }
}

} // namespace ondrel
