#pragma once

#include "ui/ui_services.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFrame>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace ondrel {

class OndrelApi;
class VideoPreviewSession;

// The card under the new-job wizard's source fields that lets the user watch, or export a decrypted copy of, the
// chosen capture folder: plain videos play at once, encrypted ones (".enc" with batch.key) only after the service
// granted the signed-in account the device's preview or export permission. It reports becoming busy and idle
// through busyChanged(), and takes no space when it has nothing to say.
class ClientDecryptionPanel final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ClientDecryptionPanel)

public:
    // Typing in the fields moves the permission check along; it runs once the input has been still this long.
    static constexpr std::chrono::milliseconds checkDelay{450};

    explicit ClientDecryptionPanel(UiServices &services, QWidget *parent = nullptr);
    ~ClientDecryptionPanel() override;

    // The host's inputs; every change starts the evaluation over. The texts are used trimmed.
    void setFolderPath(const QString &folder);
    void setSerialInput(const QString &serial);
    // Whether the host allows actions now (its tab is shown and it is not looking the device up).
    void setActionsEnabled(bool enabled);
    // Whether the host has the panel on screen at all (the wizard drops it on its last step).
    void setHostShown(bool shown);

    // State as shown.
    bool previewAllowed() const { return canPreview; }
    bool exportAllowed() const { return canExport; }
    bool plainMode() const { return plain; }
    bool isChecking() const { return checking; }
    bool isBusy() const { return busy; }
    bool isExporting() const { return exporting; }
    const std::optional<QString> &serviceSerial() const { return serial; }
    const std::optional<QString> &exportedTo() const { return exportedPath; }
    const std::optional<double> &exportProgress() const { return progress; }
    // In the current language, empty when there is none.
    QString notice() const;
    QString errorText() const;
    QString progressText() const;
    bool hasOpenSession() const { return openSession != nullptr; }
    // Whether the folder calls for a card, or an action or its error still does.
    bool wantsSpace() const { return folderWorthShowing || busy || error.has_value(); }

Q_SIGNALS:
    // True when a preview or an export starts, false when it ends.
    void busyChanged(bool busy);

protected:
    void changeEvent(QEvent *event) override;

private:
    // A text in both languages, so a switch of language re-renders it.
    struct Bilingual
    {
        QString zh;
        QString en;
    };

    void onStateChanged();
    void _schedule();
    QCoro::Task<> _check(int checkedGeneration);
    QCoro::Task<> _preview();
    QCoro::Task<> _export();
    // Whether an action started at `startedAt` under `client` and `token` may still change what is shown.
    bool stillCurrent(int startedAt, const std::shared_ptr<const OndrelApi> &client, const QString &token) const;
    bool isKnownClient(const std::shared_ptr<const OndrelApi> &client) const;
    bool exportOffered() const;
    bool previewEnabled() const;
    void setBusy(bool on);

    void refresh();
    // The export's bar and status line alone: all that its progress and the passing seconds change.
    void refreshExportProgress();
    void restyle();
    QString shown(const std::optional<Bilingual> &text) const;

    UiServices &ui;

    // Inputs.
    QString folderPath;
    QString serialInput;
    bool actionsEnabled = false;
    bool hostShown = true;

    int generation = 0;
    std::weak_ptr<const OndrelApi> knownApi;
    bool folderWorthShowing = false; // "visible"
    bool plain = false;
    bool canPreview = false;
    bool canExport = false;
    std::optional<QString> serial; // the serial the service answered with
    bool checking = false;
    bool busy = false;
    bool exporting = false;
    std::optional<double> progress;
    std::optional<Bilingual> stepText;
    std::optional<Bilingual> noticeText;
    std::optional<Bilingual> error;
    std::optional<QString> exportedPath;
    std::shared_ptr<VideoPreviewSession> openSession;

    QTimer debounce;
    QTimer ticker;
    QElapsedTimer stopwatch;

    QLabel *title = nullptr;
    QPushButton *refreshButton = nullptr;
    QPushButton *exportButton = nullptr;
    QPushButton *previewButton = nullptr;
    QWidget *previewRow = nullptr;
    QLabel *previewStep = nullptr;
    QWidget *exportRow = nullptr;
    QWidget *exportBar = nullptr;
    QLabel *exportStatus = nullptr;
    QLabel *exportedLine = nullptr;
    QWidget *checkingRow = nullptr;
    QLabel *checkingText = nullptr;
    QLabel *noticeLine = nullptr;
    QLabel *errorLine = nullptr;
    std::optional<bool> styledDark;
};

} // namespace ondrel
