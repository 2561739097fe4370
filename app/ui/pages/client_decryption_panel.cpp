/*
 * Decides what can be done with a chosen capture folder, then runs the preview or the decrypted
 * export. An input change goes through _schedule, which looks at the folder on disk and, when the
 * service must be asked, starts a delayed _check that fills in the permissions. The coroutines
 * share one generation counter: whatever resumes under an older number must not write its answer
 * into the panel. Results land in fields, and refresh derives the widgets from them, so a changed
 * field shows after the next refresh. One busy flag keeps preview and export from overlapping.
 */
#include "ui/pages/client_decryption_panel.h"

#include "api/ondrel_api.h"
#include "capture/folder_listing.h"
#include "capture/scan_async.h"
#include "core/bilingual.h"
#include "core/detached_task.h"
#include "core/errors.h"
#include "core/folder_entries.h"
#include "core/secret_bytes.h"
#include "core/state.h"
#include "core/text.h"
#include "decrypt/export_status.h"
#include "decrypt/local_decryption.h"
#include "preview/encrypted_preview_session.h"
#include "preview/plain_preview_session.h"
#include "ui/components/line_icons.h"
#include "ui/components/progress_strip.h"
#include "ui/player/encrypted_preview_page.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QBasicTimer>
#include <QCoroFuture>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <cstdint>
#include <system_error>

namespace ondrel {
namespace {

// A thin bar in the look of the progress strips: the fraction when there is one, else a segment sweeping across
// (only while shown).
class ActivityBar final : public QWidget
{
public:
    explicit ActivityBar(QWidget *parent) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(ProgressStrip::thickness);
    }

    // An empty fraction means the amount is unknown: the bar sweeps and has no accessible
    // description. A value of 0.426 is read out as "43%".
    void setFraction(std::optional<double> fraction)
    {
        if (fraction == value) return;
        value = fraction;
        setAccessibleDescription(value ? QString::number(qRound(*value * 100)) + u'%' : QString());
        syncTimer();
        update();
    }

    QSize sizeHint() const override { return {160, ProgressStrip::thickness}; }
    QSize minimumSizeHint() const override { return {24, ProgressStrip::thickness}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const ColourRoles &colours = colourRolesOf(*this);
        const QRectF strip(0, (height() - ProgressStrip::thickness) / 2.0, width(), ProgressStrip::thickness);
        ProgressStrip::paintStrip(painter, strip, value, phase, colours.outline, colours.primary);
    }

    void timerEvent(QTimerEvent *event) override
    {
        if (event->timerId() != timer.timerId()) {
            QWidget::timerEvent(event);
            return;
        }
        // One sweep takes 40 ticks of 33 ms, about 1.3 seconds. Subtracting 1 instead of resetting
        // to 0 keeps the overshoot, so the motion stays even.
        phase += 0.025;
        if (phase > 1.0) phase -= 1.0;
        update();
    }

    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        syncTimer();
    }

    void hideEvent(QHideEvent *event) override
    {
        QWidget::hideEvent(event);
        syncTimer();
    }

private:
    // The one place that starts or stops the timer, called whenever the value or the visibility
    // changes. An active timer is not started again, which would delay its next tick.
    void syncTimer()
    {
        const bool sweeping = !value && isVisible();
        if (sweeping && !timer.isActive()) timer.start(33, this);
        if (!sweeping) timer.stop();
    }

    std::optional<double> value;
    qreal phase = 0.0;
    QBasicTimer timer;
};

// The cast is unchecked, so pass only a bar made by progressRow. It lets callers hold a plain
// QWidget pointer to a class that is local to this file.
ActivityBar *activityBar(QWidget *bar)
{
    return static_cast<ActivityBar *>(bar);
}

// What the entries directly inside a folder say about it; links are looked at, not followed.
struct FolderContents
{
    bool encrypted = false; // some entry named "*.enc", any case
    bool video = false;     // some regular file named like a video
    bool batchKey = false;  // "batch.key" is a regular file
};

