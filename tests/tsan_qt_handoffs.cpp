// ThreadSanitizer sees only code compiled with it, and Debian's Qt is not. QtConcurrent::run hands its task to a
// pool thread, and a QFuture's holders release its shared state, behind Qt's uninstrumented atomics, so every
// worker lambda would look like a race with the thread that built it. These definitions take the place of the Qt
// functions that the inline QtConcurrent and QFuture code calls at those points: each tells the sanitizer about
// the edge Qt really has, then calls Qt's own. Only the test programs of the ThreadSanitizer build link this.

#include <QFutureInterfaceBase>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <class Function> Function qtOwn(const char *symbol)
{
    void *found = dlsym(RTLD_NEXT, symbol);
    if (!found) {
        std::fprintf(stderr, "tsan_qt_handoffs: Qt has no %s\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

// Acquires when the wait returns, and also when it rethrows the task's exception.
struct AcquireOnExit
{
    void *address;
    ~AcquireOnExit() { __tsan_acquire(address); }
};

} // namespace

// RunFunctionTaskBase::start() calls this once the task holds its callable and arguments...
void QFutureInterfaceBase::setRunnable(QRunnable *runnable)
{
    static const auto own =
        qtOwn<void (*)(QFutureInterfaceBase *, QRunnable *)>("_ZN20QFutureInterfaceBase11setRunnableEP9QRunnable");
    __tsan_release(this);
    own(this, runnable);
}

// ...and RunFunctionTaskBase::run() begins with this, on the same object, in the pool thread.
bool QFutureInterfaceBase::isCanceled() const
{
    static const auto own = qtOwn<bool (*)(const QFutureInterfaceBase *)>("_ZNK20QFutureInterfaceBase10isCanceledEv");
    const bool canceled = own(this);
    __tsan_acquire(const_cast<QFutureInterfaceBase *>(this));
    return canceled;
}

// The task's end, published to whoever waits on any copy of the future (they share d).
void QFutureInterfaceBase::reportFinished()
{
    static const auto own = qtOwn<void (*)(QFutureInterfaceBase *)>("_ZN20QFutureInterfaceBase14reportFinishedEv");
    __tsan_release(d);
    own(this);
}

void QFutureInterfaceBase::waitForFinished()
{
    static const auto own = qtOwn<void (*)(QFutureInterfaceBase *)>("_ZN20QFutureInterfaceBase15waitForFinishedEv");
    const AcquireOnExit acquire{d};
    own(this);
}

void QFutureInterfaceBase::waitForResult(int resultIndex)
{
    static const auto own = qtOwn<void (*)(QFutureInterfaceBase *, int)>("_ZN20QFutureInterfaceBase13waitForResultEi");
    const AcquireOnExit acquire{d};
    own(this, resultIndex);
}

// A reference count: whichever holder drops the last reference destroys the results, after all the others.
bool QFutureInterfaceBase::derefT() const noexcept
{
    static const auto own = qtOwn<bool (*)(const QFutureInterfaceBase *)>("_ZNK20QFutureInterfaceBase6derefTEv");
    __tsan_release(d);
    __tsan_acquire(d);
    return own(this);
}
