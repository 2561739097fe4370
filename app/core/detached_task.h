#pragma once

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>

namespace ondrel {

// Told about the failure of a task that nobody awaits: what was running, and what it threw.
using LostFailureReporter = std::function<void(const QString &what, std::exception_ptr failure)>;

// Writes "Ondrel: <what> failed: <message>" as one line to standard error.
void reportToStandardError(const QString &what, std::exception_ptr failure);

// Lets a started task run on with no awaiter. QCoro 0.8 would drop its failure silently; this hands it to report
// (on the thread the task ends on). An empty reporter means reportToStandardError. task must come from a coroutine
// call, not be default-constructed.
void startDetached(QCoro::Task<> task, QString what, LostFailureReporter report = reportToStandardError);

} // namespace ondrel
