/*
 * Drives the new-job panel through its folder, device and label steps as a user would, and checks
 * what it shows and what reaches the job list. Each test signs in on a fresh ScreenFixture, makes
 * a session folder, opens a NewJobPanel on the fixture's services and finds widgets by object
 * name. Results that arrive later are polled for; those compared directly must be there once the
 * click or event returns. The fixture is declared before the panel, so it is destroyed after it.
 * Steps count from 0: the device step is 1, the label step 2.
 */
#include "screen_fixture.h"
#include "seeds.h"
#include "ui/components/drop_zone.h"
#include "ui/pages/new_job_panel.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;

namespace {

// The demo seed with one more account whose role may not register devices.
dev::ServiceOptions withViewerAccount()
{
    // This is a local copy, so the extra account exists only in fixtures built from the returned
    // options.
    dev::Json seed = dev::defaultSeed();
    // registrationOffer() signs in by this username, so the two must stay in step.
    seed["accounts"].push_back({{"id", 9},
                                {"username", "viewer"},
                                {"phone", "13800000009"},
                                {"display_name", "只读用户"},
                                {"role", "viewer"},
                                {"organization_id", 1}});
    dev::ServiceOptions options;
    options.seed = seed;
    return options;
}

// Ends the program with the missing name instead of returning null, so callers can use the result
// without a check. The search goes through the whole widget tree and also matches the type: an
// object with the right name but another class counts as not found.
template <typename T> T *child(const QWidget &parent, const char *name)
{
    auto *found = parent.findChild<T *>(QString::fromLatin1(name));
    if (!found) qFatal("no %s named %s", T::staticMetaObject.className(), name);
    return found;
}

// The same button serves the whole wizard: it moves from folder to device, from device to labels,
// and finally adds the job. What a click does therefore depends on panel.step().
QPushButton *primary(const NewJobPanel &panel)
{
    return child<QPushButton>(panel, "primaryButton");
}

// A drag that enters the panel and is dropped on it, as the window system delivers one.
void dropOn(NewJobPanel &panel, const QStringList &paths)
{
    // sendEvent() delivers each event before it returns, so this stack object outlives its use and
    // callers can check the panel straight away. Both events go to the panel itself, not to
    // whichever child lies under its centre.
    QMimeData data;
    QList<QUrl> urls;
    // An empty path gives an empty URL, which the "nothing that exists" row of drops_data() uses
    // on purpose.
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    data.setUrls(urls);
    const QPoint at = panel.rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&panel, &enter);
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&panel, &dropped);
}

// Types the whole path as one edit: the field's text up to the last character, then the last key.
void typeFolder(NewJobPanel &panel, const QString &path)
{
    // QLineEdit reports textEdited for key presses but not for setText(). Setting "/a/b" and then
    // typing "/" therefore yields a single user edit, which already carries the full "/a/b/". The
    // path must not be empty, and its last character must be Latin-1 because it is sent as a key.
    auto *field = child<QLineEdit>(panel, "folderEdit");
    field->setText(path.chopped(1));
    QTest::keyClick(field, path.back().toLatin1());
}

// Selects by exact, case-sensitive text and stops the program when the entry is absent. Lower
// menus are filled by the choice above them, so calls must go from level 1 downwards. Choosing the
// entry that is already current changes nothing and emits no currentIndexChanged.
void choose(QComboBox *menu, const QString &entry)
{
    const int index = menu->findText(entry);
    if (index < 0) qFatal("no entry %s", qPrintable(entry));
    menu->setCurrentIndex(index);
}

// Keeps the menu's order, so comparisons with the result check the order as well as the entries.
QStringList entriesOf(const QComboBox *menu)
{
    QStringList entries;
    for (int i = 0; i < menu->count(); ++i)
        entries.append(menu->itemText(i));
    return entries;
}

