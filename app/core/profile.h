#pragma once

#include <QString>

#include <optional>

namespace ondrel {

// Where a run keeps what it stores: its preference folder (with the profile lock) and its keychain entry. A run on
// a development service (`--service`) gets a profile of that service's own, so it never archives the user's queue
// or clears the user's token.
struct ProfilePlace final
{
    QString folder;
    QString keychainService;

    // The user's profile without a service address; a per-service one with it (the address already checked).
    static ProfilePlace forRun(const std::optional<QString> &serviceAddress);
    QString lockPath() const;
};

} // namespace ondrel
