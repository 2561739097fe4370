/*
 * Sets up one command's run on a profile and winds it down again. The `--service` text becomes a
 * server address, which picks the profile; its lock comes next and the restored state last. A
 * refused address, a profile in use or unreadable settings end in a message and a null pointer.
 * The lock is taken before the state is built and released after it is gone, so another program
 * cannot enter during the final save.
 */
#include "cli_run.h"

#include "core/bilingual.h"
#include "core/errors.h"
#include "core/prefs.h"
#include "core/servers.h"
#include "terminal_text.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QTimer>

namespace ondrel::cli {
namespace {

constexpr int shutdownLimitMs = 10000;

} // namespace

// Edits the list in place, so that a later parser never meets `--service`. If the option is
// repeated, the last value wins. After false the list may already be partly stripped.
bool takeServiceOption(QStringList &arguments, RunOptions &options, QTextStream &err)
{
    for (int i = 0; i < arguments.size(); ++i) {
        // A reference into the list, so it must not be read after the removals below.
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--service")) {
            if (i + 1 >= arguments.size()) {
                err << tr2(terminalIsChinese(), "--service 需要一个地址\n", "--service needs an address\n");
                return false;
            }
            options.service = arguments.at(i + 1);
            arguments.remove(i, 2);
            // The removal moves the next argument into slot `i`. With `--service U DIR` at 0, the
            // list becomes `DIR`, `i` drops to -1 and the loop's increment brings it back to 0, so
            // `DIR` is still examined.
            --i;
        } else if (argument.startsWith(QLatin1String("--service="))) {
            // 10 is the length of `--service=`, so `--service=abc` yields `abc`.
            options.service = argument.mid(10);
            if (options.service->isEmpty()) {
                err << tr2(terminalIsChinese(), "--service 需要一个地址\n", "--service needs an address\n");
                return false;
            }
            arguments.removeAt(i);
            --i;
        }
    }
    return true;
}

std::unique_ptr<CliRun> CliRun::open(const RunOptions &options, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    QString defaultServer = builtInDefaultServer();
    if (options.service) {
        try {
            // The returned address, not the text as typed, is compared with the built-in one
            // below; naming the built-in service therefore opens the same profile as leaving the
            // option out.
            defaultServer = clientServer(*options.service);
        } catch (const ServerAddressError &e) {
            err << QStringLiteral("--service ") << *options.service << QStringLiteral(": ") << e.message()
                << QLatin1Char('\n');
            return nullptr;
        }
    }
    // The same profile as the desktop client on that service, so both see one queue and one token.
    ProfilePlace profile = ProfilePlace::forRun(
        defaultServer == builtInDefaultServer() ? std::nullopt : std::optional<QString>(defaultServer));
    auto lock = std::make_unique<ProfileLock>(profile.lockPath());
    // Both conditions are needed to refuse: a lock that fails while no other process holds it does
    // not end the command.
    if (!lock->tryAcquire() && lock->heldByAnother()) {
        err << tr2(zh, "另一个 Ondrel 程序（桌面客户端或 ondrel）正在使用这份配置，请先关闭它。\n",
                   "Another Ondrel program (the desktop client or ondrel) is using this profile; close it first.\n");
        return nullptr;
    }
    // Texts follow the terminal for this run only, and only `upload` and `resume` start uploads: a command that
    // looks at the queue must not set it moving.
    AppStateOptions stateOptions;
    stateOptions.runLanguageZh = zh;
    stateOptions.startQueueByItself = false;
    auto state = std::make_unique<AppState>(std::make_shared<JsonFilePreferenceStore>(profile.folder),
                                            tokenStoreFor(profile, options.insecureStorage), defaultServer,
                                            std::move(stateOptions));
    try {
        runToEnd(state->restore());
    } catch (const std::exception &) {
        err << tr2(zh, "无法读取本机配置: ", "Cannot read the local settings: ") << describe(std::current_exception())
            << QLatin1Char('\n');
        return nullptr;
    }
    // The constructor is private, which `std::make_unique` could not call.
    return std::unique_ptr<CliRun>(new CliRun(std::move(profile), std::move(lock), std::move(state)));
}

CliRun::CliRun(ProfilePlace profile, std::unique_ptr<ProfileLock> profileLock, std::unique_ptr<AppState> state)
    : place(std::move(profile)), lock(std::move(profileLock)), appState(std::move(state))
{
}

CliRun::~CliRun()
{
    close();
}

void CliRun::close()
{
    // Set before the wait, so a second call made from inside the nested event loop returns at
    // once.
    if (closed) return;
    closed = true;
    const QFuture<void> finished = appState->shutdown();
    if (!finished.isFinished()) {
        // The final save needs the event loop; a hung disk must not keep the command alive for long.
        QEventLoop loop;
        QFutureWatcher<void> watcher;
        // Connected before `setFuture`, so the finished signal cannot be missed.
        QObject::connect(&watcher, &QFutureWatcher<void>::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(finished);
        // With the loop as its context, a timer still pending when this function returns is
        // dropped along with the loop.
        QTimer::singleShot(shutdownLimitMs, &loop, &QEventLoop::quit);
        if (!finished.isFinished()) loop.exec();
    }
}

void runToEnd(QCoro::Task<void> task)
{
    waitForTask(std::move(task));
}

std::unique_ptr<CliRun> openSignedIn(const RunOptions &options, QTextStream &err, bool zh)
{
    std::unique_ptr<CliRun> run = CliRun::open(options, err);
    if (!run) return nullptr;
    AppState &state = run->state();
    if (!state.signedIn()) {
        if (const std::optional<QString> &notice = state.sessionNotice()) err << *notice << u'\n';
        err << tr2(zh, "尚未登录，请先运行 ondrel login。\n", "Not signed in; run ondrel login first.\n");
        // Dropping `run` here still goes through `close()` and then frees the lock.
        return nullptr;
    }
    return run;
}

} // namespace ondrel::cli
