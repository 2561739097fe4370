/*
 * Checks the job queue at three depths: caption, bar and colour functions on hand-built jobs, list
 * model signals as the queue changes, and real clicks and keys on a shown page with its detail
 * screen. The page tests share one path: an action changes AppState, the page follows, and the
 * test reads the result back through model roles or named labels. Each page test builds its own
 * ScreenFixture before the page, so the state outlives the widgets that watch it. Sign-in order
 * matters: jobs added while signed out rest in the queue, and signing in replaces that queue.
 */
#include "screen_fixture.h"
#include "support/capture_job.h"
#include "ui/components/confirm_dialog.h"
#include "ui/components/job_card_delegate.h"
#include "ui/components/job_list_model.h"
#include "ui/components/job_texts.h"
#include "ui/components/status_chip.h"
#include "ui/pages/job_detail_page.h"
#include "ui/pages/queue_page.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;
using Json = nlohmann::ordered_json;

// Lets QTest::addColumn and QFETCH carry an UploadJob as test data. The macro has to stand at
// global scope and ahead of those uses, hence its place before the unnamed namespace.
Q_DECLARE_METATYPE(ondrel::UploadJob)

namespace {

// A ceiling for the resumed upload, not a delay: the wait ends as soon as the job is submitted.
// QTRY_COMPARE alone would give up after its default five seconds.
constexpr int uploadLimitMs = 60'000;

// Nothing here ties sent to complete, so the caller has to pass a consistent pair, such as 100 of
// 100 with true.
LocalAsset file(const QString &name, qint64 size, qint64 sent, bool complete)
{
    LocalAsset asset;
    asset.path = QStringLiteral("/captures/S1/") + name;
    asset.role = QStringLiteral("attachment");
    asset.filename = name;
    asset.sizeBytes = size;
    asset.mime = QStringLiteral("application/octet-stream");
    asset.complete = complete;
    asset.bytesSent = sent;
    return asset;
}

// Three files, the first complete, the second half sent.
UploadJob threeFiles(JobStatusUi status, double progress)
{
    UploadJob job;
    job.id = QStringLiteral("1734400000000");
    job.sessionId = QStringLiteral("S1");
    job.status = status;
    // Progress is stored as given and not worked out from the files, whose 150 of 300 bytes would
    // make 0.5. The caption rows use this to show that the percentage comes from the job and the
    // file number from the list.
    job.progress = progress;
    job.files = {file(QStringLiteral("a.mp4"), 100, 100, true), file(QStringLiteral("b.mp4"), 100, 50, false),
                 file(QStringLiteral("c.mp4"), 100, 0, false)};
    return job;
}

// Takes the job by value, so a caller's own copy keeps its phase. The phase is plain ASCII, which
// Latin-1 decoding covers.
UploadJob inPhase(UploadJob job, const char *phase)
{
    job.phase = QString::fromLatin1(phase);
    return job;
}

// A job the queue keeps without uploading it: the state is signed out.
NewJob restingJob(const QString &session)
{
    NewJob job;
    job.folder = QStringLiteral("/captures/") + session;
    job.sessionId = session;
    // Serial and collector end up in the card's collector line, which the tests expect as
    // "138****8000  ·  SN-1".
    job.serial = QStringLiteral("SN-1");
    job.collectorName = QStringLiteral("13800138000");
    return job;
}

QString addResting(AppState &state, const QString &session)
{
    state.addJob(restingJob(session));
    // Relies on the queue putting a new job first; with any other order this would return the id
    // of a different job.
    return state.jobs().front().id;
}

// What the wizard queues for a folder after its preview, under the first label of level 2 or 3.
QString addUpload(AppState &state, const dev::MadeCapture &made)
{
    return queueCapture(state, made);
}

QVariant cardValue(const QueuePage &page, int row, JobListModel::Role role)
{
    return page.model()->index(row).data(role);
}

JobStatusUi cardStatus(const QueuePage &page, int row)
{
    // The role carries the enum as an integer. An invalid QVariant also converts to 0, so the row
    // has to exist for the result to mean anything.
    return static_cast<JobStatusUi>(cardValue(page, row, JobListModel::StatusRole).toInt());
}

// A missing label gives a text such as "<no DetailTitle>", so the failing comparison names it
// instead of the test crashing on a null pointer. findChild searches the whole subtree, so labels
// of an open detail are found from the queue page too.
QString shown(const QWidget &page, const char *name)
{
    const auto *label = page.findChild<QLabel *>(QString::fromLatin1(name));
    return label != nullptr ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

// Gives a point in viewport coordinates, as visualRect does, so clicks must be sent to the
// viewport. The page should be laid out first. The point is computed whether or not the card
// offers removal, which the upload test uses to click that corner without a button.
QPoint removeButtonOf(const QueuePage &page, int row)
{
    return JobCardDelegate::removeButtonRect(page.listView()->visualRect(page.model()->index(row))).center();
}

QPoint bodyOf(const QueuePage &page, int row)
{
    return JobCardDelegate::cardRect(page.listView()->visualRect(page.model()->index(row))).center();
}

// Returns void because QVERIFY leaves its function with a bare return. The fixed size gives the
// rows real geometry before a test works out click points.
void showPage(QWidget &page)
{
    page.resize(1000, 700);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
}

// Skips hidden dialogs, since a dialog that was closed but not yet deleted is still among the
// page's children. Returns null when no question is open.
ConfirmDialog *openQuestion(const QWidget &page)
{
    for (ConfirmDialog *dialog : page.findChildren<ConfirmDialog *>())
        if (dialog->isVisible()) return dialog;
    return nullptr;
}

// Answers the open question and waits until the dialog is gone and its answer delivered.
void answer(const QWidget &page, bool remove)
{
    // Assigned inside the polled condition, so it holds the dialog found by the last, successful
    // try.
    ConfirmDialog *question = nullptr;
    QTRY_VERIFY((question = openQuestion(page)) != nullptr);
    (remove ? question->confirmButton() : question->cancelButton())->click();
    // Looks for any dialog child, hidden ones included, so it waits for deletion and not just for
    // closing. Callers can then check the outcome without another wait.
    QTRY_VERIFY(page.findChild<ConfirmDialog *>() == nullptr);
}

} // namespace

// Qt Test runs each private slot as a test and pairs it with the slot of the same name ending in
// _data, if there is one. Q_OBJECT in a .cpp file is why the moc output is included at the end.
class QueueScreenTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void captions_data()
    {
        // Every row below must stream its values in this order and with these exact types;
        // captions() fetches them by these names.
        QTest::addColumn<UploadJob>("job");
        QTest::addColumn<QString>("zh");
        QTest::addColumn<QString>("en");

