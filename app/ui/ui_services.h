#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class QWidget;

namespace ondrel {

class AppState;

// Short-lived messages; the frame shows them as a bar at the bottom of the window.
class Notices final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Notices)

public:
    explicit Notices(QObject *parent = nullptr) : QObject(parent) {}

    void show(const QString &text) { Q_EMIT shown(text); }

Q_SIGNALS:
    void shown(const QString &text);
};

// Opens an address in the user's browser through the platform's opener, never through a shell.
class UrlOpener
{
public:
    virtual ~UrlOpener() = default;
    // True when the opener ran and reported success.
    virtual QCoro::Task<bool> open(QString url) = 0;
};

class SystemUrlOpener final : public UrlOpener
{
public:
    QCoro::Task<bool> open(QString url) override;
};

// The system folder chooser; tests answer it themselves.
class FolderChooser
{
public:
    virtual ~FolderChooser() = default;
    virtual std::optional<QString> chooseFolder(QWidget *parent, const QString &title) = 0;
};

class SystemFolderChooser final : public FolderChooser
{
public:
    std::optional<QString> chooseFolder(QWidget *parent, const QString &title) override;
};

class PlayerBackend;

// Full-window screens shown above the frame's current screen (the preview), until removed.
class ScreenNavigator
{
public:
    virtual ~ScreenNavigator() = default;
    // Takes the screen over and shows it above everything else.
    virtual void push(QWidget *screen) = 0;
    // Takes it away and deletes it later; nothing for a screen not pushed.
    virtual void remove(QWidget *screen) = 0;
};

// What must be closed before the application may end; the main window asks before it closes.
class ExitGuard
{
public:
    virtual ~ExitGuard() = default;
    // The memoised close; a failed close keeps the application open.
    virtual QFuture<void> close() = 0;
};

class ExitGuards final
{
public:
    void add(ExitGuard *guard);
    void remove(ExitGuard *guard);
    bool empty() const { return guards.isEmpty(); }
    // Closes every guard; true when all of them closed without failure.
    QCoro::Task<bool> closeAll();

private:
    QList<ExitGuard *> guards;
};

// What every screen is given: the one application state and the desktop services it may use. The last three are
// there in the application and in the tests that need them.
struct UiServices
{
    AppState &state;
    Notices &notices;
    UrlOpener &urlOpener;
    FolderChooser &folders;
    ScreenNavigator *navigator = nullptr;
    PlayerBackend *players = nullptr;
    ExitGuards *exitGuards = nullptr;
};

} // namespace ondrel
