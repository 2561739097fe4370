#pragma once

#include <exception>
#include <stdexcept>
#include <string>

// The Windows cross-build of the block decryptor and its tests has no Qt; it defines ONDREL_WITHOUT_QT and gets the
// error kinds with their UTF-8 text only.
#ifndef ONDREL_WITHOUT_QT
#include <QString>
#endif

namespace ondrel {

// Base of the core's own failures; each carries the system's message as a QString.
class OndrelError : public std::runtime_error
{
public:
#ifdef ONDREL_WITHOUT_QT
    explicit OndrelError(const std::string &utf8Message) : std::runtime_error(utf8Message) {}
    explicit OndrelError(const char *utf8Message) : std::runtime_error(utf8Message) {}
#else
    explicit OndrelError(const QString &message) : std::runtime_error(message.toStdString()), text(message) {}
    explicit OndrelError(const std::string &utf8Message)
        : std::runtime_error(utf8Message), text(QString::fromStdString(utf8Message))
    {
    }
    explicit OndrelError(const char *utf8Message) : OndrelError(std::string(utf8Message)) {}
    const QString &message() const noexcept
    {
        return text;
    }

private:
    QString text;
#endif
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
        : FormatError(rejection == Rejection::kelvaneOnly ? "kelvane_only" : "invalid_server"), kind(rejection)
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

// A file the system could not open, read or write; the message is the system's own reason.
class FileSystemError final : public OndrelError
{
public:
    using OndrelError::OndrelError;
};

// A block whose authentication tag does not match; callers test for the kind, its text is never shown.
class AuthenticationError final : public OndrelError
{
public:
    AuthenticationError() : OndrelError("authentication failed") {}
};

#ifndef ONDREL_WITHOUT_QT
// The text to show for any failure: an OndrelError's message, a std::exception's what(), or "unknown error"
// for anything else; empty for a null pointer.
QString describe(std::exception_ptr failure);
#endif

} // namespace ondrel
