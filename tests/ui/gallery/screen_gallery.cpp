// Renders every main screen, in both themes and both languages, against the development service started in this
// process, and writes one PNG per screen into the folder given. Run under a virtual X server (host/screenshot.sh
// does); the whole screen is grabbed, so sheets and dialogs in their own windows are in the pictures too.
#include "../screens/screen_fixture.h"
#include "core/detached_task.h"
#include "core/state.h"
#include "gallery.h"
#include "support/capture_job.h"
#include "support/encrypted_capture.h"
#include "support/screen_services.h"
#include "ui/pages/client_decryption_panel.h"
#include "ui/pages/home_shell.h"
#include "ui/pages/job_detail_page.h"
#include "ui/pages/login_page.h"
#include "ui/pages/new_job_panel.h"
#include "ui/pages/queue_page.h"
#include "ui/pages/register_device_sheet.h"
#include "ui/theme.h"
#include "ui/uploader_app.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <stdexcept>

using namespace ondrel;
using namespace ondrel::testing;
using namespace ondrel::gallery;
using Json = nlohmann::ordered_json;

namespace {

// Drives the real application frame through its screens and grabs each state from the virtual
// screen. Each scenario builds a ScreenFixture, opens a frame on its state, brings the page to the
// wanted state by clicks, typed keys or faults set on the service, and then goes through the four
// looks with apply() and Gallery::shoot(). Faults are set before the action that sends the
// request, and waitFor() confirms a state before it is pictured. The decryption, login and version
// scenarios have fixtures of their own; the later pages share one signed-in fixture, so their
// order matters.
constexpr int windowWidth = 1100;
constexpr int windowHeight = 720;

// One combination of theme and language. The initialisers are positional, dark first: {false,
// true} is the light theme in Chinese.
struct Look
{
    bool dark;
    bool zh;
    QString suffix() const { return lookSuffix(dark, zh); }
};

// Keeps the event loop running while it polls, so uploads and answers go on during the wait. The
// condition is called many times and should only read state. After 30 seconds the run ends with an
// exception that names what was missing.
void waitFor(const std::function<bool()> &ready, const char *what)
{
    if (!QTest::qWaitFor(ready, 30000)) throw std::runtime_error(std::string("timed out waiting for ") + what);
}

class Gallery
{
public:
    explicit Gallery(QString folder) : out(std::move(folder)) {}

    void shoot(const QString &name)
    {
        QTest::qWait(400); // animations settle, late answers land
        // Window 0 stands for the whole screen, cropped to the rectangle at the origin that
        // openFrame() gives the frame. Moving or resizing the frame there without changing this
        // would cut the picture.
        savePicture(QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, windowWidth, windowHeight), out, name);
    }

private:
    QString out;
};

// The application's own frame on the fixture's state, at a fixed place on the virtual screen.
std::unique_ptr<OndrelUploaderApp>
openFrame(ScreenFixture &fx, LightDesktop &scheme,
          std::unique_ptr<ScriptedFolderChooser> chooser = std::make_unique<ScriptedFolderChooser>())
{
    // The frame works on the fixture's state and the caller's scheme. Callers declare the frame
    // after both, so it is destroyed before them.
    auto frame = std::make_unique<OndrelUploaderApp>(fx.appState(), scheme, nullptr,
                                                     std::make_unique<ScriptedUrlOpener>(), std::move(chooser));
    frame->setGeometry(0, 0, windowWidth, windowHeight);
    frame->show();
    (void)QTest::qWaitForWindowExposed(frame.get());
    return frame;
}

// Sets both values every time, because the state keeps the look of the previous picture. The
// repaint is left to the wait in shoot().
void apply(ScreenFixture &fx, const Look &look)
{
    fx.appState().setZh(look.zh);
    fx.appState().setTheme(look.dark ? ThemeMode::dark : ThemeMode::light);
}