        // The stored progress of 0.1 differs from the hashing share on purpose: 1 of 8 bytes is
        // 12.5 %, shown as 13 %, so the caption must come from the checked bytes.
        UploadJob checking = inPhase(threeFiles(JobStatusUi::uploading, 0.1), "checking");
        checking.checkedBytes = 1;
        checking.checkTotalBytes = 8; // 12.5 % rounds away from zero
        checking.checkingFile = QStringLiteral("b.mp4");
        QTest::newRow("checking names the hashed file")
            << checking << QStringLiteral("校验文件 13% · b.mp4") << QStringLiteral("Checking files 13% · b.mp4");
        // Once paused, the "checking" phase no longer picks the caption: 0.25 gives 25 %, and
        // b.mp4 is named as the first incomplete file.
        UploadJob pausedWhileChecking = inPhase(threeFiles(JobStatusUi::paused, 0.25), "checking");
        QTest::newRow("paused while checking shows the files")
            << pausedWhileChecking << QStringLiteral("总进度 25% · 第 2 / 3 个文件 · b.mp4")
            << QStringLiteral("25% overall · File 2 of 3 · b.mp4");
        QTest::newRow("verifying") << inPhase(threeFiles(JobStatusUi::uploading, 0.9), "verifying")
                                   << QStringLiteral("确认上传") << QStringLiteral("Finalizing upload");
        // The phase can run ahead of the status, and here "done" decides the text although the job
        // still counts as uploading.
        QTest::newRow("done while still uploading") << inPhase(threeFiles(JobStatusUi::uploading, 1), "done")
                                                    << QStringLiteral("上传完成") << QStringLiteral("Upload complete");

