#pragma once

#include "core/profile.h"
#include "core/profile_lock.h"
#include "core/state.h"

#include <QString>
#include <QTextStream>

#include <memory>
#include <optional>

namespace ondrel {
class SecretStore;
}

namespace ondrel::cli {

// Options every signed-in command takes.
struct RunOptions
{
    std::optional<QString> service; // --service URL, loopback only
    bool insecureStorage = false;   // --insecure-storage (login): keep the token in a user-only file
};

// Where the token of a profile is kept: the keychain, or the user-only file once one exists or
// `insecureStorage` asks for it. Defined with the token storage.
std::shared_ptr<SecretStore> tokenStoreFor(const ProfilePlace &profile, bool insecureStorage);

// One command's run on the profile the desktop client uses for the same service: the profile lock, the state
// restored (session probe and version check included), and on the way out the final save.
class CliRun final
{
public:
    // Null after printing why on `err` (another process holds the profile, a refused --service, a store that
    // cannot be read); the exit status is then 2.
    static std::unique_ptr<CliRun> open(const RunOptions &options, QTextStream &err);
    ~CliRun();
    CliRun(const CliRun &) = delete;
    CliRun &operator=(const CliRun &) = delete;

    AppState &state() { return *appState; }
    const ProfilePlace &profile() const { return place; }
    // Running uploads are asked to stop and the saves are written (bounded wait); later calls do nothing.
    void close();

private:
    CliRun(ProfilePlace profile, std::unique_ptr<ProfileLock> lock, std::unique_ptr<AppState> state);

    ProfilePlace place;
    std::unique_ptr<ProfileLock> lock;
    std::unique_ptr<AppState> appState;
    bool closed = false;
};

// Opens the run and checks that someone is signed in; null after saying why (exit status 2).
std::unique_ptr<CliRun> openSignedIn(const RunOptions &options, QTextStream &err, bool zh);

// Pulls "--service URL" / "--service=URL" out of `arguments`; false with a message on `err` when it has no value.
bool takeServiceOption(QStringList &arguments, RunOptions &options, QTextStream &err);

// Drives a coroutine to its end on the calling thread's event loop.
template <class T> T runToEnd(QCoro::Task<T> task);
void runToEnd(QCoro::Task<void> task);

} // namespace ondrel::cli

#include "core/task_wait.h"

namespace ondrel::cli {

template <class T> T runToEnd(QCoro::Task<T> task)
{
    return waitForTask(std::move(task));
}

} // namespace ondrel::cli