// The registration sheet, when one is open.
QDialog *openSheet()
{
    // A dialog is a window of its own even when it has a parent, so it is looked for among the
    // top-level widgets. The visibility test makes a sheet that was closed but not yet deleted
    // count as gone.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->objectName() == QLatin1String("RegisterDeviceSheet") && window->isVisible())
            return qobject_cast<QDialog *>(window);
    }
    return nullptr;
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". The class has no fields, so tests share nothing through it and can run singly or
// in any order.
class WizardTest final : public QObject
{
    Q_OBJECT

private:
    // A panel opened on a folder (as after a drop on the home shell), through the device step to loaded labels.
    static std::unique_ptr<NewJobPanel> atLabelStep(ScreenFixture &fx, const QString &folder)
    {
        // Given a folder, the panel starts at the device step rather than at the folder step. The
        // caller must have signed in already and must keep the fixture alive as long as the
        // returned panel.
        auto panel = std::make_unique<NewJobPanel>(fx.services, folder);
        panel->setTabShown(true);
        panel->show();
        // On failure the QTest macros leave the enclosing function with a plain return, which does
        // not compile in a function that returns a value. The void lambda gives them something to
        // leave; currentTestFailed() then tells whether it ended early.
        [&] {
            // preview() is empty until the lookup has answered, so it is tested before ready is
            // read on every poll.
            QTRY_VERIFY_WITH_TIMEOUT(panel->preview() && panel->preview()->ready, 20000);
            QCOMPARE(panel->step(), 1);
            QTRY_VERIFY(primary(*panel)->isEnabled());
        }();
        // The panel comes back even after a failure, so callers have to ask currentTestFailed()
        // themselves before they go on.
        if (QTest::currentTestFailed()) return panel;
        QTest::mouseClick(primary(*panel), Qt::LeftButton);
        // Labels load after the click, so they are awaited before the step is compared. A failure
        // here also only leaves the lambda, and the caller's check picks it up.
        [&] {
            QTRY_VERIFY_WITH_TIMEOUT(!panel->labels().empty(), 20000);
            QCOMPARE(panel->step(), 2);
        }();
        return panel;
    }

private Q_SLOTS:
    // Chooser → serial and session id from the folder → lookup → labels → Add to queue: the job is queued with what
    // the wizard showed and then uploads to the end.
    void fullRunQueuesAJobThatUploads()
    {
        ScreenFixture fx;
        fx.signIn();
        const dev::MadeCapture made = fx.capture("stereo");
        NewJobPanel panel(fx.services, QString());
        panel.setTabShown(true);
        panel.resize(1000, 700);
        panel.show();
        // A spy records only what is emitted after its construction, so it is set up before the
        // first click.
        QSignalSpy created(&panel, &NewJobPanel::jobCreated);

        // With no folder chosen there is nothing to continue with, so the button starts disabled.
        QVERIFY(!primary(panel)->isEnabled());
        // The answer must be set before the click: the chooser is asked while the click is being
        // handled, as the direct comparison of asked with 1 shows.
        fx.folders.answer = made.folder;
        QTest::mouseClick(child<QPushButton>(panel, "chooseFolderButton"), Qt::LeftButton);
        QCOMPARE(fx.folders.asked, 1);
        QCOMPARE(child<QLineEdit>(panel, "folderEdit")->text(), made.folder);
        QCOMPARE(child<QLineEdit>(panel, "sessionIdEdit")->text(), made.sessionId);
        // The session id is filled in at once, but the serial arrives later, so only the serial is
        // polled for.
        QTRY_COMPARE(child<QLineEdit>(panel, "serialEdit")->text(), made.serial);

        QTest::mouseClick(primary(panel), Qt::LeftButton);
        QCOMPARE(panel.step(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(panel.preview().has_value(), 20000);
        // Once a preview exists its verdict is final for this test: the device is already bound,
        // so no registration is needed and the register button stays hidden further down.
        QVERIFY(panel.preview()->ready);
        QCOMPARE(child<QLabel>(panel, "statusText")->text(), QStringLiteral("设备已绑定，可以上传"));
        QCOMPARE(child<QLabel>(panel, "serialValue")->text(), made.serial);
        QVERIFY(child<QLabel>(panel, "filesHeading")->text().startsWith(QStringLiteral("识别到的文件（")));
        QVERIFY(!child<QPushButton>(panel, "registerButton")->isVisible());

        QTest::mouseClick(primary(panel), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!panel.labels().empty(), 20000);
        QCOMPARE(panel.step(), 2);
        // Loaded labels are not enough; the button waits for a choice.
        QVERIFY(!primary(panel)->isEnabled());
        // Choosing level 1 fills the level-2 menu. In the opposite order choose() would find no
        // "home" entry and abort.
        choose(child<QComboBox>(panel, "level1Menu"), QStringLiteral("indoor"));
        choose(child<QComboBox>(panel, "level2Menu"), QStringLiteral("home"));
        // The level-3 menu's first entry files the job under the level-2 label itself.
        choose(child<QComboBox>(panel, "level3Menu"), QStringLiteral("使用二级标签"));
        // Ticked so that validateAfterUpload can be seen to reach the job further down.
        child<QCheckBox>(panel, "validateCheck")->setChecked(true);
        QVERIFY(primary(panel)->isEnabled());
        QTest::mouseClick(primary(panel), Qt::LeftButton);
        QTRY_COMPARE(created.count(), 1);

        const auto jobs = fx.state->jobs();
        QCOMPARE(jobs.size(), std::size_t(1));
        // The wait at the end polls job->status through this pointer, so it has to refer to the
        // live job that the upload updates, not to a snapshot.
        const std::shared_ptr<const UploadJob> job = jobs.share(0);
        // 11 is the id of "home" itself, whose title is 家居. Choosing "kitchen" below it would give
        // 111 instead, as labelMenusResetBelowAChange() shows.
        QCOMPARE(job->labelId, std::optional<qint64>(11));
        QCOMPARE(job->labelTitle, QStringLiteral("家居"));
        QCOMPARE(job->sessionId, made.sessionId);
        QCOMPARE(job->serial, made.serial);
        QCOMPARE(job->folder, made.folder);
        QCOMPARE(job->collectorName, QStringLiteral("演示采集员"));
        QVERIFY(job->validateAfterUpload);
        // The job's files are compared by name and order with the list the device step previewed.
        QStringList filed;
        for (const LocalAsset &file : job->files)
            filed.append(file.filename);
        QCOMPARE(filed, panel.preview()->fileNames);
        // Waiting for either end state lets a failed upload stop the wait early instead of using
        // up the two minutes.
        QTRY_VERIFY_WITH_TIMEOUT(job->status == JobStatusUi::submitted || job->status == JobStatusUi::failed, 120000);
        // Compared before the status, so a failed upload is reported by its error first.
        QCOMPARE(job->error, std::optional<QString>());
        QVERIFY(job->status == JobStatusUi::submitted);
    }

    // The capture is made anew for each row inside drops(), so its paths are not known here. That
    // is why the rows carry placeholders.
    void drops_data()
    {
        QTest::addColumn<QStringList>("paths"); // "@folder" and "@file" stand for a capture folder and a file in it
        QTest::addColumn<bool>("tabShown");
        QTest::addColumn<QString>("folder"); // "@folder" or empty
        QTest::addColumn<QString>("error");

        // Neither path leads to a folder, so the field stays empty and the panel asks for a
        // folder.
        QTest::newRow("nothing that exists") << QStringList{QStringLiteral("/no/such/place"), QString()} << true
                                             << QString() << QStringLiteral("请拖入文件夹");
        QTest::newRow("a folder") << QStringList{QStringLiteral("@folder")} << true << QStringLiteral("@folder")
                                  << QString();
        QTest::newRow("a file gives its folder")
            << QStringList{QStringLiteral("@file")} << true << QStringLiteral("@folder") << QString();
        // The path that does not exist comes first, so a panel that looked only at the first path
        // would fail this row.
        QTest::newRow("missing paths are passed over")
            << QStringList{QStringLiteral("/no/such/place"), QStringLiteral("@file")} << true
            << QStringLiteral("@folder") << QString();
        // Folder and error are both empty: a panel whose tab is hidden ignores the drop altogether
        // instead of complaining as in the first row.
        QTest::newRow("tab not shown") << QStringList{QStringLiteral("@folder")} << false << QString() << QString();
    }

    // Dropped paths resolve to one session folder, which is then identified like a typed one.
    void drops()
    {
        QFETCH(QStringList, paths);
        QFETCH(bool, tabShown);
        QFETCH(QString, folder);
        QFETCH(QString, error);
        ScreenFixture fx;
        fx.signIn();
        const dev::MadeCapture made = fx.capture("stereo", 1000);
        // Placeholders are replaced inside each string, and rows without them pass through
        // unchanged. "@file" becomes the capture's first file, so the panel has to work out the
        // folder from it.
        paths.replaceInStrings(QStringLiteral("@folder"), made.folder);
        paths.replaceInStrings(QStringLiteral("@file"), made.files.first());
        folder.replace(QStringLiteral("@folder"), made.folder);

        NewJobPanel panel(fx.services, QString());
        // Must be set before the drop, because the panel decides by it whether to take the paths.
        panel.setTabShown(tabShown);
        panel.show();
        dropOn(panel, paths);

        // The drag state and the highlight have to be cleared by the drop even when nothing was
        // accepted, so this is checked for every row.
        QVERIFY(!panel.isDragging());
        QVERIFY(!child<DropZone>(panel, "dropZone")->isHighlighted());
        QCOMPARE(child<QLineEdit>(panel, "folderEdit")->text(), folder);
        QCOMPARE(panel.errorText(), error);
        QCOMPARE(child<QLabel>(panel, "errorLine")->isVisible(), !error.isEmpty());
        // Rows that end without a folder have nothing to identify. For the others the session id
        // is there at once, while the serial is waited for.
        if (!folder.isEmpty()) {
            QCOMPARE(child<QLineEdit>(panel, "sessionIdEdit")->text(), made.sessionId);
            QTRY_COMPARE(child<QLineEdit>(panel, "serialEdit")->text(), made.serial);
        }
    }

    // Each edit of the folder re-derives the session id and serial; an empty folder says so; a language switch
    // re-renders the texts and keeps what was typed.
    void editingTheFolder()
    {
        ScreenFixture fx;
        fx.signIn();
        // The folder is left empty, so only its name can supply the values: the whole name is the
        // session id and the part SE4X1 is the serial.
        const QString folder = fx.scratch.filePath(QStringLiteral("ego_SE4X1_20240101_000000"));
        QVERIFY(QDir().mkpath(folder));
        NewJobPanel panel(fx.services, QString());
        panel.setTabShown(true);
        panel.show();
        auto *serial = child<QLineEdit>(panel, "serialEdit");
        auto *session = child<QLineEdit>(panel, "sessionIdEdit");
        // A serial typed by hand beforehand, to show that the one derived from the folder replaces
        // it.
        QTest::keyClicks(serial, QStringLiteral("TYPED1"));

        // The trailing slash must not end up in the session id, yet the field keeps it as typed,
        // which is checked after the language switch.
        typeFolder(panel, folder + QLatin1Char('/'));
        QCOMPARE(session->text(), QStringLiteral("ego_SE4X1_20240101_000000"));
        QTRY_COMPARE(serial->text(), QStringLiteral("SE4X1"));
        QVERIFY(primary(panel)->isEnabled());
        QCOMPARE(panel.errorText(), QString());

        // The texts change within this call, so they are compared without polling. What the user
        // entered must survive.
        fx.state->setZh(false);
        QCOMPARE(child<QLabel>(panel, "errorLine")->isVisible(), false);
        QCOMPARE(primary(panel)->text(), QStringLiteral("Next"));
        QCOMPARE(child<DropZone>(panel, "dropZone")->title(), QStringLiteral("Drop the session folder here"));
        QCOMPARE(child<QLineEdit>(panel, "folderEdit")->text(), folder + QLatin1Char('/'));
        QCOMPARE(serial->text(), QStringLiteral("SE4X1"));
        // Back to Chinese, since the error expected below is the Chinese one.
        fx.state->setZh(true);

        auto *field = child<QLineEdit>(panel, "folderEdit");
        // With everything selected, one Backspace empties the field in a single edit, as a user
        // would do it.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QCOMPARE(panel.errorText(), QStringLiteral("请选择采集文件夹"));
        QVERIFY(child<QLabel>(panel, "errorLine")->isVisible());
        QCOMPARE(session->text(), QString());
        QVERIFY(!primary(panel)->isEnabled());
        QCOMPARE(panel.step(), 0);
    }

    void registrationOffer_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("button"); // empty: none

        // A serial unknown to the seed: the message says the device is not registered, and the
        // button offers to register it.
        QTest::newRow("collector, unregistered serial")
            << QStringLiteral("collector") << QStringLiteral("ZZ9UNKNOWN") << true << QStringLiteral("设备未登记")
            << QStringLiteral("登记设备");
        // This serial is known but bound to nobody, so message and button speak of binding it to
        // the current account.
        QTest::newRow("org admin, device without collector")
            << QStringLiteral("orgadmin") << QStringLiteral("ST2A0002") << true
            << QStringLiteral("设备未绑定采集员，请先绑定到当前账号后上传") << QStringLiteral("绑定到当前账号");
        // Same serial and message as the first row; only the account differs, so the absence of an
        // offer comes from the role.
        QTest::newRow("a role that may not register") << QStringLiteral("viewer") << QStringLiteral("ZZ9UNKNOWN")
                                                      << false << QStringLiteral("设备未登记") << QString();
    }

    // A lookup that needs a registration opens the sheet by itself for a registering role; once it is closed the
    // red box keeps the message and offers the button. Other roles get the box only.
    void registrationOffer()
    {
        QFETCH(QString, account);
        QFETCH(QString, serial);
        QFETCH(bool, offered);
        QFETCH(QString, message);
        QFETCH(QString, button);
        // Every row runs on the extended seed, so rows differ only in account and serial.
        ScreenFixture fx(withViewerAccount());
        fx.signIn(account);
        const dev::MadeCapture made = fx.capture("stereo", 1000, serial);
        // Set up before the panel exists, so that a notice raised while it opens is counted too.
        QSignalSpy notices(&fx.notices, &Notices::shown);
        QWidget window;
        window.resize(1000, 700);
        // The window owns the panel and deletes it. Being declared after the fixture, the window
        // is destroyed first.
        auto *panel = new NewJobPanel(fx.services, made.folder, &window);
        panel->resize(window.size());
        panel->setTabShown(true);
        window.show();

        QTRY_VERIFY_WITH_TIMEOUT(panel->preview().has_value(), 20000);
        QCOMPARE(panel->step(), 1);
        // A preview that has a value but is not ready means the lookup did answer, and the answer
        // was that this device cannot be used yet.
        QVERIFY(!panel->preview()->ready);
        auto *status = child<QLabel>(*panel, "statusText");
        QCOMPARE(status->text(), message);
        QCOMPARE(child<QWidget>(*panel, "statusBox")->property("tone").toString(), QStringLiteral("error"));
        QVERIFY(!primary(*panel)->isEnabled());
        // child() aborts when the button does not exist, so the panel has to create it for every
        // role and merely hide it where registering is not allowed.
        auto *registerButton = child<QPushButton>(*panel, "registerButton");
        if (offered) {
            // The sheet opens some time after the preview arrives. It is looked up afresh each
            // time rather than kept in a pointer, since it may be deleted once closed.
            QTRY_VERIFY_WITH_TIMEOUT(openSheet(), 20000);
            openSheet()->reject();
            QTRY_VERIFY(!openSheet());
            QVERIFY(registerButton->isVisible());
            // Trimmed, so padding around the button text does not matter.
            QCOMPARE(registerButton->text().trimmed(), button);
            QVERIFY(registerButton->isEnabled());
        } else {
            // The offer would start right after the device step was drawn, from a zero timer; an offer to this role
            // would at least say that only collectors can register.
            QCoreApplication::processEvents();
            // A timer started during the first pass may not fire until the next one, so the events
            // are processed twice before the absence of a sheet is checked.
            QCoreApplication::processEvents();
            QVERIFY(!openSheet());
            QVERIFY(!registerButton->isVisible());
            QCOMPARE(notices.count(), 0);
        }
        // Closing the sheet must not wipe the message that explains why the wizard is stuck.
        QCOMPARE(status->text(), message);
        QCOMPARE(child<QLabel>(*panel, "serialValue")->text(), serial);
    }

    // A new level-1 choice clears the lower choices and rebuilds their menus, so "Add to queue" waits for a level-2
    // label again; a level-3 label is filed as such.
    void labelMenusResetBelowAChange()
    {
        ScreenFixture fx;
        fx.signIn();
        const dev::MadeCapture made = fx.capture("stereo", 1000);
        const std::unique_ptr<NewJobPanel> panel = atLabelStep(fx, made.folder);
        if (QTest::currentTestFailed()) return;
        auto *level1 = child<QComboBox>(*panel, "level1Menu");
        auto *level2 = child<QComboBox>(*panel, "level2Menu");
        auto *level3 = child<QComboBox>(*panel, "level3Menu");
        QCOMPARE(entriesOf(level1), (QStringList{QStringLiteral("indoor"), QStringLiteral("outdoor")}));
        // With no level-1 choice the lower menus are disabled, so a label can only be picked from
        // the top down.
        QVERIFY(!level2->isEnabled());
        QVERIFY(!level3->isEnabled());

        choose(level1, QStringLiteral("indoor"));
        QCOMPARE(entriesOf(level2), (QStringList{QStringLiteral("home"), QStringLiteral("office")}));
        choose(level2, QStringLiteral("home"));
        // The first entry stands for the level-2 label itself; the labels below it follow.
        QCOMPARE(entriesOf(level3), (QStringList{QStringLiteral("使用二级标签"), QStringLiteral("kitchen"),
                                                 QStringLiteral("living_room")}));
        choose(level3, QStringLiteral("kitchen"));
        QCOMPARE(panel->finalLabel(), std::optional<qint64>(111));
        QVERIFY(primary(*panel)->isEnabled());

        // A complete choice exists at this point, so the checks below show that it is really taken
        // back, not that it was never made.
        choose(level1, QStringLiteral("outdoor"));
        QVERIFY(!primary(*panel)->isEnabled());
        QVERIFY(!panel->finalLabel());
        QCOMPARE(entriesOf(level2), QStringList{QStringLiteral("street")});
        // An empty QComboBox without placeholder text selects its first item as it is filled. -1
        // shows that this does not happen here; otherwise "street" would look chosen while no
        // label is set.
        QCOMPARE(level2->currentIndex(), -1);
        QVERIFY(level2->isEnabled());
        // Not even the "use the level-2 label" entry is offered while level 2 is open.
        QCOMPARE(level3->count(), 0);
        QVERIFY(!level3->isEnabled());
        QVERIFY(child<QLabel>(*panel, "guidanceText")->text().startsWith(QStringLiteral("请选择二级标签")));

        choose(level2, QStringLiteral("street"));
        // "street" counts as a final label although the test makes no level-3 choice.
        QCOMPARE(panel->finalLabel(), std::optional<qint64>(21));
        QVERIFY(primary(*panel)->isEnabled());
        QSignalSpy created(panel.get(), &NewJobPanel::jobCreated);
        QTest::mouseClick(primary(*panel), Qt::LeftButton);
        QTRY_COMPARE(created.count(), 1);
        QCOMPARE(fx.state->jobs().front().labelId, std::optional<qint64>(21));
        QCOMPARE(fx.state->jobs().front().labelTitle, QStringLiteral("街道"));
    }

    // Without a session id nothing is added, whatever else is chosen.
    void emptySessionIdAddsNothing()
    {
        ScreenFixture fx;
        fx.signIn();
        const dev::MadeCapture made = fx.capture("stereo", 1000);
        const std::unique_ptr<NewJobPanel> panel = atLabelStep(fx, made.folder);
        if (QTest::currentTestFailed()) return;
        // With the labels complete, the session id is the only thing that can hold the job back.
        choose(child<QComboBox>(*panel, "level1Menu"), QStringLiteral("indoor"));
        choose(child<QComboBox>(*panel, "level2Menu"), QStringLiteral("home"));
        auto *session = child<QLineEdit>(*panel, "sessionIdEdit");
        QCOMPARE(session->text(), made.sessionId);
        // Blanks only, which must count as empty.
        session->setText(QStringLiteral("   "));
        QSignalSpy created(panel.get(), &NewJobPanel::jobCreated);

        // The button stays enabled with a blank id: the refusal comes from the click, together
        // with a message.
        QTest::mouseClick(primary(*panel), Qt::LeftButton);
        QTRY_COMPARE(panel->errorText(), QStringLiteral("请填写会话 ID"));
        QVERIFY(child<QLabel>(*panel, "errorLine")->isVisible());
        // Checked after the error has appeared, when the panel has already decided against adding
        // the job.
        QVERIFY(fx.state->jobs().empty());
        QCOMPARE(created.count(), 0);
        // The error is translated in place, so it does not have to be triggered again.
        fx.state->setZh(false);
        QCOMPARE(child<QLabel>(*panel, "errorLine")->text(), QStringLiteral("Enter a session ID"));
    }
};

// Written out instead of using QTEST_MAIN, so that style and theme are set before the first widget
// is created. qExec() returns the number of failed tests, which makes the exit code non-zero on
// failure.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(ondrel::ondrelStyle());
    ondrel::applyTheme(app, ondrel::ondrelTheme(false));
    WizardTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_wizard.moc"
