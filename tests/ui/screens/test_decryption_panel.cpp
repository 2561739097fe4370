// The decryption card of the new-job wizard against the development service: what a folder makes it show, the
// permission check, the preview (pushed as a screen with fake players) and the decrypted export.
#include "screen_fixture.h"
#include "support/encrypted_capture.h"
#include "support/fake_players.h"
#include "ui/pages/client_decryption_panel.h"
#include "ui/pages/new_job_panel.h"
#include "ui/player/encrypted_preview_page.h"
#include "ui/player/preview_playback.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <vector>

using namespace ondrel;
using namespace ondrel::testing;
using Json = nlohmann::ordered_json;
using namespace Qt::StringLiterals;

namespace {

// Upper limit in milliseconds for the QTRY macros that wait on the service. They poll and go on as
// soon as their condition holds, so the generous value costs time only when a test fails.
constexpr int serviceWait = 20000;
// Has to stay equal to the middle part of sessionName: the cases that type no serial expect the
// card to find this one in the folder name and send it to the service.
const QString deviceSerial = QStringLiteral("ST2A0001");
const QString sessionName = QStringLiteral("ego_ST2A0001_20240102_030405");
// These paths serve both to look up recorded requests and to aim faults. They must match what the
// client really calls: with a stale path the checks for zero requests would still pass, while a
// fault would no longer hit anything.
constexpr const char *permissionPath = "/api/customer-decryption/app-permission";
constexpr const char *previewKeyPath = "/api/customer-decryption/app-preview-key";
constexpr const char *privateKeyPath = "/api/customer-decryption/app-private-key";

// The seeded accounts' ids, for grants.
std::int64_t accountId(const QString &username)
{
    // Ids are fixed by the service's seed data, so a change there has to be carried over here. A
    // name outside the list aborts the run, since a grant for a wrong id would only surface later
    // as a puzzling permission result.
    if (username == QLatin1String("collector")) return 1;
    if (username == QLatin1String("collector2")) return 2;
    if (username == QLatin1String("orgadmin")) return 3;
    if (username == QLatin1String("admin")) return 4;
    qFatal("no seeded account %s", qPrintable(username));
}

// Searches the whole widget tree below parent by type and object name. It aborts on a miss instead
// of using QVERIFY, which returns without a value and so cannot stand in a function returning a
// pointer. Callers may therefore use the result unchecked; it still belongs to its parent widget.
template <typename T> T *child(const QWidget &parent, const char *name)
{
    auto *found = parent.findChild<T *>(QString::fromLatin1(name));
    if (!found) qFatal("no %s named %s", T::staticMetaObject.className(), name);
    return found;
}

QPushButton *previewButton(const QWidget &panel)
{
    return child<QPushButton>(panel, "decryptionPreviewButton");
}

QPushButton *exportButton(const QWidget &panel)
{
    return child<QPushButton>(panel, "decryptionExportButton");
}

// Screens pushed above the frame, kept until removed.
class RecordingNavigator final : public ScreenNavigator
{
public:
    void push(QWidget *screen) override
    {
        // From here the navigator owns the screen: whatever is still listed when the navigator is
        // destroyed is deleted with it.
        screens.emplace_back(screen);
        ++pushes;
        // There is no frame around the screen in these tests, so it gets a size and is shown as it
        // is; otherwise it would stay invisible and without a real layout.
        screen->resize(1000, 700);
        screen->show();
    }
    void remove(QWidget *screen) override
    {
        // A screen that is not in the list, for example one removed before, is ignored, so
        // removals counts a screen once even if it is taken away twice.
        const auto found = std::find_if(screens.begin(), screens.end(),
                                        [screen](const std::unique_ptr<QWidget> &s) { return s.get() == screen; });
        if (found == screens.end()) return;
        // Ownership is given up before the entry is erased. Erasing a filled unique_ptr would
        // delete the screen on the spot, possibly while its own code is still on the call stack;
        // deleteLater below leaves that to the event loop.
        found->release();
        screens.erase(found);
        ++removals;
        screen->hide();
        screen->deleteLater();
        // Kept as a QPointer, which turns null once the widget is really destroyed. That is how
        // allGone() tells a deletion that is still pending from one that is done.
        leaving.append(screen);
    }
    // Borrowed pointer to the screen pushed last, or null when none is up.
    QWidget *top() const { return screens.empty() ? nullptr : screens.back().get(); }
    // Nothing pushed is left, not even waiting for its deletion.
    bool allGone() const
    {
        // True as well when nothing was ever pushed, so a test has to check pushes first for this
        // to mean anything. Deletions need the event loop, hence callers poll it with QTRY_VERIFY.
        return screens.empty() &&
               std::all_of(leaving.begin(), leaving.end(), [](const QPointer<QWidget> &s) { return s.isNull(); });
    }

    // Both counters only grow. After a preview has opened and closed, pushes is still 1, which
    // sets it apart from a preview that never opened a screen.
    int pushes = 0;
    int removals = 0;

private:
    std::vector<std::unique_ptr<QWidget>> screens;
    QList<QPointer<QWidget>> leaving;
};

// What a screen that previews is given, in the order their lifetimes need: pushed screens go first, while the
// services, guards and players they use are still there.
struct PreviewServices
{
    // Members are built in the order of their declaration, so navigator does not exist yet when
    // services takes its address. That is allowed as long as the pointer is only stored here and
    // not used. The fixture passed in must outlive this object.
    explicit PreviewServices(ScreenFixture &fx)
        : services{fx.appState(), fx.notices, fx.urls, fx.folders, &navigator, &players, &guards}
    {
    }