        QTest::newRow("uploading without figures yet")
            << threeFiles(JobStatusUi::uploading, 0.5)
            << QStringLiteral("总进度 50% · 第 2 / 3 个文件 · b.mp4\n当前 —  ·  平均 —")
            << QStringLiteral("50% overall · File 2 of 3 · b.mp4\nNow —  ·  Avg —");
        UploadJob fast = threeFiles(JobStatusUi::uploading, 0.5);
        // 1.5 × 1048576 bytes per second reads as 1.5 MB/s. The average of 1536 is 1.5 × 1024, but
        // KB/s has no decimals, so it shows as 2 KB/s.
        fast.currentBps = 1.5 * 1048576;
        fast.averageBps = 1536;
        QTest::newRow("uploading with speeds")
            << fast << QStringLiteral("总进度 50% · 第 2 / 3 个文件 · b.mp4\n当前 1.5 MB/s  ·  平均 2 KB/s")
            << QStringLiteral("50% overall · File 2 of 3 · b.mp4\nNow 1.5 MB/s  ·  Avg 2 KB/s");
        QTest::newRow("paused without an average has no speed line")
            << threeFiles(JobStatusUi::paused, 0.5) << QStringLiteral("总进度 50% · 第 2 / 3 个文件 · b.mp4")
            << QStringLiteral("50% overall · File 2 of 3 · b.mp4");
        UploadJob pausedWithAverage = threeFiles(JobStatusUi::paused, 0.5);
        // 2048 / 1024 gives 2 KB/s. The current speed stays a dash, because only the average was
        // set.
        pausedWithAverage.averageBps = 2048;
        QTest::newRow("paused with an average keeps it")
            << pausedWithAverage << QStringLiteral("总进度 50% · 第 2 / 3 个文件 · b.mp4\n当前 —  ·  平均 2 KB/s")
            << QStringLiteral("50% overall · File 2 of 3 · b.mp4\nNow —  ·  Avg 2 KB/s");
        // 0.625 is 62.5 %, rounded up to 63 %. A queued job with files gets the progress line but
        // no speed line.
        QTest::newRow("queued after a restart keeps its stored percentage")
            << threeFiles(JobStatusUi::queued, 0.625) << QStringLiteral("总进度 63% · 第 2 / 3 个文件 · b.mp4")
            << QStringLiteral("63% overall · File 2 of 3 · b.mp4");
        // With no incomplete file left to name, the caption falls back to the last one, 3 of 3.
        // The job has failed but carries no error text, so the progress line still shows.
        UploadJob allSent = threeFiles(JobStatusUi::failed, 1);
        for (LocalAsset &each : allSent.files)
            each.complete = true;
        QTest::newRow("every file sent names the last")
            << allSent << QStringLiteral("总进度 100% · 第 3 / 3 个文件 · c.mp4")
            << QStringLiteral("100% overall · File 3 of 3 · c.mp4");

        // Without files there is no progress to describe, so the caption depends on the missing
        // roles alone, whatever the status.
        UploadJob complete;
        complete.status = JobStatusUi::queued;
        QTest::newRow("no files, nothing missing") << complete << QStringLiteral("齐套") << QStringLiteral("Complete");
        UploadJob incomplete = complete;
        incomplete.missing = {QStringLiteral("imu"), QStringLiteral("meta")};
        QTest::newRow("no files, roles missing")
            << incomplete << QStringLiteral("缺项: imu, meta") << QStringLiteral("Missing: imu, meta");
    }

    void captions()
    {
        QFETCH(UploadJob, job);
        QFETCH(QString, zh);
        QFETCH(QString, en);
        // Both languages are checked on the same job, so a row fails if either wording or its
        // figures drift; true selects Chinese.
        QCOMPARE(_progressCaption(L10n(true), job), zh);
        QCOMPARE(_progressCaption(L10n(false), job), en);
    }

