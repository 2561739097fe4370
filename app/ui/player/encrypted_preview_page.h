#pragma once

#include "preview/preview_session.h"
#include "sensors/sensor_preview.h"
#include "ui/ui_services.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace ondrel {

class OndrelApi;
class PreviewControls;
class PreviewExitGuard;
class PreviewPlayback;
class PreviewVideoArea;
class SensorPreviewPanel;

// The screen on which a capture session is watched: up to four camera channels of one segment in step, the
// sensor plots of the folder underneath and the transport controls. It owns the session and closes it; it is
// pushed with services.navigator and emits left() once its route is removed.
class EncryptedPreviewPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EncryptedPreviewPage)

public:
    // `services` must have a navigator, a player backend and exit guards.
    EncryptedPreviewPage(UiServices &services, std::shared_ptr<VideoPreviewSession> session, QString title,
                         QString folderPath, QWidget *parent = nullptr);
    ~EncryptedPreviewPage() override;

    PreviewPlayback &playback() const;
    // Closes the preview (through the exit guard), then removes the screen's route.
    QCoro::Task<> _leave();

Q_SIGNALS:
    // The screen's route was removed (or the screen is being destroyed without one).
    void left();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Brings every part of the screen in line with the core and the application state.
    void refresh();
    void arrangeBody();
    void paintIcons();
    void _authChanged();
    QCoro::Task<> loadSensors(QString folderPath);
    // Finishes once the video area has been drawn (its surfaces with it), or at once while it is not on screen.
    QCoro::Task<> nextFrame();
    void leaveLater();
    void announceLeft();

    UiServices &ui;
    std::unique_ptr<PreviewPlayback> core;
    std::unique_ptr<PreviewExitGuard> exitGuard;
    QString title;
    SharedSensorData sensorData;
    // The account the screen was opened for.
    std::weak_ptr<const OndrelApi> apiAtStart;
    QString tokenAtStart;
    bool leftAnnounced = false;

    QWidget *titleBar = nullptr;
    QPushButton *back = nullptr;
    QLabel *titleLabel = nullptr;
    QPushButton *allChannels = nullptr;
    QWidget *body = nullptr;
    PreviewVideoArea *video = nullptr;
    SensorPreviewPanel *sensors = nullptr;
    QLabel *failureLabel = nullptr;
    PreviewControls *controls = nullptr;
};

} // namespace ondrel