    FakePlayerBackend players;
    ExitGuards guards;
    UiServices services;
    RecordingNavigator navigator;
};

// The card alone in a window, its inputs set by the test.
struct PanelScreen
{
    // The card becomes a child of host and is deleted with it. Because preview is declared before
    // host, the card goes while the services it was given still exist; swapping the two members
    // would turn that around.
    explicit PanelScreen(ScreenFixture &fx) : preview(fx)
    {
        panel = new ClientDecryptionPanel(preview.services, &host);
        auto *layout = new QVBoxLayout(&host);
        layout->addWidget(panel);
        // The stretch takes the spare height of the window, so the card keeps its natural height
        // at the top.
        layout->addStretch(1);
        host.resize(820, 420);
        host.show();
    }

    // Folder and serial as typed, and actions allowed.
    void open(const QString &folder, const QString &serial = {})
    {
        // Actions are allowed last, when folder and serial are both in place, so the card has its
        // complete input before it may act on it.
        panel->setFolderPath(folder);
        panel->setSerialInput(serial);
        panel->setActionsEnabled(true);
    }

    PreviewServices preview;
    QWidget host;
    // Owned by host. A test may delete the card early, since a deleted child leaves its parent's
    // list, but this pointer then dangles and must not be used again.
    ClientDecryptionPanel *panel = nullptr;
};

// Writes the given files into a new folder below the fixture's scratch folder and returns its
// path. Keys are plain file names, as no subfolders are created. A folder that could not be made
// shows when its first file fails to open, and a short write counts as a failure too. Each file is
// closed at the end of its round, so the contents are on disk when the function returns.
QString makeFolder(ScreenFixture &fx, const QString &name, const QMap<QString, QByteArray> &files)
{
    const QString folder = fx.scratch.filePath(name);
    QDir().mkpath(folder);
    for (auto it = files.begin(); it != files.end(); ++it) {
        QFile file(folder + u'/' + it.key());
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }
    return folder;
}

// Two encrypted channels of one segment and a plain file, under the device's session name.
EncryptedCapture encryptedSession(ScreenFixture &fx, const QString &name = sessionName)
{
    // exportWritesTheDecryptedCopy() rebuilds the expected contents with the same fillerBytes()
    // arguments, so sizes and second arguments must be changed in both places. Both names end in
    // part1, which is why the preview finds two channels but one segment.
    return writeEncryptedCapture(fx.scratch.filePath(name),
                                 {{QStringLiteral("ch0_video_part1.enc"), fillerBytes(1'200'000, 1)},
                                  {QStringLiteral("ch1_video_part1.enc"), fillerBytes(5000, 2)}},
                                 {{QStringLiteral("meta.json"), QByteArrayLiteral("{}")}});
}

// Returns a snapshot, so a test that waits has to call this again in its condition. A request is
// listed as soon as it reaches the service, with status 0 until it has been answered; the tests
// with held answers rely on that.
std::vector<dev::RecordedRequest> requests(ScreenFixture &fx, const char *path)
{
    return fx.service().recorder().matching("POST", path);
}

std::string serialSent(const dev::RecordedRequest &request)
{
    // A body without "sn" gives an empty string, which then fails the comparison in the test; a
    // body that is not JSON makes parse() throw.
    return Json::parse(request.body).value("sn", std::string());
}

void failNext(ScreenFixture &fx, const char *path, int status)
{
    // Builds for instance {"status": [{"method": "POST", "path": ..., "status": 403, "count":
    // 1}]}. Json::array is spelled out because nlohmann's initializer lists become an object when
    // their elements are pairs starting with a string. The count of 1 limits the fault to a single
    // request.
    fx.service().faults().apply(
        Json{{"status", Json::array({Json{{"method", "POST"}, {"path", path}, {"status", status}, {"count", 1}}})}});
}

void holdNext(ScreenFixture &fx, const char *path, int milliseconds)
{
    // Same shape as in failNext(), under "delay". Only the answer is held back: the request is
    // recorded on arrival, so a test can wait for it in requests() and then act while the client
    // is still waiting.
    fx.service().faults().apply(
        Json{{"delay", Json::array({Json{{"method", "POST"}, {"path", path}, {"ms", milliseconds}, {"count", 1}}})}});
}

// Turns the recorded busyChanged signals into their bool arguments, in the order they were
// emitted. The list {true, false} thus proves one start and one end, with no flicker between. The
// spy must exist before the click that starts the work.
QList<bool> busyReports(const QSignalSpy &spy)
{
    QList<bool> reports;
    for (const QList<QVariant> &call : spy)
        reports.append(call.at(0).toBool());
    return reports;
}

QByteArray readAll(const QString &path)
{
    // An unreadable or absent file gives an empty array. The contents expected by the callers are
    // not empty, so such a file fails their comparison.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// QtTest runs the private slots as tests and feeds a slot from the function of the same name
// ending in _data; the static helpers stand outside the slots so they are not run. Each test
// builds its own ScreenFixture, so service, account and scratch folder are fresh for every row and
// the order of tests does not matter. Q_OBJECT in a source file is why the .moc file is included
// at the end.
class DecryptionPanelTest final : public QObject
{
    Q_OBJECT

private:
    // Signed in, the session's device key known to the service.
    static void prepare(ScreenFixture &fx, const QString &account)
    {
        // The key is registered even when nobody signs in, so in the signed-out case the missing
        // account is the only thing that keeps the card from asking.
        fx.service().decryption().setDeviceKey(deviceSerial.toStdString(), testDeviceKey().privateKeyPem.toStdString());
        if (!account.isEmpty()) fx.signIn(account);
    }

    // Waits until the check has an answer and preview is offered.
    static void awaitPreviewOffered(ClientDecryptionPanel &panel)
    {
        // A plain folder is never in the checking state, so the wait ends at once for it. A
        // failing macro marks the test as failed and returns from this helper only.
        QTRY_VERIFY_WITH_TIMEOUT(!panel.isChecking(), serviceWait);
        // The card's own notice is printed on failure, which names the reason preview was not
        // offered.
        QVERIFY2(panel.previewAllowed(), qPrintable(panel.notice()));
        QVERIFY(previewButton(panel)->isEnabled());
    }

private Q_SLOTS:
    // The folder alone decides whether the card shows, and plain videos need no service at all.
    void whatTheFolderShows_data()
    {
        // Values in the rows below follow the order of these columns, and QFETCH finds them again
        // by name and type.
        QTest::addColumn<QString>("kind"); // "files", "missing", "empty"
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("links"); // "name=target"
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<bool>("plain");

        // Texts are expected in Chinese, the language the application state starts in here;
        // textsFollowTheLanguage() covers the switch to English.
        const QString missingKey = QStringLiteral("缺少 batch.key，请选择完整的原始任务目录。");
        QTest::newRow("plain videos") << u"files"_s << QStringList{u"ch0_video_part1.mp4"_s, u"meta.json"_s}
                                      << QStringList{} << true << true << u""_s << true;
        // Two things in one row: the extension counts in any letter case, and a busy wizard
        // disables the button without hiding the card or ending plain mode.
        QTest::newRow("plain videos while the wizard is busy")
            << u"files"_s << QStringList{u"ch0_video_part1.MOV"_s} << QStringList{} << false << true << u""_s << true;
        QTest::newRow("encrypted without batch.key")
            << u"files"_s << QStringList{u"ch0_video_part1.enc"_s, u"meta.json"_s} << QStringList{} << true << true
            << missingKey << false;
        // One encrypted file decides for the whole folder: despite the playable mp4 beside it, the
        // card asks for batch.key instead of offering a plain preview.
        QTest::newRow("encrypted in capitals beside a plain video")
            << u"files"_s << QStringList{u"CH0_VIDEO_PART1.ENC"_s, u"ch0_video_part1.mp4"_s} << QStringList{} << true
            << true << missingKey << false;
        QTest::newRow("neither videos nor batch.key") << u"files"_s << QStringList{u"meta.json"_s, u"imu.csv"_s}
                                                      << QStringList{} << true << false << u""_s << false;
#ifndef _WIN32
        // Not on Windows: QFile::link makes a shortcut (.lnk) there, not a symbolic link.
        QTest::newRow("a linked video is not a video file")
            << u"files"_s << QStringList{u"meta.json"_s} << QStringList{u"ch0_video_part1.mp4=meta.json"_s} << true
            << false << u""_s << false;
#endif
#ifndef _WIN32
        // Not on Windows: QFile::link makes a shortcut (.lnk) there, not a symbolic link.
        QTest::newRow("a linked batch.key is not batch.key")
            << u"files"_s << QStringList{u"ch0_video_part1.enc"_s, u"real.key"_s}
            << QStringList{u"batch.key=real.key"_s} << true << true << missingKey << false;
#endif
        // The folder has an encrypted video, a batch.key and a serial in its name, so all that
        // holds back the check is that actions are not allowed. The card shows that the device is
        // still being identified.
        QTest::newRow("encrypted while the wizard is busy")
            << u"files"_s << QStringList{u"ch0_video_part1.enc"_s, u"batch.key"_s} << QStringList{} << false << true
            << QStringLiteral("正在识别设备…") << false;
        // A path that leads nowhere shows the card with a hint, while no path at all, in the next
        // row, hides it.
        QTest::newRow("folder gone") << u"missing"_s << QStringList{} << QStringList{} << true << true
                                     << QStringLiteral("目录不存在或没有读取权限，请点击“选择目录”重新选择。") << false;
        QTest::newRow("no folder") << u"empty"_s << QStringList{} << QStringList{} << true << false << u""_s << false;
    }
    void whatTheFolderShows()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, files);
        QFETCH(QStringList, links);
        QFETCH(bool, enabled);
        QFETCH(bool, shown);
        QFETCH(QString, notice);
        QFETCH(bool, plain);

        ScreenFixture fx;
        prepare(fx, QStringLiteral("collector"));
        QString folder;
        if (kind == QLatin1String("files")) {
            // The files hold the same few meaningless bytes, so the expected results can only come
            // from their names and kinds.
            QMap<QString, QByteArray> contents;
            for (const QString &name : files)
                contents.insert(name, QByteArrayLiteral("bytes"));
            folder = makeFolder(fx, sessionName, contents);
            for (const QString &link : links) {
                // An entry "batch.key=real.key" creates the link batch.key pointing to real.key.
                // QFile::link takes the target first, and the relative target is resolved in the
                // folder of the link.
                const QStringList parts = link.split(u'=');
                QVERIFY(QFile::link(parts.at(1), folder + u'/' + parts.at(0)));
            }
        } else if (kind == QLatin1String("missing")) {
            // Only a path is formed; the folder is deliberately not created.
            folder = fx.scratch.filePath(QStringLiteral("gone"));
        }

        PanelScreen screen(fx);
        ClientDecryptionPanel &panel = *screen.panel;
        // Blanks around a path must not matter. In the "empty" case the card receives three blanks
        // and nothing else, which has to count as no folder.
        panel.setFolderPath(QStringLiteral("  ") + folder + QStringLiteral(" "));
        panel.setActionsEnabled(enabled);

        // isHidden() asks whether the card itself was hidden, whatever the state of the window
        // around it, so it suits checks on the card's own decision.
        QCOMPARE(!panel.isHidden(), shown);
        QCOMPARE(panel.notice(), notice);
        QCOMPARE(panel.plainMode(), plain);
        // Being allowed to preview and being able to click are separate: a busy wizard leaves
        // previewAllowed() true for plain videos and only disables the button.
        QCOMPARE(panel.previewAllowed(), plain);
        QCOMPARE(previewButton(panel)->isEnabled(), plain && enabled);
        QVERIFY(exportButton(panel)->isHidden());
        QVERIFY(!panel.isChecking());
        // Past the moment a check would have started: none was asked for.
        QTest::qWait(int(ClientDecryptionPanel::checkDelay.count()) * 2);
        QCOMPARE(requests(fx, permissionPath).size(), size_t(0));
        QCOMPARE(!panel.isHidden(), shown);
    }

