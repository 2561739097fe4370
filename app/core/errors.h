#pragma once

#include <QString>

#include <stdexcept>

namespace ondrel {

// Base of the core's own failures; each carries the system's message as a QString.
class OndrelError : public std::runtime_error
{
public:
    explicit OndrelError(const QString &message) : std::runtime_error(message.toStdString()), text(message) {}
    const QString &message() const noexcept { return text; }

private:
    QString text;
};

// Bad local input or a malformed file.
class FormatError final : public OndrelError
{
public:
    using OndrelError::OndrelError;
};

// Use of an object after it was closed, or in the wrong state.
class StateError final : public OndrelError
{
public:
    using OndrelError::OndrelError;
};

class ArgumentError final : public OndrelError
{
public:
    using OndrelError::OndrelError;
};

class RangeError final : public OndrelError
{
public:
    using OndrelError::OndrelError;
};

class TimeoutError final : public OndrelError
{
public:
    using OndrelError::OndrelError;
};

} // namespace ondrel
