#pragma once

#include "core/version_gate.h"
#include "ui/ui_services.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;

namespace ondrel {

class BrandTitle;
class Spinner;

// Stands in for every other screen while the version gate is closed: a check runs, the client is too old, or the
// check could not be completed. It offers the download page, or a reconnect and a new check.
class VersionRequiredPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VersionRequiredPage)

public:
    explicit VersionRequiredPage(UiServices &ui, QWidget *parent = nullptr);

    // The status the screen shows now.
    VersionStatus shownStatus() const { return status; }
    QString headingText() const;
    QString bodyText() const;

public Q_SLOTS:
    void openDownloadPage();
    void copyDownloadLink();
    void reconnect();
    void checkAgain();

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QCoro::Task<> runOpen();
    QCoro::Task<> runReconnect();
    void refresh();
    void restyle();
    void fitColumn();

    UiServices &ui;
    // Taken once; nothing here edits it, so Reconnect re-applies the current address and forces a check.
    QString addressText;
    VersionStatus status = VersionStatus::checking;
    std::optional<std::pair<VersionStatus, QRgb>> drawnIcon;

    QScrollArea *scroll = nullptr;
    QWidget *column = nullptr;
    BrandTitle *title = nullptr;
    Spinner *spinner = nullptr;
    QLabel *icon = nullptr;
    QLabel *heading = nullptr;
    QLabel *body = nullptr;
    QPushButton *openButton = nullptr;
    QLabel *downloadAddress = nullptr;
    QPushButton *copyButton = nullptr;
    QPushButton *reconnectButton = nullptr;
    QPushButton *checkButton = nullptr;
};

} // namespace ondrel