    // What the service's answer (or its absence) makes of an encrypted session.
    void permissionCheck_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("grant"); // for the account on the device: "", "export only", "both"
        QTest::addColumn<QString>("folderName");
        QTest::addColumn<QString>("serialTyped");
        QTest::addColumn<bool>("preview");
        QTest::addColumn<bool>("exportOffered");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QStringList>("serialsAsked");

        const QString unavailable = QStringLiteral("此设备暂不可预览，请检查设备状态及设备密钥。");
        // The list is compared as a whole, so a row with this value demands exactly one request,
        // with exactly this serial.
        const QStringList device{deviceSerial};
        QTest::newRow("preview granted, serial from the folder")
            << u"collector"_s << u""_s << sessionName << u""_s << true << false << u""_s << device;
        QTest::newRow("typed serial is asked trimmed") << u"collector"_s << u""_s << u"session_without_serial"_s
                                                       << u"  ST2A0001 "_s << true << false << u""_s << device;
        // collector2 gets a proper answer that says no, hence the notice about the device. The
        // "unknown device" row below ends in the other notice, for a check that did not succeed.
        QTest::newRow("no permission") << u"collector2"_s << u""_s << sessionName << u""_s << false << false
                                       << unavailable << device;
        // The two rights are independent: export is offered although preview is refused, and the
        // notice about the missing preview still shows.
        QTest::newRow("export without preview")
            << u"collector"_s << u"export only"_s << sessionName << u""_s << false << true << unavailable << device;
        QTest::newRow("administrator") << u"admin"_s << u""_s << sessionName << u""_s << true << true << u""_s
                                       << device;
        // Both rights are granted to the account on this device, yet export stays away: for this
        // role the grant does not decide. The administrator in the row above gets both without any
        // grant.
        QTest::newRow("organisation administrator never exports")
            << u"orgadmin"_s << u"both"_s << sessionName << u""_s << true << false << u""_s << device;
        QTest::newRow("unknown device") << u"collector"_s << u""_s << u"ego_XX9Z0009_20240102_030405"_s << u""_s
                                        << false << false << QStringLiteral("预览权限检查失败，请重新检查。")
                                        << QStringList{u"XX9Z0009"_s};
        // Without a serial, or without an account in the next row, there is nothing to ask the
        // service; the card answers by itself and the list of requests stays empty.
        QTest::newRow("no serial anywhere")
            << u"collector"_s << u""_s << u"session_without_serial"_s << u""_s << false << false
            << QStringLiteral("未识别到设备序列号，请填写设备 SN。") << QStringList{};
        QTest::newRow("signed out") << u""_s << u""_s << sessionName << u""_s << false << false
                                    << QStringLiteral("请先登录后检查预览权限。") << QStringList{};
    }
    void permissionCheck()
    {
        QFETCH(QString, account);
        QFETCH(QString, grant);
        QFETCH(QString, folderName);
        QFETCH(QString, serialTyped);
        QFETCH(bool, preview);
        QFETCH(bool, exportOffered);
        QFETCH(QString, notice);
        QFETCH(QStringList, serialsAsked);

        ScreenFixture fx;
        prepare(fx, account);
        // The first value is the preview right, the second the export right: "export only" becomes
        // {false, true} and "both" {true, true}. Grants are set before the card opens, so its one
        // check already sees them.
        if (!grant.isEmpty())
            fx.service().decryption().grant(accountId(account), deviceSerial.toStdString(),
                                            {grant == QLatin1String("both"), true});
        const EncryptedCapture capture = encryptedSession(fx, folderName);
        PanelScreen screen(fx);
        ClientDecryptionPanel &panel = *screen.panel;
        screen.open(capture.folder, serialTyped);

        // Checking, and nothing asked before the input has been still for a while.
        QVERIFY(panel.isChecking());
        // This state also comes first in the rows that end without a request: whether a serial or
        // an account is missing is reported only after the same delay.
        QVERIFY(child<QLabel>(panel, "decryptionCheckingText")->isVisible());
        QVERIFY(!previewButton(panel)->isEnabled());
        QCOMPARE(requests(fx, permissionPath).size(), size_t(0));

        QTRY_VERIFY_WITH_TIMEOUT(!panel.isChecking(), serviceWait);
        QCOMPARE(panel.previewAllowed(), preview);
        QCOMPARE(previewButton(panel)->isEnabled(), preview);
        QCOMPARE(!exportButton(panel)->isHidden(), exportOffered);
        QCOMPARE(panel.notice(), notice);
        // Asking again is offered only while preview is not.
        QCOMPARE(!child<QPushButton>(panel, "decryptionRefreshButton")->isHidden(), !preview);
        // Checked only where something is allowed. Comparing with a filled optional also fails
        // when the card has no serial at all.
        if (preview || exportOffered) QCOMPARE(panel.serviceSerial(), std::optional(deviceSerial));
        QStringList asked;
        for (const dev::RecordedRequest &request : requests(fx, permissionPath))
            asked.append(QString::fromStdString(serialSent(request)));
        QCOMPARE(asked, serialsAsked);
    }

    // Through the wizard: typing a serial asks once, after the last key, and a slow answer to an earlier serial
    // does not overwrite the later one.
    void typingTheSerialAsksOnceAndDropsEarlierAnswers()
    {
        ScreenFixture fx;
        prepare(fx, QStringLiteral("collector"));
        const EncryptedCapture capture = encryptedSession(fx, QStringLiteral("session_without_serial"));
        PreviewServices preview(fx);
        NewJobPanel wizard(preview.services, QString());
        wizard.setTabShown(true);
        wizard.resize(900, 800);
        wizard.show();
        auto *panel = wizard.findChild<ClientDecryptionPanel *>();
        QVERIFY(panel);
        auto *folderEdit = child<QLineEdit>(wizard, "folderEdit");
        folderEdit->setText(capture.folder);
        // Waits until the folder has been evaluated without a serial, so that the requests counted
        // from here on can only come from typing.
        QTRY_COMPARE_WITH_TIMEOUT(panel->notice(), QStringLiteral("未识别到设备序列号，请填写设备 SN。"), serviceWait);

        // The first serial's answer (preview allowed) is held back.
        holdNext(fx, permissionPath, 2500);
        auto *serialEdit = child<QLineEdit>(wizard, "serialEdit");
        // Eight key strokes make eight edits of the field. A single recorded request shows that
        // the delay starts again with every key.
        QTest::keyClicks(serialEdit, deviceSerial);
        QTRY_COMPARE_WITH_TIMEOUT(requests(fx, permissionPath).size(), size_t(1), serviceWait);
        // The answer is held for 2.5 seconds, which must be longer than the delay after typing
        // plus the second check. Otherwise the first answer would arrive before the second one and
        // nothing would be overtaken.
        QVERIFY(panel->isChecking());

        // Another serial, whose device this account may not preview.
        QTest::keyClick(serialEdit, Qt::Key_Backspace);
        // The field goes from ST2A0001 over ST2A000 to ST2A0002. The list of serials at the end
        // proves that the short one in between was never asked.
        QTest::keyClicks(serialEdit, QStringLiteral("2"));
        QTRY_VERIFY_WITH_TIMEOUT(!panel->isChecking(), serviceWait);
        QCOMPARE(panel->notice(), QStringLiteral("此设备暂不可预览，请检查设备状态及设备密钥。"));
        QVERIFY(!panel->previewAllowed());

        // The held answer arrives, and changes nothing.
        QTRY_VERIFY_WITH_TIMEOUT(requests(fx, permissionPath).front().status != 0, serviceWait);
        // A recorded status means the service has answered, not that the client has read it. The
        // pause gives a wrongly accepted answer time to reach the card before the checks below.
        QTest::qWait(500);
        QVERIFY(!panel->previewAllowed());
        QVERIFY(!previewButton(*panel)->isEnabled());
        QStringList asked;
        for (const dev::RecordedRequest &request : requests(fx, permissionPath))
            asked.append(QString::fromStdString(serialSent(request)));
        QCOMPARE(asked, (QStringList{u"ST2A0001"_s, u"ST2A0002"_s}));
    }

    // Through the wizard, whose source fields are locked while the screen is up: plain folders open without the
    // service, encrypted ones with the key the service unwraps; leaving the screen ends the preview.
    void previewOpensTheScreenUntilItLeaves_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain videos") << false;
        QTest::newRow("encrypted videos") << true;
    }
    void previewOpensTheScreenUntilItLeaves()
    {
        QFETCH(bool, encrypted);
        ScreenFixture fx;
        prepare(fx, QStringLiteral("collector"));
        // Both kinds lie in a folder named sessionName, so the title check further down holds for
        // either.
        const QString folder = encrypted ? encryptedSession(fx).folder
                                         : makeFolder(fx, sessionName,
                                                      {{QStringLiteral("ch0_video_part1.mp4"), "a"},
                                                       {QStringLiteral("ch1_video_part1.mp4"), "b"}});
        PreviewServices preview(fx);
        {
            // The inner block destroys the wizard before the navigator and services it uses. Only
            // the screen's deferred deletion is then left to wait for.
            NewJobPanel wizard(preview.services, QString());
            wizard.setTabShown(true);
            wizard.resize(900, 800);
            wizard.show();
            auto *panel = wizard.findChild<ClientDecryptionPanel *>();
            // Connected before the folder is set, so a busy signal sent during the check would
            // show up in the list as well.
            QSignalSpy busy(panel, &ClientDecryptionPanel::busyChanged);
            child<QLineEdit>(wizard, "folderEdit")->setText(folder);
            awaitPreviewOffered(*panel);

            QTest::mouseClick(previewButton(*panel), Qt::LeftButton);
            // The click runs the handler synchronously. The card has to be busy and the source
            // fields locked before the event loop turns again, or a second click could start
            // another preview.
            QVERIFY(panel->isBusy());
            QCOMPARE(previewButton(*panel)->text().trimmed(), QStringLiteral("正在预览…"));
            QVERIFY(!previewButton(*panel)->isEnabled());
            QVERIFY(child<QLabel>(*panel, "decryptionPreviewStep")->isVisible());
            QVERIFY(!child<QLineEdit>(wizard, "folderEdit")->isEnabled());
            QVERIFY(!child<QLineEdit>(wizard, "serialEdit")->isEnabled());

            QTRY_COMPARE_WITH_TIMEOUT(preview.navigator.pushes, 1, serviceWait);
            auto *page = qobject_cast<EncryptedPreviewPage *>(preview.navigator.top());
            QVERIFY(page);
            QCOMPARE(child<QLabel>(*page, "PreviewTitle")->toolTip(), sessionName);
            QVERIFY(panel->hasOpenSession());
            QVERIFY(panel->isBusy());
            // Leaving the screen may destroy the session, so it is watched through a QPointer; the
            // later check accepts a session that is gone or one that is closed.
            const QPointer<const VideoPreviewSession> session(&page->playback().session());
            QCOMPARE(page->playback().session().segments().size(), 1);
            QCOMPARE(requests(fx, previewKeyPath).size(), size_t(encrypted ? 1 : 0));
            // Still the one request from the check before: opening the preview fetches a key but
            // does not ask for permission again. Plain videos cause neither request.
            QCOMPARE(requests(fx, permissionPath).size(), size_t(encrypted ? 1 : 0));
            if (encrypted) QCOMPARE(serialSent(requests(fx, previewKeyPath).front()), deviceSerial.toStdString());

            // Only the screen's own leaving is finished when this returns. The card notices the
            // end on its own, so its state is polled on the next line.
            await(page->_leave());
            QTRY_VERIFY_WITH_TIMEOUT(!panel->isBusy(), serviceWait);
            QVERIFY(!session || session->isClosed());
            QVERIFY(!panel->hasOpenSession());
            QCOMPARE(preview.navigator.removals, 1);
            QCOMPARE(busyReports(busy), (QList<bool>{true, false}));
            QVERIFY(panel->errorText().isEmpty());
            QVERIFY(previewButton(*panel)->isEnabled());
            QCOMPARE(previewButton(*panel)->text().trimmed(), QStringLiteral("预览播放"));
            QVERIFY(child<QLineEdit>(wizard, "folderEdit")->isEnabled());
        }
        QTRY_VERIFY(preview.navigator.allGone());
    }

    // The wizard shows the card on its first two steps only, and lets it act only while no lookup runs.
    void theWizardPlacesTheCardOnItsFirstTwoSteps()
    {
        ScreenFixture fx;
        prepare(fx, QStringLiteral("collector"));
        const dev::MadeCapture made = fx.capture("stereo");
        // A lookup slow enough to be seen.
        fx.service().faults().apply(Json{
            {"delay", Json::array({Json{
                          {"method", "GET"}, {"path", "/api/collect/devices/lookup"}, {"ms", 1500}, {"count", 1}}})}});
        PreviewServices preview(fx);
        // The folder is handed to the constructor, so the wizard starts the lookup without any
        // typing.
        NewJobPanel wizard(preview.services, made.folder);
        wizard.setTabShown(true);
        wizard.resize(900, 800);
        wizard.show();
        auto *panel = wizard.findChild<ClientDecryptionPanel *>();
        QVERIFY(panel);
        QTRY_VERIFY_WITH_TIMEOUT(wizard.isLookingUp(), serviceWait);
        // Plain mode is known from the folder alone, before the lookup has an answer; just the
        // button has to wait for it.
        QVERIFY(panel->plainMode());
        QVERIFY(panel->isVisible());
        QVERIFY(!previewButton(*panel)->isEnabled());

        // preview() may be null until the lookup is done, so it is tested before ready is read.
        QTRY_VERIFY_WITH_TIMEOUT(wizard.preview() && wizard.preview()->ready && !wizard.isLookingUp(), serviceWait);
        QCOMPARE(wizard.step(), 1);
        QVERIFY(panel->isVisible());
        QVERIFY(previewButton(*panel)->isEnabled());
        // In a low window the list of files scrolls; the card stays in sight whole.
        wizard.resize(900, 420);
        // The visible region equals the whole rectangle only if no edge of the card is cut off. It
        // is polled because the new layout takes effect through events.
        QTRY_COMPARE(panel->visibleRegion().boundingRect(), panel->rect());
        wizard.resize(900, 800);

        QTest::mouseClick(child<QPushButton>(wizard, "primaryButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(wizard.step() == 2 && !wizard.isLoadingLabels(), serviceWait);
        QVERIFY(!panel->isVisible());
        // Going back needs no service, so the step is compared right away without waiting.
        QTest::mouseClick(child<QPushButton>(wizard, "backButton"), Qt::LeftButton);
        QCOMPARE(wizard.step(), 1);
        QVERIFY(panel->isVisible());
        QVERIFY(previewButton(*panel)->isEnabled());
        QCOMPARE(requests(fx, permissionPath).size(), size_t(0));
    }

    // The card going away while the screen is up closes the session it opened; the screen can still leave.
    void disposingThePanelClosesItsSession()
    {
        ScreenFixture fx;
        prepare(fx, QStringLiteral("collector"));
        const QString folder = makeFolder(fx, sessionName, {{QStringLiteral("ch0_video_part1.mp4"), "a"}});
        auto screen = std::make_unique<PanelScreen>(fx);
        screen->open(folder);
        awaitPreviewOffered(*screen->panel);
        QTest::mouseClick(previewButton(*screen->panel), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(screen->preview.navigator.pushes, 1, serviceWait);
        auto *page = qobject_cast<EncryptedPreviewPage *>(screen->preview.navigator.top());
        QVERIFY(page);
        const QPointer<const VideoPreviewSession> session(&page->playback().session());

        // Deleting the card also takes it out of host, so it is not deleted twice. The screen
        // belongs to the navigator and not to the card, which is why page stays valid and can
        // still be told to leave.
        delete screen->panel;
        QVERIFY(!session || session->isClosed());
        await(page->_leave());
        QTRY_VERIFY(screen->preview.navigator.allGone());
    }

    // Failures on the way to the screen end the preview with their own text; none opens the screen.
    void previewFailures_data()
    {
        QTest::addColumn<int>("status"); // of the preview key request; 0: the folder breaks instead
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("previewStays");

        // A 403 withdraws the offer, as the service has said no. The other two failures keep it,
        // so the user can try again without a new check.
        QTest::newRow("refused") << 403 << QStringLiteral("此设备暂不可预览，请检查设备状态") << false;
        QTest::newRow("service failure") << 500 << QStringLiteral("服务暂时不可用（模拟故障 500）") << true;
        QTest::newRow("batch.key gone") << 0 << QStringLiteral("无法打开预览，请检查视频文件、密钥和目录权限") << true;
    }
    void previewFailures()
    {
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(bool, previewStays);

        ScreenFixture fx;
        prepare(fx, QStringLiteral("collector"));
        const EncryptedCapture capture = encryptedSession(fx);
        PanelScreen screen(fx);
        ClientDecryptionPanel &panel = *screen.panel;
        QSignalSpy busy(&panel, &ClientDecryptionPanel::busyChanged);
        screen.open(capture.folder);
        // The failure is prepared only after the offer stands. The permission check must succeed
        // first, and batch.key has to be there while the card evaluates the folder.
        awaitPreviewOffered(panel);
        if (status != 0)
            failNext(fx, previewKeyPath, status);
        else
            QVERIFY(QFile::remove(capture.folder + QStringLiteral("/batch.key")));

        QTest::mouseClick(previewButton(panel), Qt::LeftButton);
        // Cannot pass too early, since the click has already made the card busy. The list of busy
        // reports below confirms that it really was.
        QTRY_VERIFY_WITH_TIMEOUT(!panel.isBusy(), serviceWait);
        QCOMPARE(panel.errorText(), error);
        QVERIFY(child<QLabel>(panel, "decryptionError")->isVisible());
        QCOMPARE(panel.previewAllowed(), previewStays);
        QCOMPARE(previewButton(panel)->isEnabled(), previewStays);
        QCOMPARE(screen.preview.navigator.pushes, 0);
        QVERIFY(!panel.hasOpenSession());
        QCOMPARE(busyReports(busy), (QList<bool>{true, false}));

        // Until the next evaluation, which starts over.
        QTest::mouseClick(child<QPushButton>(panel, "decryptionRefreshButton"), Qt::LeftButton);
        // Compared without waiting: the old error goes at the moment of the click, before any new
        // answer.
        QVERIFY(panel.errorText().isEmpty());
    }

    // The account changes while the preview key is on its way: the preview ends without a screen or an error.
    void signingOutWhileTheKeyIsFetchedEndsQuietly()
    {
        ScreenFixture fx;
        prepare(fx, QStringLiteral("collector"));
        const EncryptedCapture capture = encryptedSession(fx);
        PanelScreen screen(fx);
        ClientDecryptionPanel &panel = *screen.panel;
        QSignalSpy busy(&panel, &ClientDecryptionPanel::busyChanged);
        screen.open(capture.folder);
        awaitPreviewOffered(panel);

        holdNext(fx, previewKeyPath, 2000);
        QTest::mouseClick(previewButton(panel), Qt::LeftButton);
        QCOMPARE(panel.progressText(), QStringLiteral("正在获取预览授权…"));
        // Signing out must fall between the request's arrival and its answer. Without this wait
        // the logout could come before the request, and the test would take another path.
        QTRY_COMPARE_WITH_TIMEOUT(requests(fx, previewKeyPath).size(), size_t(1), serviceWait);
        await(fx.appState().logout());

        QTRY_VERIFY_WITH_TIMEOUT(!panel.isBusy(), serviceWait);
        QCOMPARE(screen.preview.navigator.pushes, 0);
        // A change of account is not a failure of the preview, so unlike in previewFailures() no
        // error text may remain.
        QVERIFY(panel.errorText().isEmpty());
        QVERIFY(!panel.hasOpenSession());
        QCOMPARE(busyReports(busy), (QList<bool>{true, false}));
        // Signed out, the card asks for a sign-in instead.
        QTRY_COMPARE_WITH_TIMEOUT(panel.notice(), QStringLiteral("请先登录后检查预览权限。"), serviceWait);
    }

    // An export through the card: the folder chosen, the device key fetched, the decrypted copy written.
    void exportWritesTheDecryptedCopy()
    {
        ScreenFixture fx;
        // This account may export without a grant, as the permission table above shows.
        prepare(fx, QStringLiteral("admin"));
        const EncryptedCapture capture = encryptedSession(fx);
        QTemporaryDir out;
        // Set before the click because the chooser answers at once inside the click handler; this
        // is also why the count of 1 can be checked directly afterwards.
        fx.folders.answer = out.path();
        PanelScreen screen(fx);
        ClientDecryptionPanel &panel = *screen.panel;
        QSignalSpy busy(&panel, &ClientDecryptionPanel::busyChanged);
        screen.open(capture.folder);
        awaitPreviewOffered(panel);
        QVERIFY(!exportButton(panel)->isHidden());

        QTest::mouseClick(exportButton(panel), Qt::LeftButton);
        QCOMPARE(fx.folders.asked, 1);
        QVERIFY(panel.isExporting());
        QCOMPARE(previewButton(panel)->text().trimmed(), QStringLiteral("正在导出…"));
        QVERIFY(!exportButton(panel)->isEnabled());
        auto *status = child<QLabel>(panel, "decryptionExportStatus");
        QVERIFY(status->isVisible());
        QCOMPARE(status->text(), QStringLiteral("正在准备导出、获取授权…"));

        QTRY_VERIFY_WITH_TIMEOUT(!panel.isBusy(), serviceWait);
        QVERIFY2(panel.errorText().isEmpty(), qPrintable(panel.errorText()));
        // The result is optional and stays empty after a failed export. This check leaves the test
        // before the value is read on the next line.
        QVERIFY(panel.exportedTo());
        const QString written = *panel.exportedTo();
        // The export makes a new folder directly inside the chosen one. Both sides are made
        // canonical because a temporary path may itself run through a symbolic link.
        QCOMPARE(QFileInfo(written).dir().canonicalPath(), QDir(out.path()).canonicalPath());
        // Encrypted names change from .enc to .mp4 and the bytes must equal the originals written
        // by encryptedSession(). The larger file, 1,200,000 bytes, and the small one are both
        // compared in full.
        QCOMPARE(readAll(written + QStringLiteral("/ch0_video_part1.mp4")), fillerBytes(1'200'000, 1));
        QCOMPARE(readAll(written + QStringLiteral("/ch1_video_part1.mp4")), fillerBytes(5000, 2));
        QCOMPARE(readAll(written + QStringLiteral("/meta.json")), QByteArrayLiteral("{}"));
        // The other plain file is copied along, but the key file has no use beside decrypted
        // videos and must be left out.
        QVERIFY(!QFileInfo::exists(written + QStringLiteral("/batch.key")));

        auto *exported = child<QLabel>(panel, "decryptionExportedTo");
        QVERIFY(exported->isVisible());
        QCOMPARE(exported->text(), QStringLiteral("已导出至: ") + QDir::toNativeSeparators(written));
        QVERIFY(exported->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        QVERIFY(!status->isVisible());
        QCOMPARE(busyReports(busy), (QList<bool>{true, false}));
        QCOMPARE(requests(fx, privateKeyPath).size(), size_t(1));
        QCOMPARE(serialSent(requests(fx, privateKeyPath).front()), deviceSerial.toStdString());
        // The sentence changes with the language while the path stays, so the card has to keep the
        // path rather than the finished text.
        fx.appState().setZh(false);
        QCOMPARE(exported->text(), QStringLiteral("Exported to: ") + QDir::toNativeSeparators(written));
    }

    void exportFailures_data()
    {
        QTest::addColumn<QString>("failure"); // "cancel", "refused", "service", "output"
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("exportStays");
        QTest::addColumn<int>("keyRequests");

        // No key request at all: the folder is chosen before the device key is fetched, so a
        // cancelled dialog never touches the key.
        QTest::newRow("chooser cancelled") << u"cancel"_s << u""_s << true << 0;
        // As with the preview, a 403 takes the offer away and a service failure leaves it in
        // place. The last row still counts one request, because an unusable output path is noticed
        // only after the key was asked for.
        QTest::newRow("key refused") << u"refused"_s << QStringLiteral("当前账号无此设备的解密导出权限") << false << 1;
        QTest::newRow("service failure") << u"service"_s << QStringLiteral("服务暂时不可用（模拟故障 502）") << true
                                         << 1;
        QTest::newRow("output not a folder")
            << u"output"_s << QStringLiteral("解密导出失败，请检查数据、密钥和输出目录权限") << true << 1;
    }
    void exportFailures()
    {
        QFETCH(QString, failure);
        QFETCH(QString, error);
        QFETCH(bool, exportStays);
        QFETCH(int, keyRequests);

        ScreenFixture fx;
        prepare(fx, QStringLiteral("admin"));
        const EncryptedCapture capture = encryptedSession(fx);
        QTemporaryDir out;
        // A usable folder is the default, and the cases below change either the answer or the
        // service, one at a time.
        fx.folders.answer = out.path();
        if (failure == QLatin1String("cancel")) fx.folders.answer.reset();
        if (failure == QLatin1String("refused")) failNext(fx, privateKeyPath, 403);
        if (failure == QLatin1String("service")) failNext(fx, privateKeyPath, 502);
        if (failure == QLatin1String("output"))
            fx.folders.answer = makeFolder(fx, u"plain"_s, {{u"file"_s, "x"}}) + u"/file"_s;
        PanelScreen screen(fx);
        ClientDecryptionPanel &panel = *screen.panel;
        QSignalSpy busy(&panel, &ClientDecryptionPanel::busyChanged);
        screen.open(capture.folder);
        awaitPreviewOffered(panel);

        QTest::mouseClick(exportButton(panel), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!panel.isBusy(), serviceWait);
        QCOMPARE(panel.errorText(), error);
        QVERIFY(!panel.exportedTo());
        QCOMPARE(!exportButton(panel)->isHidden(), exportStays);
        QCOMPARE(panel.exportAllowed(), exportStays);
        QCOMPARE(requests(fx, privateKeyPath).size(), size_t(keyRequests));
        // Holds for the cancelled chooser too: the card is already busy while the folder is being
        // chosen and has to become free again.
        QCOMPARE(busyReports(busy), (QList<bool>{true, false}));
        // Hidden entries are included so that a partial export left under a dot name would be
        // found as well.
        QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
    }

    // Notices and errors are kept in both languages and follow a switch.
    void textsFollowTheLanguage()
    {
        ScreenFixture fx;
        prepare(fx, QStringLiteral("collector"));
        // An encrypted file without batch.key gives a notice without asking the service, so the
        // text can be compared at once.
        const QString folder = makeFolder(fx, sessionName, {{QStringLiteral("ch0_video_part1.enc"), "x"}});
        PanelScreen screen(fx);
        screen.open(folder);
        // The same label is read before and after the switch: its text must change in place,
        // without the folder being set again.
        auto *notice = child<QLabel>(*screen.panel, "decryptionNotice");
        QCOMPARE(notice->text(), QStringLiteral("缺少 batch.key，请选择完整的原始任务目录。"));
        fx.appState().setZh(false);
        QCOMPARE(notice->text(), QStringLiteral("batch.key is missing. Select the complete original task folder."));
        QCOMPARE(child<QLabel>(*screen.panel, "decryptionTitle")->text(), QStringLiteral("Data preview"));
        QCOMPARE(previewButton(*screen.panel)->text().trimmed(), QStringLiteral("Preview videos"));
    }
};

// Written out instead of using a QTEST macro so that style and theme are in place before the first
// widget is made. The application object must exist before both and outlive the test. qExec
// returns the number of failures, which becomes the exit code, so zero means success.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(ondrel::ondrelStyle());
    ondrel::applyTheme(app, ondrel::ondrelTheme(false));
    DecryptionPanelTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_decryption_panel.moc"