    // The bar: empty while queued (whatever was stored), full when submitted, moving only while a run verifies.
    void cardBar_data()
    {
        QTest::addColumn<UploadJob>("job");
        QTest::addColumn<double>("bar"); // -1: indeterminate

        QTest::newRow("queued with stored progress") << threeFiles(JobStatusUi::queued, 0.6) << 0.0;
        QTest::newRow("submitted") << inPhase(threeFiles(JobStatusUi::submitted, 1), "done") << 1.0;
        QTest::newRow("uploading") << threeFiles(JobStatusUi::uploading, 0.4) << 0.4;
        QTest::newRow("verifying") << inPhase(threeFiles(JobStatusUi::uploading, 0.9), "verifying") << -1.0;
        // Pausing brings back a definite bar at the stored 0.9, where the same phase while
        // uploading has none.
        QTest::newRow("paused while verifying") << inPhase(threeFiles(JobStatusUi::paused, 0.9), "verifying") << 0.9;
        UploadJob checking = inPhase(threeFiles(JobStatusUi::uploading, 0.1), "checking");
        // 3 of 4 bytes hashed fills the bar to 0.75; the stored progress of 0.1 is passed over, as
        // in the caption.
        checking.checkedBytes = 3;
        checking.checkTotalBytes = 4;
        QTest::newRow("checking follows the hashing") << checking << 0.75;
    }

    void cardBar()
    {
        QFETCH(UploadJob, job);
        QFETCH(double, bar);
        // An indeterminate bar is an empty optional. Mapping it to -1 lets it share a column with
        // real values, which lie between 0 and 1.
        QCOMPARE(jobCard(L10n(true), job).bar.value_or(-1.0), bar);
    }

    // Title, chip colours, error caption and masked collector of a card.
    void cardTexts()
    {
        UploadJob job = threeFiles(JobStatusUi::failed, 0.5);
        job.collectorName = QStringLiteral("13800138000");
        job.serial = QStringLiteral("SN-7");
        job.error = QStringLiteral("文件不齐套，缺少: imu");
        JobCard card = jobCard(L10n(false), job);
        // No label title is set yet, so the session id stands in as the title.
        QCOMPARE(card.title, QStringLiteral("S1"));
        // The mask keeps the first three and last four digits and puts four stars between them.
        QCOMPARE(card.collector, QStringLiteral("Collector 138****8000  ·  SN-7"));
        // The error takes the place of the progress line and is shown as stored: it stays Chinese
        // on this English card.
        QCOMPARE(card.caption, *job.error);
        QVERIFY(card.captionIsError);
        QVERIFY(card.removable);
        // A label title, once present, wins over the session id.
        job.labelTitle = QStringLiteral("走廊 / 夜间");
        QCOMPARE(jobCard(L10n(true), job).title, QStringLiteral("走廊 / 夜间"));

        QCOMPARE(statusChipColours(JobStatusUi::uploading, false).text, QColor(0x0C, 0x9B, 0x86));
        QCOMPARE(statusChipColours(JobStatusUi::submitted, true).text, QColor(0x3E, 0xE0, 0xA0));
        // The chip box is a translucent tint: 0.14 × 255 is 35.7, which rounds to an alpha of 36.
        QCOMPARE(statusChipColours(JobStatusUi::paused, true).box.alpha(), qRound(0.14 * 255));
        // rgb() leaves the alpha out, so this compares only the colour of the box.
        QCOMPARE(statusChipColours(JobStatusUi::queued, false).box.rgb(), QColor(0xD3, 0xDE, 0xEA).rgb());
        QCOMPARE(warningColour(false), QColor(0xC4, 0x5C, 0x20));
    }

