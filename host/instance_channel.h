#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

namespace ondrel {

// Lets a second start on a profile hand its folders to the instance that holds the profile instead of being turned
// away: the holder listens on a local socket named after the profile, which only the same user can open, and a
// second start sends one open request (instance_message.h) and waits for the answer.

// The socket name of the profile whose lock file is at that path. On Unix a socket in the user's runtime folder
// (which only the user can enter), so nobody else can take the name first.
QString instanceChannelName(const QString &profileLockPath);

// The receiving side, in the instance that holds the profile lock. Everything runs on the thread it lives on and
// nothing waits: a client that sends too much, something that is not a request, or nothing at all is cut off.
class InstanceChannelServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InstanceChannelServer)

public:
    // How long a client may take to send its request.
    static constexpr std::chrono::milliseconds requestTimeout{5000};
    // Clients served at once; more are closed straight away.
    static constexpr int maxClients = 8;

    explicit InstanceChannelServer(QObject *parent = nullptr);

    // Only for the holder of the profile lock: whatever is left under the name was left by an earlier holder that
    // is gone, and is removed first.
    bool listen(const QString &name);
    // No more requests: a later start finds nobody to answer and says the profile is taken.
    void close() { server.close(); }
    QString errorString() const { return server.errorString(); }

Q_SIGNALS:
    // Absolute paths, as the second start gave them; it has been answered already.
    void openRequested(const QStringList &paths);

private:
    void acceptClients();

    QLocalServer server;
};

// The sending side, for a second start that has nothing else to do yet: blocks for at most `bound`. True once the
// running instance has taken the paths. False when the paths do not make a request, nobody listens under the name
// (an older client, or the command line, holds the profile) or no answer comes in time.
bool sendOpenRequest(const QString &name, const QStringList &absolutePaths, std::chrono::milliseconds bound);

} // namespace ondrel
