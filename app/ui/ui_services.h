#pragma once

#include <QCoroTask>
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

// What every screen is given: the one application state and the desktop services it may use.
struct UiServices
{
    AppState &state;
    Notices &notices;
    UrlOpener &urlOpener;
    FolderChooser &folders;
};

} // namespace ondrel