// None when the folder cannot be listed or an entry's type cannot be read.
std::optional<FolderContents> lookInto(const QString &folder)
{
    FolderContents contents;
    std::error_code ec;
    for (const FolderEntry &entry : listFolderEntries(folder, Links::asThemselves, ec)) {
        // The type is not checked here, so a folder or link named "CLIP.ENC" also counts, while
        // the two tests below want a regular file.
        if (entry.name.endsWith(QLatin1String(".enc"), Qt::CaseInsensitive)) contents.encrypted = true;
        if (entry.regular && PlainPreviewSession::isVideo(entry.name)) contents.video = true;
        if (entry.regular && entry.name == QLatin1String("batch.key")) contents.batchKey = true;
    }
    // Looked at after the loop, so findings from a listing that broke off are dropped rather than
    // taken for the whole folder.
    if (ec) return std::nullopt;
    return contents;
}

// Completes when the preview screen has left: its route was removed, or it is gone without one.
QFuture<void> whenLeft(EncryptedPreviewPage &page)
{
    // Shared by both connections below, so the promise lives until the page and its connections
    // are gone.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> left = promise->future();
    const auto finish = [promise] {
        // Leaving and destruction can both be reported for one page; the second report must not
        // finish the promise again.
        if (!promise->future().isFinished()) promise->finish();
    };
    QObject::connect(&page, &EncryptedPreviewPage::left, finish);
    QObject::connect(&page, &QObject::destroyed, finish);
    return left;
}

QString baseNameOf(const QString &folder)
{
    // cleanPath drops a trailing slash, without which fileName would be empty: "/data/job7/" gives
    // "job7".
    return QFileInfo(QDir::cleanPath(folder)).fileName();
}

} // namespace