    // Jobs added, changed and removed reach the list as the rows they are; only a replaced queue resets it.
    void rowsFollowTheQueueWithoutReset()
    {
        ScreenFixture fx;
        AppState &state = fx.appState();
        QueuePage page(fx.services);
        QVERIFY(page.showsEmptyState());
        QSignalSpy newJob(&page, &QueuePage::newJobRequested);
        page.newJobButton()->click();
        QCOMPARE(newJob.count(), 1);

        const auto *model = page.model();
        QSignalSpy resets(model, &QAbstractItemModel::modelAboutToBeReset);
        QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
        // Despite its name this spy records dataChanged, the signal for rows updated in place, and
        // not rows changing position.
        QSignalSpy moved(model, &QAbstractItemModel::dataChanged);

        const QString a = addResting(state, QStringLiteral("A"));
        const QString b = addResting(state, QStringLiteral("B"));
        const QString c = addResting(state, QStringLiteral("C"));
        QCOMPARE(inserted.count(), 3);
        // Arguments 1 and 2 of rowsInserted are the first and last new row. Each job arrives alone
        // at row 0 and pushes the older ones down, which gives the order C, B, A.
        for (const QList<QVariant> &each : inserted) {
            QCOMPARE(each.at(1).toInt(), 0);
            QCOMPARE(each.at(2).toInt(), 0);
        }
        QCOMPARE(model->rowCount(), 3);
        QCOMPARE(cardValue(page, 0, JobListModel::JobIdRole).toString(), c);
        QCOMPARE(cardValue(page, 1, JobListModel::JobIdRole).toString(), b);
        QCOMPARE(cardValue(page, 2, JobListModel::JobIdRole).toString(), a);
        QVERIFY(!page.showsEmptyState());

        // Drops whatever the additions reported, so the single change counted next belongs to the
        // pause.
        moved.clear();
        state.pauseJob(b);
        QTRY_COMPARE(moved.count(), 1);
        // B sits between C and A, so the changed range must be row 1 alone, not the whole list.
        QCOMPARE(moved.first().at(0).toModelIndex().row(), 1);
        QCOMPARE(moved.first().at(1).toModelIndex().row(), 1);
        QCOMPARE(cardValue(page, 1, JobListModel::StageRole).toString(), QStringLiteral("已暂停"));

        // Notifications and a language switch only repaint.
        Q_EMIT state.changed();
        state.setZh(false);
        QCOMPARE(cardValue(page, 1, JobListModel::StageRole).toString(), QStringLiteral("Paused"));
        QCOMPARE(cardValue(page, 0, JobListModel::CollectorRole).toString(),
                 QStringLiteral("Collector 138****8000  ·  SN-1"));

        // A is the oldest job and so the last row, 2. Removing it leaves B at row 1.
        state.removeJob(a);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.first().at(1).toInt(), 2);
        QCOMPARE(removed.first().at(2).toInt(), 2);
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(cardValue(page, 1, JobListModel::JobIdRole).toString(), b);
        // Has to come before signing in, which does reset the model. Up to here it covers adding,
        // pausing, repainting, switching language and removing.
        QCOMPARE(resets.count(), 0);