QString queueJob(ScreenFixture &fx, const dev::MadeCapture &made)
{
    return queueCapture(fx.appState(), made);
}

JobStatusUi statusOf(ScreenFixture &fx, const QString &id)
{
    const UploadJob *job = fx.appState().jobs().find(id);
    // Thrown from inside a waitFor() condition, this ends the wait at once instead of letting it
    // run into the timeout.
    if (!job) throw std::runtime_error("a job went missing");
    return job->status;
}

// One job in every status: submitted, failed, paused, two uploading (slowly) and one waiting its turn.
QString fillQueue(ScreenFixture &fx)
{
    AppState &state = fx.appState();
    const QString done = queueJob(fx, fx.capture("stereo", 300'000));
    // The first job has to be through before the 409 below is set, or it could take the refusal
    // meant for the second.
    waitFor([&] { return statusOf(fx, done) == JobStatusUi::submitted; }, "the first upload");

    // The count of 1 uses the refusal up on the next upload request, so the jobs queued after the
    // failed one are accepted.
    fx.service().faults().apply(Json{
        {"status",
         Json::array({Json{{"method", "POST"}, {"path", "/api/collect/uploads"}, {"status", 409}, {"count", 1}}})}});
    const QString failed = queueJob(fx, fx.capture("quad", 400'000));
    waitFor([&] { return statusOf(fx, failed) == JobStatusUi::failed; }, "the refused upload");

    // Slows uploads to 49,152 bytes a second, so they are still moving while the pictures are
    // taken. It is set after the first two jobs, which need no slowing, and stays on for the rest
    // of this fixture.
    fx.service().faults().apply(Json{{"throughput_bytes_per_sec", 48 * 1024}});
    const QString paused = queueJob(fx, fx.capture("stereo", 2'000'000));
    // Pausing only after some bytes have gone gives the paused job partial progress to show.
    waitFor([&] { return fx.appState().jobs().find(paused)->bytesDone > 0; }, "the paused upload to start");
    state.pauseJob(paused);
    // The pause takes effect later than the call. Waiting until the job has left the running set
    // keeps it from taking a turn from the uploads queued next.
    waitFor([&] { return !state.running().contains(paused); }, "the pause");

    queueJob(fx, fx.capture("quad", 6'000'000));
    const QString uploading = queueJob(fx, fx.capture("stereo", 6'000'000));
    queueJob(fx, fx.capture("quad", 6'000'000));
    waitFor([&] { return fx.appState().jobs().find(uploading)->bytesDone > 0; }, "two uploads to move");
    // The middle one of the last three jobs, known to have sent bytes, so the detail page opened
    // on it shows an upload in progress.
    return uploading;
}

void clickNav(QWidget &root, const char *name)
{
    auto *button = root.findChild<QToolButton *>(QString::fromLatin1(name));
    if (!button) throw std::runtime_error(std::string("no navigation button ") + name);
    button->click();
}

// Holds the next request to a decryption route for a while, and then, when given, answers it with that status.
void holdDecryption(ScreenFixture &fx, const char *route, int milliseconds, int status = 0)
{
    const std::string path = std::string("/api/customer-decryption/") + route;
    // Delay and status are separate faults on the same path, each for one request. The second
    // apply() adds to the first, so one request meets both.
    fx.service().faults().apply(
        Json{{"delay", Json::array({Json{{"method", "POST"}, {"path", path}, {"ms", milliseconds}, {"count", 1}}})}});
    // Zero sets no status fault: the request is only late and then gets the service's normal
    // answer.
    if (status != 0)
        fx.service().faults().apply(Json{
            {"status", Json::array({Json{{"method", "POST"}, {"path", path}, {"status", status}, {"count", 1}}})}});
}

// The wizard's decryption card for an administrator, who may preview and export: a folder without batch.key, the
// permission check, the offered actions, an export preparing and finished, a preview authorizing and refused.
void shootDecryptionPanel(Gallery &gallery, LightDesktop &scheme, const Look (&looks)[4])
{
    ScreenFixture fx;
    fx.signIn(QStringLiteral("admin"));
    const QString serial = QStringLiteral("ST2A0001");
    // The serial is the one inside both session folder names below; the key has to be in the
    // service before a folder is entered.
    fx.service().decryption().setDeviceKey(serial.toStdString(), testDeviceKey().privateKeyPem.toStdString());
    QTemporaryDir exports;
    auto chooser = std::make_unique<ScriptedFolderChooser>();
    // The answer is set before the chooser is moved into the frame. The export then gets its
    // folder without a dialog that someone would have to operate.
    chooser->answer = exports.path();
    const auto frame = openFrame(fx, scheme, std::move(chooser));
    clickNav(*frame, "nav-new-job");
    auto *shell = qobject_cast<HomeShell *>(frame->screenWidget());
    if (!shell) throw std::runtime_error("the home screen is not shown");
    NewJobPanel *wizard = shell->newJobPanel();
    auto *card = wizard->findChild<ClientDecryptionPanel *>();
    auto *folderField = wizard->findChild<QLineEdit *>(QStringLiteral("folderEdit"));
    auto *scroll = wizard->findChild<QScrollArea *>(QStringLiteral("stepScroll"));
    // setText() alone does not count as a user's edit, so the last character is sent as a key
    // press. For a folder ending in 080000, the field is set up to 08000 and the final 0 is typed.
    // The last character must be Latin-1.
    const auto typeFolder = [&](const QString &folder) {
        folderField->clear();
        folderField->setText(folder.chopped(1));
        QTest::keyClick(folderField, folder.back().toLatin1());
    };
    // Four looks at 400 ms or more each take at least 1.6 seconds. A state held by the service has
    // to last longer than that, hence the 6000 ms holds below.
    const auto shootAll = [&](const QString &name) {
        for (const Look &look : looks) {
            apply(fx, look);
            // Repeated for each look, since a change of language can change the height of the
            // content above the card.
            scroll->ensureWidgetVisible(card);
            gallery.shoot(name + QLatin1Char('-') + look.suffix());
        }
    };
    const QMap<QString, QByteArray> videos{{QStringLiteral("ch0_video_part1.enc"), fillerBytes(600'000, 1)},
                                           {QStringLiteral("ch1_video_part1.enc"), fillerBytes(600'000, 2)}};
    const QMap<QString, QByteArray> plainFiles{{QStringLiteral("meta.json"), QByteArrayLiteral("{}")}};

    const QString incomplete = fx.scratch.filePath(QStringLiteral("ego_ST2A0001_20240101_080000"));
    writeEncryptedCapture(incomplete, videos, plainFiles);
    // The capture is written whole and then loses only its key file, before the folder is typed,
    // so the missing key is the one thing the card can object to.
    QFile::remove(incomplete + QStringLiteral("/batch.key"));
    typeFolder(incomplete);
    shootAll(QStringLiteral("decryption-missing-key"));

    const QString session = fx.scratch.filePath(QStringLiteral("ego_ST2A0001_20240102_030405"));
    writeEncryptedCapture(session, videos, plainFiles);
    // Set before typing, because entering the folder is what sends the permission request.
    holdDecryption(fx, "app-permission", 6000);
    typeFolder(session);
    // Waits until the service has recorded the request, so the pictures show a check that is
    // really under way.
    waitFor([&] { return !fx.service().recorder().matching("POST", "/app-permission").empty(); }, "the check");
    shootAll(QStringLiteral("decryption-checking"));
    waitFor([&] { return !card->isChecking(); }, "the permission");
    shootAll(QStringLiteral("decryption-ready"));

    holdDecryption(fx, "app-private-key", 6000);
    card->findChild<QPushButton *>(QStringLiteral("decryptionExportButton"))->click();
    shootAll(QStringLiteral("decryption-exporting"));
    waitFor([&] { return !card->isBusy(); }, "the export");
    shootAll(QStringLiteral("decryption-exported"));

    // The preview request is held for six seconds and then answered with 403, which gives both the
    // authorizing and the refused pictures from one click.
    holdDecryption(fx, "app-preview-key", 6000, 403);
    card->findChild<QPushButton *>(QStringLiteral("decryptionPreviewButton"))->click();
    shootAll(QStringLiteral("decryption-authorizing"));
    waitFor([&] { return !card->isBusy(); }, "the refused preview");
    shootAll(QStringLiteral("decryption-refused"));
}

void run(const QString &out)
{
    Gallery gallery(out);
    LightDesktop scheme;
    // Light and dark in Chinese, then light and dark in English. shootDecryptionPanel() takes an
    // array of exactly four, so adding a look means changing its parameter too.
    const Look looks[] = {{false, true}, {true, true}, {false, false}, {true, false}};

    shootDecryptionPanel(gallery, scheme, looks);

    {
        // Nobody signs in on this fixture, so the frame opens on the login page.
        ScreenFixture fx;
        const auto frame = openFrame(fx, scheme);
        auto *login = qobject_cast<LoginPage *>(frame->screenWidget());
        if (!login) throw std::runtime_error("the login screen is not shown");
        const std::pair<LoginMode, const char *> modes[] = {{LoginMode::password, "login-password"},
                                                            {LoginMode::phone, "login-phone"},
                                                            {LoginMode::registration, "login-register"},
                                                            {LoginMode::reset, "login-reset"}};
        for (const Look &look : looks) {
            apply(fx, look);
            for (const auto &[mode, name] : modes) {
                login->setMode(mode);
                gallery.shoot(QString::fromLatin1(name) + QLatin1Char('-') + look.suffix());
            }
        }
    }

    {
        dev::ServiceOptions options;
        // A minimum above the running version makes the check below end in the upgrade screen.
        options.minimumVersion = "9.0.0";
        ScreenFixture fx(options);
        const auto frame = openFrame(fx, scheme);
        await(fx.appState().checkVersion(true));
        for (const Look &look : looks) {
            apply(fx, look);
            gallery.shoot(QStringLiteral("version-upgrade-") + look.suffix());
        }
        // The large count makes repeated checks fail as well, so the screen cannot recover between
        // two pictures.
        fx.service().faults().apply(
            Json{{"status",
                  Json::array({Json{
                      {"method", "GET"}, {"path", "/api/auth/uploader-version"}, {"status", 503}, {"count", 1000}}})}});
        await(fx.appState().checkVersion(true));
        for (const Look &look : looks) {
            apply(fx, look);
            gallery.shoot(QStringLiteral("version-unavailable-") + look.suffix());
        }
        // Drops what is left of the 1000 refusals; otherwise the next check would be answered with
        // 503 instead of being held.
        fx.service().faults().apply(Json{{"clear", true}});
        fx.service().faults().apply(Json{
            {"delay", Json::array({Json{
                          {"method", "GET"}, {"path", "/api/auth/uploader-version"}, {"ms", 60000}, {"count", 1}}})}});
        // Started without waiting for it: awaiting a check held for 60 seconds would return only
        // after the state to be pictured had passed.
        startDetached(fx.appState().retryVersion(), QStringLiteral("the held version check"));
        waitFor([&] { return fx.appState().versionStatus() == VersionStatus::checking; }, "the check");
        for (const Look &look : looks) {
            apply(fx, look);
            gallery.shoot(QStringLiteral("version-checking-") + look.suffix());
        }
        fx.service().faults().apply(Json{{"clear", true}});
    }

    ScreenFixture fx;
    fx.signIn();
    const auto frame = openFrame(fx, scheme);
    const QString uploading = fillQueue(fx);
    auto *shell = qobject_cast<HomeShell *>(frame->screenWidget());
    if (!shell) throw std::runtime_error("the home screen is not shown");
    auto *queue = qobject_cast<QueuePage *>(shell->tabWidget(HomeShell::jobsTab));
    for (const Look &look : looks) {
        apply(fx, look);
        gallery.shoot(QStringLiteral("home-jobs-") + look.suffix());
        queue->openJob(uploading);
        gallery.shoot(QStringLiteral("job-detail-") + look.suffix());
        // Back to the list, so that the next look's jobs picture does not show the detail page.
        queue->closeDetail();
    }

    clickNav(*frame, "nav-new-job");
    const dev::MadeCapture sample = fx.capture("quad", 300'000);
    NewJobPanel *panel = shell->newJobPanel();
    for (const Look &look : looks) {
        apply(fx, look);
        gallery.shoot(QStringLiteral("wizard-source-empty-") + look.suffix());
    }
    // Typed, as a user does: the last key makes the edit the panel reacts to.
    auto *folderField = panel->findChild<QLineEdit *>(QStringLiteral("folderEdit"));
    folderField->setText(sample.folder.chopped(1));
    QTest::keyClick(folderField, sample.folder.back().toLatin1());
    // The serial is filled in from the folder some time after the key press; the pictures and the
    // next step need it there.
    waitFor([&] { return !panel->findChild<QLineEdit *>(QStringLiteral("serialEdit"))->text().isEmpty(); },
            "the serial");
    for (const Look &look : looks) {
        apply(fx, look);
        gallery.shoot(QStringLiteral("wizard-source-") + look.suffix());
    }
    auto *primary = panel->findChild<QPushButton *>(QStringLiteral("primaryButton"));
    primary->click();
    // The step changes before the lookup has finished, so both are checked. Steps count from 0: 1
    // is the device, 2 the label.
    waitFor([&] { return panel->step() == 1 && !panel->isLookingUp(); }, "the device lookup");
    for (const Look &look : looks) {
        apply(fx, look);
        gallery.shoot(QStringLiteral("wizard-device-") + look.suffix());
    }
    primary->click();
    waitFor([&] { return panel->step() == 2 && !panel->isLoadingLabels(); }, "the labels");
    auto *level1 = panel->findChild<QComboBox *>(QStringLiteral("level1Menu"));
    if (level1->count() > 1) level1->setCurrentIndex(1);
    auto *level2 = panel->findChild<QComboBox *>(QStringLiteral("level2Menu"));
    // Gives the second menu time to follow the choice in the first before its entries are counted.
    QTest::qWait(100);
    if (level2->count() > 1) level2->setCurrentIndex(1);
    for (const Look &look : looks) {
        apply(fx, look);
        gallery.shoot(QStringLiteral("wizard-label-") + look.suffix());
    }

    clickNav(*frame, "nav-devices");
    QTest::qWait(1500);
    for (const Look &look : looks) {
        apply(fx, look);
        gallery.shoot(QStringLiteral("devices-") + look.suffix());
        RegisterSheetOptions options;
        options.initialSerial = QStringLiteral("VAV4SE40099");
        // The task starts at once and stays pending while the sheet is open, so the sheet can be
        // pictured before the task is awaited.
        QCoro::Task<bool> sheet = showRegisterDeviceSheet(frame.get(), frame->services(), options);
        QTest::qWait(800);
        gallery.shoot(QStringLiteral("devices-register-") + look.suffix());
        QWidget *dialog = QApplication::activeModalWidget();
        // Escape closes the sheet, which lets the await below finish. Each look opens a new sheet,
        // so it is built in the current theme and language.
        if (dialog) QTest::keyClick(dialog, Qt::Key_Escape);
        await(std::move(sheet));
    }

    clickNav(*frame, "nav-settings");
    for (const Look &look : looks) {
        apply(fx, look);
        gallery.shoot(QStringLiteral("settings-") + look.suffix());
    }
}

} // namespace

int main(int argc, char **argv)
{
    return galleryMain(argc, argv, "screen_gallery", run);
}