ClientDecryptionPanel::ClientDecryptionPanel(UiServices &services, QWidget *parent) : QFrame(parent), ui(services)
{
    setObjectName(QStringLiteral("ClientDecryptionPanel"));
    markCard(*this);

    title = new QLabel(this);
    title->setObjectName(QStringLiteral("decryptionTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);

    refreshButton = new QPushButton(this);
    refreshButton->setObjectName(QStringLiteral("decryptionRefreshButton"));
    setButtonLook(*refreshButton, ButtonLook::text);
    refreshButton->setIconSize(QSize(18, 18));
    // Runs the whole evaluation again, including the look at the folder, so files added since the
    // last look are noticed too.
    connect(refreshButton, &QPushButton::clicked, this, &ClientDecryptionPanel::_schedule);

    exportButton = new QPushButton(this);
    exportButton->setObjectName(QStringLiteral("decryptionExportButton"));
    setButtonLook(*exportButton, ButtonLook::outlined);
    exportButton->setIconSize(QSize(18, 18));
    connect(exportButton, &QPushButton::clicked, this,
            [this] { startDetached(_export(), QStringLiteral("decrypted export")); });

    previewButton = new QPushButton(this);
    previewButton->setObjectName(QStringLiteral("decryptionPreviewButton"));
    previewButton->setIconSize(QSize(16, 16));
    connect(previewButton, &QPushButton::clicked, this,
            [this] { startDetached(_preview(), QStringLiteral("preview")); });

    auto *actions = new QHBoxLayout;
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(8);
    actions->addWidget(title);
    actions->addStretch(1);
    actions->addWidget(refreshButton);
    actions->addWidget(exportButton);
    actions->addWidget(previewButton);

    // A bar with its line of text underneath.
    const auto progressRow = [this](QWidget *&row, QLabel *&text, const char *name) {
        // Hands the row and its label back through the reference parameters and returns the bar,
        // for the caller that has a fraction to show.
        row = new QWidget(this);
        auto *column = new QVBoxLayout(row);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        auto *bar = new ActivityBar(row);
        text = new QLabel(row);
        text->setObjectName(QLatin1String(name));
        text->setWordWrap(true);
        setTextLook(*text, TextLook::label);
        column->addWidget(bar);
        column->addWidget(text);
        return bar;
    };
    // The preview and checking bars are not kept: they never get a fraction, so they sweep
    // whenever their row is visible.
    progressRow(previewRow, previewStep, "decryptionPreviewStep");
    exportBar = progressRow(exportRow, exportStatus, "decryptionExportStatus");
    progressRow(checkingRow, checkingText, "decryptionCheckingText");

    exportedLine = new QLabel(this);
    exportedLine->setObjectName(QStringLiteral("decryptionExportedTo"));
    exportedLine->setWordWrap(true);
    exportedLine->setTextFormat(Qt::PlainText);
    exportedLine->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    noticeLine = new QLabel(this);
    noticeLine->setObjectName(QStringLiteral("decryptionNotice"));
    noticeLine->setWordWrap(true);
    noticeLine->setTextFormat(Qt::PlainText);
    setTextLook(*noticeLine, TextLook::label);
    {
        QFont normal = noticeLine->font();
        normal.setPixelSize(13);
        noticeLine->setFont(normal);
    }

    errorLine = new QLabel(this);
    errorLine->setObjectName(QStringLiteral("decryptionError"));
    errorLine->setWordWrap(true);
    errorLine->setTextFormat(Qt::PlainText);
    errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextLook(*errorLine, TextLook::error);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 14);
    layout->setSpacing(10);
    layout->addLayout(actions);
    layout->addWidget(previewRow);
    layout->addWidget(exportRow);
    layout->addWidget(exportedLine);
    layout->addWidget(checkingRow);
    layout->addWidget(noticeLine);
    layout->addWidget(errorLine);

    // Each _schedule restarts the wait, so typing a serial number leads to one request after the
    // last keystroke instead of one per character.
    debounce.setSingleShot(true);
    debounce.setInterval(checkDelay);
    // Every new generation stops the timer, so one that fires belongs to the current one.
    connect(&debounce, &QTimer::timeout, this,
            [this] { startDetached(_check(generation), QStringLiteral("preview permission check")); });
    // Only moves the elapsed time of the export's status line.
    ticker.setInterval(std::chrono::seconds(1));
    // Progress callbacks may be far apart; without this tick the elapsed seconds would stand still
    // between them.
    connect(&ticker, &QTimer::timeout, this, &ClientDecryptionPanel::refreshExportProgress);

    connect(&ui.state, &AppState::changed, this, &ClientDecryptionPanel::onStateChanged);
    restyle();
    // Ends in a refresh, whichever way it goes.
    onStateChanged();
}

ClientDecryptionPanel::~ClientDecryptionPanel()
{
    debounce.stop();
    ticker.stop();
    // Makes the answer of any coroutine still waiting stale; once the object is gone, their
    // QPointer is null as well.
    ++generation;
    // The preview screen may still hold it; the close is shared, so neither closes twice.
    if (openSession) (void)openSession->close();
}

// Inputs

void ClientDecryptionPanel::setFolderPath(const QString &folder)
{
    if (folder == folderPath) return;
    folderPath = folder;
    _schedule();
}

void ClientDecryptionPanel::setSerialInput(const QString &serialText)
{
    // An unchanged value must not start over, as that would drop the permission already granted
    // and the path of a finished export.
    if (serialText == serialInput) return;
    serialInput = serialText;
    _schedule();
}

void ClientDecryptionPanel::setActionsEnabled(bool enabled)
{
    if (enabled == actionsEnabled) return;
    actionsEnabled = enabled;
    _schedule();
}

void ClientDecryptionPanel::setHostShown(bool shownByHost)
{
    if (shownByHost == hostShown) return;
    hostShown = shownByHost;
    // Showing or hiding the card changes nothing about the folder, so the answers are kept and no
    // new check is started.
    refresh();
}

void ClientDecryptionPanel::onStateChanged()
{
    // The state has one signal for all its changes, so a new client is told apart here; only that
    // makes the earlier permission answers worthless.
    const std::shared_ptr<const OndrelApi> current = ui.state.api();
    if (isKnownClient(current)) {
        // Language, theme or account details: only the texts and buttons.
        refresh();
        return;
    }
    knownApi = current;
    _schedule();
}

bool ClientDecryptionPanel::isKnownClient(const std::shared_ptr<const OndrelApi> &client) const
{
    // By identity: a client that is gone is not the same as none.
    return !knownApi.owner_before(client) && !client.owner_before(knownApi);
}

// Evaluation

void ClientDecryptionPanel::_schedule()
{
    // Stopping the timer and raising the generation come first: one cancels a check that has not
    // begun, the other disowns a check, preview or export that is already waiting. The answers are
    // then cleared, so nothing granted for the previous folder or serial stays on offer. busy,
    // exporting and stepText are left alone because the running task resets them itself.
    debounce.stop();
    ++generation;
    canPreview = false;
    plain = false;
    canExport = false;
    checking = false;
    exportedPath.reset();
    serial.reset();
    error.reset();
    noticeText.reset();

    const QString folder = folderPath.trimmed();
    folderWorthShowing = !folder.isEmpty();
    if (!folderWorthShowing) {
        refresh();
        return;
    }
    if (!isExistingDirectory(folder)) {
        noticeText = Bilingual{QStringLiteral("目录不存在或没有读取权限，请点击“选择目录”重新选择。"),
                               QStringLiteral("Folder unavailable. Use Choose folder to grant read access.")};
        refresh();
        return;
    }
    // The cases are ordered. Videos without any "*.enc" entry count as plain even next to a
    // batch.key; one encrypted entry among the videos sends the folder down the encrypted path. A
    // folder with neither videos, encrypted entries nor a key has nothing to offer and is not
    // worth showing.
    const std::optional<FolderContents> contents = lookInto(folder);
    if (!contents) {
        noticeText = Bilingual{QStringLiteral("无法读取目录，请点击“选择目录”重新授权。"),
                               QStringLiteral("Cannot read this folder. Use Choose folder to grant access.")};
    } else if (!contents->encrypted && contents->video) {
        // Plain videos play without asking the service.
        plain = true;
        canPreview = true;
    } else if (!contents->batchKey) {
        folderWorthShowing = contents->encrypted;
        if (contents->encrypted)
            noticeText = Bilingual{QStringLiteral("缺少 batch.key，请选择完整的原始任务目录。"),
                                   QStringLiteral("batch.key is missing. Select the complete original task folder.")};
    } else if (actionsEnabled) {
        // Set before the wait begins, so the checking row covers the delay as well as the request.
        checking = true;
        debounce.start();
    } else {
        // No check is started while the host keeps actions disabled; setActionsEnabled(true) runs
        // the evaluation again and gets past this branch.
        noticeText = Bilingual{QStringLiteral("正在识别设备…"), QStringLiteral("Identifying device…")};
    }
    refresh();
}

QCoro::Task<> ClientDecryptionPanel::_check(int checkedGeneration)
{
    // Nothing has been awaited yet, so members can be read directly here. After each co_await
    // below, self has to be tested first, because the panel may have been deleted meanwhile.
    if (!actionsEnabled || checkedGeneration != generation) co_return;
    const QPointer<ClientDecryptionPanel> self(this);
    const std::shared_ptr<const OndrelApi> client = ui.state.api();
    if (!client) {
        checking = false;
        noticeText = Bilingual{QStringLiteral("请先登录后检查预览权限。"),
                               QStringLiteral("Sign in to check preview permission.")};
        refresh();
        co_return;
    }
    const QString folder = folderPath.trimmed();
    QString asked = serialInput.trimmed();
    try {
        // A serial typed by the user wins; the folder is scanned for one only when the field is
        // blank.
        if (asked.isEmpty()) {
            QCoro::Task<FolderScan> scanning = scanSessionFolderAsync(folder);
            const FolderScan scan = co_await std::move(scanning);
            if (!self || checkedGeneration != generation) co_return;
            asked = scan.serial.value_or(QString()).trimmed();
        }
        if (asked.isEmpty()) {
            checking = false;
            noticeText = Bilingual{QStringLiteral("未识别到设备序列号，请填写设备 SN。"),
                                   QStringLiteral("Enter the device serial number to check preview permission.")};
            refresh();
            co_return;
        }
        QCoro::Task<Json> asking = client->appDecryptionPermission(asked);
        const Json answer = co_await std::move(asking);
        // Leaves without clearing the checking flag: a newer generation has already reset it, and
        // a new client brings its own _schedule through the state's signal.
        if (!self || checkedGeneration != generation || ui.state.api() != client) co_return;

        const QString answeredSerial = stringMember(answer, "sn").value_or(QString());
        checking = false;
        // The two permissions are independent. With "sn" = "A1", "preview_allowed" false and
        // "allowed" true, export is offered for A1 while the notice says that previewing is not
        // possible.
        canPreview = isTrueMember(answer, "preview_allowed") && !answeredSerial.isEmpty();
        // An export needs the service's serial for the key request, so without one it is not offered; with one it
        // is, even when previewing is not allowed.
        canExport = isTrueMember(answer, "allowed") && !answeredSerial.isEmpty();
        // Later key requests use the serial the service answered with, not the one that was typed
        // or scanned.
        if (canPreview || canExport) serial = answeredSerial;
        if (canPreview)
            noticeText.reset();
        else
            noticeText = Bilingual{QStringLiteral("此设备暂不可预览，请检查设备状态及设备密钥。"),
                                   QStringLiteral("Preview unavailable. Check device status and key.")};
        refresh();
    } catch (...) {
        // A failure of an outdated check is dropped silently, so it cannot overwrite the state of
        // the folder chosen since.
        if (!self || checkedGeneration != generation) co_return;
        checking = false;
        noticeText = Bilingual{QStringLiteral("预览权限检查失败，请重新检查。"),
                               QStringLiteral("Could not check preview permission. Retry.")};
        refresh();
    }
}

bool ClientDecryptionPanel::stillCurrent(int startedAt, const std::shared_ptr<const OndrelApi> &client,
                                         const QString &token) const
{
    // The generation covers folder, serial and enabling changes. A new token on the same client
    // does not raise it, since onStateChanged then just refreshes, so the token is compared
    // separately. Without a client this can still hold, which lets plain videos play while signed
    // out.
    return startedAt == generation && isKnownClient(ui.state.api()) && ui.state.api() == client &&
           ui.state.token() == token;
}

void ClientDecryptionPanel::setBusy(bool on)
{
    // Listeners hear true before the panel changes and false after it has been redrawn. The tasks
    // make setBusy(false) their last step, so a listener finds their state already cleaned up.
    if (on) Q_EMIT busyChanged(true);
    busy = on;
    refresh();
    if (!on) Q_EMIT busyChanged(false);
}

// Preview

QCoro::Task<> ClientDecryptionPanel::_preview()
{
    if (!previewEnabled()) co_return;
    const std::shared_ptr<const OndrelApi> client = ui.state.api();
    // A plain folder needs neither client nor serial; an encrypted one needs both for the task
    // key.
    if (!plain && (!client || !serial)) co_return;

    const QPointer<ClientDecryptionPanel> self(this);
    // These copies are taken before the first co_await. The members may change or vanish while the
    // task waits, and the copies let it go on with the folder and serial it began with.
    const int startedAt = generation;
    const QString token = ui.state.token();
    const bool plainFolder = plain;
    const QString folder = folderPath.trimmed();
    const QString askedSerial = serial.value_or(QString());
    UiServices &services = ui; // outlives the panel
    const auto current = [&] { return self && stillCurrent(startedAt, client, token); };

    stepText = Bilingual{QStringLiteral("正在读取视频目录…"), QStringLiteral("Reading video folder…")};
    error.reset();
    setBusy(true);

    std::shared_ptr<VideoPreviewSession> session;
    try {
        if (plainFolder) {
            QCoro::Task<std::shared_ptr<PlainPreviewSession>> opening = PlainPreviewSession::open(folder);
            session = co_await std::move(opening);
        } else {
            stepText = Bilingual{QStringLiteral("正在获取预览授权…"), QStringLiteral("Authorizing preview…")};
            refresh();
            const QString envelope = EncryptedPreviewSession::envelopeBase64(folder);
            QCoro::Task<QString> asking = client->appPreviewTaskKey(askedSerial, envelope);
            QString key = co_await std::move(asking);
            // If the folder or account changed during the key request, nothing is opened; session
            // stays null and the code falls through to the cleanup.
            if (current()) {
                stepText = Bilingual{QStringLiteral("正在校验加密文件并准备解码…"),
                                     QStringLiteral("Validating encrypted files and preparing playback…")};
                refresh();
                QCoro::Task<std::shared_ptr<EncryptedPreviewSession>> opening =
                    EncryptedPreviewSession::openWithTaskKey(folder, key);
                key.fill(QChar(0));
                session = co_await std::move(opening);
            }
            key.fill(QChar(0));
        }
        // Tested again because opening also waits. A session that became outdated is not shown,
        // but is still closed below.
        if (session && current()) {
            if (!services.navigator) throw StateError(QStringLiteral("no screen navigator"));
            // Gives the destructor a way to close the session if the panel goes away while the
            // screen is open.
            openSession = session;
            auto page = std::make_unique<EncryptedPreviewPage>(services, session, baseNameOf(folder), folder);
            // Connected before the page is pushed, so a page that leaves at once is not missed.
            // After release() the page is no longer owned here.
            const QFuture<void> left = whenLeft(*page);
            services.navigator->push(page.release());
            co_await left;
        }
    } catch (const ApiException &e) {
        if (current()) {
            if (e.statusCode == 403) {
                // Withdraws the permission, so the refresh at the end disables the play button and
                // brings back the one for checking again.
                canPreview = false;
                error = Bilingual{QStringLiteral("此设备暂不可预览，请检查设备状态"),
                                  QStringLiteral("Device preview is unavailable. Check device status.")};
            } else {
                error = Bilingual{e.message(), e.message()};
            }
        }
    } catch (...) {
        if (current())
            error = Bilingual{QStringLiteral("无法打开预览，请检查视频文件、密钥和目录权限"),
                              QStringLiteral("Unable to open preview. Check videos, keys and folder permissions.")};
    }

    // Success and failure meet here, because co_await is not allowed inside a catch handler. This
    // runs before the test of self, so the session is closed even when the panel is gone.
    if (session) {
        try {
            const QFuture<void> closing = session->close();
            co_await closing;
        } catch (...) {
            // The session is over either way; its worker reported its own trouble.
        }
    }
    // From here on members are touched, hence the test. busy is cleared even when the generation
    // has moved on, otherwise both actions would stay blocked.
    if (!self) co_return;
    openSession.reset();
    stepText.reset();
    setBusy(false);
}

// Export

QCoro::Task<> ClientDecryptionPanel::_export()
{
    const std::shared_ptr<const OndrelApi> client = ui.state.api();
    // Repeats the conditions of the button, since the state may have changed between drawing it
    // and the click.
    if (busy || !exportOffered() || !actionsEnabled || !client || !serial) co_return;

    const QPointer<ClientDecryptionPanel> self(this);
    const int startedAt = generation;
    const QString token = ui.state.token();
    const QString folder = folderPath.trimmed();
    const QString askedSerial = *serial;
    const auto current = [&] { return self && stillCurrent(startedAt, client, token); };

    // Set before setBusy, whose refresh reads both flags to choose between the export row and the
    // preview row.
    exporting = true;
    progress.reset();
    error.reset();
    exportedPath.reset();
    setBusy(true);

    try {
        const std::optional<QString> parent =
            ui.folders.chooseFolder(this, tr2(ui.state.zh(), "选择解密导出目录", "Choose export folder"));
        // A cancelled chooser gives no path and ends the export without an error. The state is
        // tested again because it may have changed while the dialog was open.
        if (parent && !parent->isEmpty() && current()) {
            QCoro::Task<QByteArray> fetching = client->appDecryptionPrivateKey(askedSerial);
            SecretBytes privateKey = secretBytesOf(co_await std::move(fetching));
            // A key that arrives after the folder or account has changed is not used.
            if (current()) {
                // Started only now, so the time spent choosing a folder and waiting for the key
                // does not count as export time.
                stopwatch.start();
                ticker.start();
                refresh();
                // From here a change of folder does not stop the export: it goes on with the
                // copied path and takes over the key.
                QCoro::Task<QString> writing = decryptCaptureDirectory(
                    [self](double fraction) {
                        // The callback can outlive the panel, so it holds the QPointer instead of
                        // this.
                        if (!self) return;
                        self->progress = fraction;
                        self->refreshExportProgress();
                    },
                    *parent, std::move(privateKey), folder);
                const QString written = co_await std::move(writing);
                // The path is shown only if the inputs are still those the export began with;
                // otherwise it would appear under another folder.
                if (self && startedAt == generation) exportedPath = written;
            }
        }
    } catch (const ApiException &e) {
        // The key request's answer; one for another account or service says nothing about this one.
        if (current()) {
            if (e.statusCode == 403) {
                // Hides the export button, since exportOffered depends on this flag; a new check
                // can set it again.
                canExport = false;
                error = Bilingual{QStringLiteral("当前账号无此设备的解密导出权限"),
                                  QStringLiteral("Your account does not have decrypted export permission for this "
                                                 "device.")};
            } else {
                error = Bilingual{e.message(), e.message()};
            }
        }
    } catch (...) {
        if (self)
            error = Bilingual{QStringLiteral("解密导出失败，请检查数据、密钥和输出目录权限"),
                              QStringLiteral("Export failed. Check source, key and output permissions.")};
    }

    if (!self) co_return;
    // Everything is reset before setBusy(false), so its refresh already sees an idle panel with no
    // fraction and zero seconds.
    exporting = false;
    progress.reset();
    stopwatch.invalidate();
    ticker.stop();
    setBusy(false);
}

// Looks

bool ClientDecryptionPanel::exportOffered() const
{
    // The role is read on each call, so a change in the account details takes effect with the next
    // refresh, without asking the service again.
    return canExport && !plain && ui.state.role() != QLatin1String("org_admin");
}

bool ClientDecryptionPanel::previewEnabled() const
{
    return !busy && canPreview && actionsEnabled && ui.players != nullptr;
}

QString ClientDecryptionPanel::shown(const std::optional<Bilingual> &text) const
{
    if (!text) return {};
    // Texts are stored in both languages and chosen when read, so switching the language needs a
    // refresh but no new check.
    return ui.state.zh() ? text->zh : text->en;
}

QString ClientDecryptionPanel::notice() const
{
    return shown(noticeText);
}

QString ClientDecryptionPanel::errorText() const
{
    return shown(error);
}

QString ClientDecryptionPanel::progressText() const
{
    return shown(stepText);
}

void ClientDecryptionPanel::changeEvent(QEvent *event)
{
    // Of the three buttons restyle touches, previewButton is created last, so once it exists the
    // other two do as well.
    QFrame::changeEvent(event);
    // The first palette change comes while the card is still being built.
    if (event->type() == QEvent::PaletteChange && previewButton) restyle();
}

void ClientDecryptionPanel::restyle()
{
    const ColourRoles &colours = colourRolesOf(*this);
    const bool dark = colours.background.lightness() < 128;
    // Icons are rebuilt only when the background crosses the middle of the 0 to 255 lightness
    // range, not on each palette change.
    if (styledDark == dark) return;
    styledDark = dark;
    refreshButton->setIcon(lineIcon(LineIcon::refresh, colours.primary, colours.onSurfaceVariant));
    exportButton->setIcon(lineIcon(LineIcon::download, colours.onSurface, colours.onSurfaceVariant));
    previewButton->setIcon(lineIcon(LineIcon::play, colours.onPrimary, colours.onSurfaceVariant));
}

// Derives the whole look from the fields and changes none of the answers, so it may be called at
// any time after construction, and as often as needed.
void ClientDecryptionPanel::refresh()
{
    const bool zh = ui.state.zh();
    setVisible(hostShown && wantsSpace());

    title->setText(tr2(zh, "数据预览", "Data preview"));

    const QString again = tr2(zh, "重新检查预览权限", "Check preview permission again");
    // Also shown when export is allowed but preview is not, because the preview permission may be
    // granted later.
    refreshButton->setVisible(!canPreview && !busy && !checking);
    refreshButton->setEnabled(actionsEnabled);
    refreshButton->setToolTip(again);
    refreshButton->setAccessibleName(again);

    // The style sheet puts no gap between a button's icon and its text.
    const QString exportText = tr2(zh, "解密导出", "Export decrypted");
    exportButton->setVisible(exportOffered());
    exportButton->setEnabled(!busy && actionsEnabled);
    exportButton->setText(QLatin1Char(' ') + exportText);
    exportButton->setAccessibleName(exportText);

    const QString previewText = !busy       ? tr2(zh, "预览播放", "Preview videos")
                                : exporting ? tr2(zh, "正在导出…", "Exporting…")
                                            : tr2(zh, "正在预览…", "Previewing…");
    previewButton->setText(QLatin1Char(' ') + previewText);
    previewButton->setAccessibleName(previewText);
    previewButton->setEnabled(previewEnabled());

    const bool previewing = busy && !exporting;
    previewRow->setVisible(previewing);
    const QString step = stepText ? shown(stepText) : tr2(zh, "正在加载视频…", "Loading video…");
    // refresh runs for many reasons; comparing first keeps a screen reader from hearing the same
    // step again.
    if (previewStep->text() != step) {
        previewStep->setText(step);
        if (previewing) {
            // Screen readers say each step as it comes.
            QAccessibleEvent announce(previewStep, QAccessible::Alert);
            QAccessible::updateAccessibility(&announce);
        }
    }

    exportRow->setVisible(busy && exporting);
    refreshExportProgress();

    exportedLine->setVisible(exportedPath.has_value());
    if (exportedPath)
        exportedLine->setText(tr2(zh, "已导出至", "Exported to") + QStringLiteral(": ") +
                              QDir::toNativeSeparators(*exportedPath));

    checkingRow->setVisible(checking);
    checkingText->setText(tr2(zh, "正在检查设备预览权限…", "Checking device preview permission…"));

    // A build without the video engine (see ONDREL_WITH_PLAYER) still exports.
    QStringList notes;
    // Both notes can apply at once and then appear on separate lines.
    if (noticeText) notes.append(notice());
    if (!ui.players)
        notes.append(tr2(zh, "此版本不支持预览播放，可解密导出后观看。",
                         "Video preview is not available in this build; export a decrypted copy to watch."));
    noticeLine->setVisible(!notes.isEmpty());
    noticeLine->setText(notes.join(u'\n'));
    errorLine->setVisible(error.has_value());
    errorLine->setText(errorText());
}

void ClientDecryptionPanel::refreshExportProgress()
{
    // Called by the ticker, the progress callback and refresh. Outside an export there is no
    // fraction and the stopwatch is invalid, which gives 0 seconds; during one, 1999 ms still
    // counts as 1 second.
    activityBar(exportBar)->setFraction(progress);
    const qint64 elapsedSeconds = stopwatch.isValid() ? stopwatch.elapsed() / 1000 : 0;
    exportStatus->setText(exportStatusLine(ui.state.zh(), progress, elapsedSeconds));
}

} // namespace ondrel