        // Signing in replaces the list with the account's own queue.
        fx.signIn();
        QCOMPARE(resets.count(), 1);
        QCOMPARE(model->rowCount(), static_cast<int>(state.jobs().size()));
        QVERIFY(page.showsEmptyState());
    }

    // The card's remove button asks first, and its click never opens the card; the card body opens the detail.
    void removeFromTheCardAsksFirst()
    {
        ScreenFixture fx;
        AppState &state = fx.appState();
        QueuePage page(fx.services);
        const QString id = addResting(state, QStringLiteral("S_20241217_1"));
        showPage(page);
        QVERIFY(cardValue(page, 0, JobListModel::RemovableRole).toBool());

        // The list receives mouse input on its viewport, and the click point is in the viewport's
        // coordinates.
        QTest::mouseClick(page.listView()->viewport(), Qt::LeftButton, {}, removeButtonOf(page, 0));
        ConfirmDialog *question = nullptr;
        QTRY_VERIFY((question = openQuestion(page)) != nullptr);
        QCOMPARE(question->text(), QStringLiteral("从队列去掉这条作业？不会删除服务器上已上传的数据。"));
        QCOMPARE(question->confirmButton()->text(), QStringLiteral("移除"));
        // The click landed inside the card, so an open detail here would mean it had also counted
        // as a click on the body.
        QVERIFY(!page.detailPage());
        answer(page, false);
        // Cancelling must keep the job; the steps below go on using it.
        QCOMPARE(state.jobs().size(), std::size_t(1));

        QTest::mouseClick(page.listView()->viewport(), Qt::LeftButton, {}, bodyOf(page, 0));
        QVERIFY(page.detailPage());
        QCOMPARE(page.detailPage()->jobId(), id);
        QTest::keyClick(page.detailPage()->backButton(), Qt::Key_Escape);
        QTRY_VERIFY(!page.detailPage());

        // The keyboard reaches both: Enter opens the current card, Delete asks to remove it.
        page.listView()->setFocus();
        // Enter and Delete act on the current card, so one has to be current before the keys are
        // sent.
        page.listView()->setCurrentIndex(page.model()->index(0));
        QTest::keyClick(page.listView(), Qt::Key_Return);
        QVERIFY(page.detailPage());
        QTest::keyClick(page.detailPage()->backButton(), Qt::Key_Escape);
        QTRY_VERIFY(!page.detailPage());
        QTest::keyClick(page.listView(), Qt::Key_Delete);
        // Declined again so the job is still there for the last round, where the removal is
        // confirmed.
        answer(page, false);

        QTest::mouseClick(page.listView()->viewport(), Qt::LeftButton, {}, removeButtonOf(page, 0));
        answer(page, true);
        QVERIFY(state.jobs().empty());
        QVERIFY(page.showsEmptyState());
        QVERIFY(!page.detailPage());
    }

    // The detail's remove asks the same question, then the detail closes; a job gone from the queue closes it too.
    void detailRemovesAndCloses()
    {
        ScreenFixture fx;
        AppState &state = fx.appState();
        QueuePage page(fx.services);
        const QString first = addResting(state, QStringLiteral("S_1"));
        const QString second = addResting(state, QStringLiteral("S_2"));
        showPage(page);

        page.openJob(first);
        // Kept to compare later: the same pointer after a cancelled removal shows the detail
        // stayed open and was not rebuilt.
        JobDetailPage *detail = page.detailPage();
        QVERIFY(detail);
        // A resting job has no run to pause, so resume is the button on offer. It has no files
        // either, hence the dash for the current file and the hidden files heading below.
        QVERIFY(detail->resumeButton()->isVisible());
        QVERIFY(!detail->pauseButton()->isVisible());
        QCOMPARE(shown(*detail, "DetailCurrentFile"), QStringLiteral("—"));
        QVERIFY(!detail->findChild<QLabel *>(QStringLiteral("DetailFilesHeading"))->isVisible());
        detail->removeButton()->click();
        answer(page, false);
        QCOMPARE(page.detailPage(), detail);
        QCOMPARE(state.jobs().size(), std::size_t(2));

        detail->removeButton()->click();
        answer(page, true);
        // Needs no wait of its own, since answer() returns only after the dialog is gone and its
        // result delivered.
        QVERIFY(!page.detailPage());
        QVERIFY(state.jobs().find(first) == nullptr);

        page.openJob(second);
        QVERIFY(page.detailPage());
        // Removes the job behind the page's back, without a question, so the detail has to notice
        // by itself that its job has left the queue.
        state.removeJob(second);
        QTRY_VERIFY(!page.detailPage());
        QVERIFY(page.showsEmptyState());
    }

    // A card and the detail screen move with a real upload; pause and resume from the detail.
    void cardAndDetailFollowAnUpload()
    {
        dev::ServiceOptions options;
        // At the 96 KiB/s set below, a part of 64 KiB takes about two thirds of a second, so
        // progress moves in visible steps.
        options.partSize = 64 * 1024;
        ScreenFixture fx(std::move(options));
        // Must come before the job is added: signed out, the queue would keep it without
        // uploading, and signing in later would replace the queue.
        fx.signIn();
        AppState &state = fx.appState();
        // Slow enough that the run is still going when the test acts on it.
        fx.service().faults().apply(Json{{"throughput_bytes_per_sec", 96 * 1024}});
        const dev::MadeCapture made = fx.capture("stereo", 1'200'000);

        QueuePage page(fx.services);
        showPage(page);
        // The page is already showing, so the card has to appear and move through change
        // notifications alone.
        const QString id = addUpload(state, made);
        QTRY_COMPARE(cardStatus(page, 0), JobStatusUi::uploading);
        QTRY_VERIFY(cardValue(page, 0, JobListModel::BarRole).toDouble() > 0);
        QVERIFY(cardValue(page, 0, JobListModel::CaptionRole).toString().contains(QStringLiteral("\n当前 ")));
        QVERIFY(!cardValue(page, 0, JobListModel::RemovableRole).toBool());

        // No remove button while uploading: that corner opens the card like the rest of it.
        QTest::mouseClick(page.listView()->viewport(), Qt::LeftButton, {}, removeButtonOf(page, 0));
        JobDetailPage *detail = page.detailPage();
        QVERIFY(detail);
        QVERIFY(openQuestion(page) == nullptr);
        QCOMPARE(shown(page, "DetailTitle"), made.sessionId);
        QVERIFY(detail->pauseButton()->isVisible());
        QVERIFY(!detail->removeButton()->isVisible());
        // Refers to the queue's own entry, so later reads see live values. The job must stay in
        // the queue until the last use.
        const UploadJob &job = *state.jobs().find(id);
        // Builds the expected text at the moment of the call, from the progress the job has then.
        const auto progressLine = [&job] {
            return QStringLiteral("进度 ") + QString::number(wholePercent(job.progress)) + u'%';
        };
        QTRY_VERIFY(job.progress > 0.05);
        // No events are handled between the end of the wait and this comparison, so the label and
        // the job cannot drift apart while the upload runs on.
        QCOMPARE(shown(page, "DetailProgress"), progressLine());
        QCOMPARE(detail->fileLines().filter(QRegularExpression(QStringLiteral("^▶  "))).size(), 1);
        QCOMPARE(shown(page, "DetailFilesHeading"),
                 QStringLiteral("文件（%1/%2）").arg(job.filesDone()).arg(job.fileCount()));

        detail->pauseButton()->click();
        // The status changes within the click itself, while the run behind it may still be winding
        // down.
        QCOMPARE(job.status, JobStatusUi::paused);
        QCOMPARE(detail->findChild<StatusChip *>()->text(), QStringLiteral("已暂停"));
        QVERIFY(!detail->pauseButton()->isVisible());
        QVERIFY(detail->resumeButton()->isVisible());
        QVERIFY(detail->removeButton()->isVisible());
        QVERIFY(detail->fileLines().filter(QRegularExpression(QStringLiteral("^▶"))).isEmpty());
        // Waits for the old run to end before the job is resumed. The status is then checked
        // again, because the ending run must not overwrite the pause.
        QTRY_VERIFY(!state.running().contains(id));
        QCOMPARE(job.status, JobStatusUi::paused);
        QTRY_COMPARE(cardStatus(page, 0), JobStatusUi::paused);

        // Replaces the 96 KiB/s setting before resuming, so the rest of the upload is not held to
        // it.
        fx.service().faults().apply(Json{{"throughput_bytes_per_sec", 0}});
        detail->resumeButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(job.status, JobStatusUi::submitted, uploadLimitMs);
        // Finishing the upload must leave the same detail open, now with its note and without
        // pause or resume.
        QCOMPARE(page.detailPage(), detail);
        QVERIFY(detail->findChild<QLabel *>(QStringLiteral("DetailSubmittedNote"))->isVisible());
        QCOMPARE(shown(page, "DetailProgress"), QStringLiteral("进度 100%"));
        // Checks every file line, and prints the offending one on failure.
        for (const QString &line : detail->fileLines())
            QVERIFY2(line.startsWith(QStringLiteral("✓  ")) && line.endsWith(QStringLiteral("  100%")),
                     qPrintable(line));
        QVERIFY(!detail->pauseButton()->isVisible() && !detail->resumeButton()->isVisible());
        QTRY_COMPARE(cardStatus(page, 0), JobStatusUi::submitted);
        QCOMPARE(cardValue(page, 0, JobListModel::CaptionRole).toString(), QStringLiteral("上传完成"));
        QCOMPARE(cardValue(page, 0, JobListModel::BarRole).toDouble(), 1.0);

        // A language switch re-renders the open detail at once.
        state.setZh(false);
        QCOMPARE(detail->findChild<StatusChip *>()->text(), QStringLiteral("Upload complete"));
        QCOMPARE(shown(page, "DetailProgress"), QStringLiteral("Progress 100%"));
        QCOMPARE(detail->removeButton()->text(), QStringLiteral("Remove"));
    }
};

// Written out instead of using QTEST_MAIN so that style and theme are in place before a test
// creates its first widget. The application object has to exist before either, and qExec returns
// the number of failures, so the exit code is 0 when all tests pass.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(ondrel::ondrelStyle());
    ondrel::applyTheme(app, ondrel::ondrelTheme(false));
    QueueScreenTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_queue.moc"
