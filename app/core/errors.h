#pragma once

#include <QString>

#include <exception>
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
class FormatError : public OndrelError
{
public:
    using OndrelError::OndrelError;
};

// A service address that is refused. The message is the system's code for the kind ("invalid_server",
// "kelvane_only"); code that branches uses rejection().
class ServerAddressError final : public FormatError
{
public:
    enum class Rejection { invalidServer, kelvaneOnly };

    explicit ServerAddressError(Rejection rejection)
        : FormatError(rejection == Rejection::kelvaneOnly ? QStringLiteral("kelvane_only")
                                                          : QStringLiteral("invalid_server")),
          kind(rejection)
    {
    }
    Rejection rejection() const noexcept { return kind; }

private:
    Rejection kind;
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

// The text to show for any failure: an OndrelError's message, a std::exception's what(), or "unknown error"
// for anything else; empty for a null pointer.
QString describe(std::exception_ptr failure);

} // namespace ondrel
