#pragma once

#include "ui/ui_services.h"
#include "upload/models.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ondrel {

class ProgressStrip;
class StatusChip;

// One job in full: stage, current file, speed, overall progress, its facts, every file with its mark, and the
// pause, resume, retry and remove actions. It follows the job live and asks to close when the job leaves the queue.
class JobDetailPage final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JobDetailPage)

public:
    JobDetailPage(UiServices &ui, QString jobId, QWidget *parent = nullptr);

    const QString &jobId() const { return id; }
    // The per-file lines as read: mark, position, name and percentage.
    QStringList fileLines() const;
    QPushButton *pauseButton() const { return pause; }
    QPushButton *resumeButton() const { return resume; }
    QPushButton *retryButton() const { return retry; }
    QPushButton *removeButton() const { return remove; }
    QPushButton *backButton() const { return back; }

Q_SIGNALS:
    // Back, Escape, a removal, or the job is gone from the queue. Told once.
    void closeRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct FileLine
    {
        QWidget *row = nullptr;
        QLabel *mark = nullptr;
        QLabel *text = nullptr;
    };
    struct Fact
    {
        QLabel *key = nullptr;
        QLabel *value = nullptr;
    };

    Fact addFact(QGridLayout *grid, const char *name);
    void setFact(const Fact &fact, const QString &key, const QString &value, bool shown);
    void relink();
    void refresh();
    void refreshFiles(const UploadJob &job, const L10n &l10n);
    void requestClose();
    void askToRemove();
    QCoro::Task<> confirmRemove();

    UiServices &ui;
    QString id;
    std::shared_ptr<const UploadJob> job;
    bool closed = false;
    bool asking = false;

    QPushButton *back = nullptr;
    QLabel *title = nullptr;
    StatusChip *chip = nullptr;
    QLabel *fileIndex = nullptr;
    QLabel *submittedNote = nullptr;
    QLabel *checking = nullptr;
    QLabel *currentHeading = nullptr;
    QLabel *currentName = nullptr;
    ProgressStrip *fileBar = nullptr;
    QLabel *filePercent = nullptr;
    QLabel *speed = nullptr;
    QLabel *progressText = nullptr;
    ProgressStrip *progressBar = nullptr;
    Fact label;
    Fact collector;
    Fact serial;
    Fact uploader;
    Fact folder;
    Fact missing;
    Fact problem;
    QLabel *filesHeading = nullptr;
    QVBoxLayout *filesLayout = nullptr;
    std::vector<FileLine> lines;
    QStringList lineTexts;
    QWidget *actions = nullptr;
    QPushButton *pause = nullptr;
    QPushButton *resume = nullptr;
    QPushButton *retry = nullptr;
    QPushButton *remove = nullptr;
};

} // namespace ondrel
