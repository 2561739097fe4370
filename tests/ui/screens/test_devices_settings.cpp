// The devices tab, the device registration sheet, the settings tab and the profile dialog, against the development
// service: what they show, what they send, and how they refuse.
#include "screen_fixture.h"

#include "core/app_version.h"
#include "core/state.h"
#include "support/capture_job.h"
#include "ui/components/confirm_dialog.h"
#include "ui/components/profile_editor.h"
#include "ui/pages/devices_page.h"
#include "ui/pages/register_device_form.h"
#include "ui/pages/register_device_sheet.h"
#include "ui/pages/settings_page.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

using Json = nlohmann::ordered_json;
using Rows = std::vector<std::pair<QString, QString>>;

// Registrations are POSTed here, while the page fetches its own list from
// "/api/collect/me/devices"; the fault in emptyAndErrorStates() is aimed at that other path.
const std::string devicesPath = "/api/collect/devices";

// Recorded bodies and dumped JSON are UTF-8 std::strings; as QStrings they can be compared with
// the Chinese literals below, and QCOMPARE prints both sides when they differ.
QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

// A window to hold a screen, as the frame would.
std::unique_ptr<QWidget> hostWindow()
{
    auto window = std::make_unique<QWidget>();
    window->resize(1000, 700);
    // The layout belongs to the window. Tests add pages through window->layout(), which makes the
    // page a child of the window, so pages are created with plain new and die with it. The tests
    // declare the fixture before the window, so the page goes before the services it was built
    // from.
    new QVBoxLayout(window.get());
    return window;
}

// Picks an entry as the user does: the list moves and says so.
bool choose(QComboBox *box, const QVariant &value)
{
    // findData() gives -1 when no entry carries the value. Returning false lets
    // QVERIFY(choose(...)) fail at the call instead of clearing the selection and going on.
    const int index = box->findData(value);
    if (index < 0) return false;
    box->setCurrentIndex(index);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user.
    // Without this line, code listening for a user's pick would not run.
    Q_EMIT box->activated(index);
    return true;
}

// Searches the whole subtree, not just direct children. A wrong name or widget type gives a null
// pointer, which callers mostly use at once, so the object names set by the screens are part of
// what these tests rely on.
template <typename T> T *child(QWidget *parent, const char *name)
{
    return parent->findChild<T *>(QString::fromLatin1(name));
}

// A null clientModel becomes an explicit JSON null, not a missing key. Both branches of the
// conditional are wrapped in Json because a const char * and nullptr would otherwise meet as a
// null char pointer.
Json model(const char *name, const char *clientModel, const char *kit)
{
    return Json{{"name", name}, {"client_model", clientModel ? Json(clientModel) : Json(nullptr)}, {"kit", kit}};
}

// Stands in for the service's model list, so a form can be built without fetching. Values other
// than 1 and 2 give the ordinary list with exactly one model for a Vav 4 serial; the tests pass 0
// for it.
std::vector<Json> catalogue(int which)
{
    switch (which) {
    case 1: // no Vav 4 model at all
        return {model("Duo S2", "S2", "stereo")};
    case 2: // two that fit a Vav 4 serial
        return {model("Duo S2", "S2", "stereo"), model("Vav 4", "Vav4", "quad"), model("V309", nullptr, "quad")};
    default:
        return {model("Duo S2", "S2", "stereo"), model("Vav 4", "Vav4", "quad")};
    }
}

// Counts attempts, not successes: a registration answered with 409 is in the list too, which the
// transfer test depends on.
std::vector<dev::RecordedRequest> registrations(ScreenFixture &fx)
{
    return fx.service().recorder().matching("POST", devicesPath);
}

// Builds one saved upload job whose session and folder follow from the id: "never" gives "S_never"
// and "/captures/never". An absent uploadId is stored as null, which the history shows as a dash.
Json jobJson(const char *id, std::optional<qint64> uploadId)
{
    return Json{{"id", id},
                {"upload_id", uploadId ? Json(*uploadId) : Json(nullptr)},
                {"session_id", std::string("S_") + id},
                {"folder", std::string("/captures/") + id},
                {"status", "paused"},
                {"progress", 0.25},
                {"files", Json::array({Json{{"path", "/captures/a.mp4"},
                                            {"role", "video_ch0"},
                                            {"filename", "a.mp4"},
                                            {"size_bytes", 10},
                                            {"mime", "video/mp4"},
                                            {"complete", false}}})}};
}

} // namespace

// QTest runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. Each test builds its own ScreenFixture, and so its own service and
// account state, which keeps the tests independent of their order.
class DevicesSettingsTest : public QObject
{
    Q_OBJECT

    // An account whose role may not register devices; the seed has none.
    static void addViewer(ScreenFixture &fx)
    {
        // Has to run before signIn("viewer"), which passes only the account name. The account gets
        // the shared demo password so that it signs in like the others.
        dev::Account viewer;
        viewer.username = "viewer";
        viewer.phone = "13800000009";
        viewer.displayName = "只读账号";
        viewer.role = "viewer";
        viewer.organizationId = 1;
        fx.service().accounts().addAccount(viewer, demoPassword());
    }

    static std::string demoPassword() { return dev::testing::demoPassword; }

private Q_SLOTS:
    // Checks how a card is put together. The title is the model, marked when it is the default
    // device; the line below joins serial, kit and vendor. An unknown kit such as "mono" is shown
    // as it came, and a missing vendor drops its separator too: "MONO0001 · mono".
    void deviceCardsFollowTheListAndTheLanguage()
    {
        ScreenFixture fx;
        // A model of a kit the client does not know, without a vendor.
        fx.service().devices().addModel(dev::DeviceModel{"Mono X", std::nullopt, "mono", std::nullopt});
        dev::Device odd;
        odd.serial = "MONO0001";
        odd.modelName = "Mono X";
        // Collector 1 is the account that signIn() uses when given no name, so the page's own list
        // includes this device.
        odd.collectorId = 1;
        fx.service().devices().addDevice(odd, false);
        fx.signIn();
        auto window = hostWindow();
        auto *page = new DevicesPage(fx.services);
        window->layout()->addWidget(page);
        // Looked at before the event loop has had a chance to deliver an answer, so it proves that
        // the page starts loading when it is built, not when it is shown.
        QVERIFY(page->isLoading());
        window->show();

        QTRY_VERIFY(!page->isLoading());
        QCOMPARE(page->error(), std::nullopt);
        QCOMPARE(page->shownCards(), (Rows{{u"Duo S2 · 默认"_s, u"ST2A0001 · 双目 · Orbic Labs"_s},
                                           {u"Vav 4"_s, u"VSE4A0001 · 四目 · Vavel"_s},
                                           {u"Mono X"_s, u"MONO0001 · mono"_s}}));
        QCOMPARE(page->models().size(), size_t(3));
        QVERIFY(child<QPushButton>(page, "registerDevice")->isVisible());

        // The comparisons that follow do not wait: the cards must be relabelled within setZh(),
        // from the data already held and without another request.
        fx.appState().setZh(false);
        QCOMPARE(page->shownCards(), (Rows{{u"Duo S2 · Default"_s, u"ST2A0001 · Stereo · Orbic Labs"_s},
                                           {u"Vav 4"_s, u"VSE4A0001 · Quad · Vavel"_s},
                                           {u"Mono X"_s, u"MONO0001 · mono"_s}}));
        QCOMPARE(child<QPushButton>(page, "registerDevice")->text(), QStringLiteral("Register device"));
        QCOMPARE(child<QPushButton>(page, "refreshDevices")->toolTip(), QStringLiteral("Refresh devices"));
    }

    // Three ways to end up without cards. With an empty list the text depends on whether the role
    // may register; with a refused list the service's own message is shown, and only then does
    // error() hold a value.
    void emptyAndErrorStates_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<int>("failStatus"); // 0: no fault
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("asError");
        QTest::newRow("registering role") << "orgadmin" << 0 << "还没有设备，点右上角登记。" << false;
        QTest::newRow("other role") << "viewer" << 0 << "当前账号没有绑定设备" << false;
        QTest::newRow("list refused") << "collector" << 500 << "服务暂时不可用（模拟故障 500）" << true;
    }

    void emptyAndErrorStates()
    {
        QFETCH(QString, account);
        QFETCH(int, failStatus);
        QFETCH(QString, message);
        QFETCH(bool, asError);
        ScreenFixture fx;
        addViewer(fx);
        fx.signIn(account);
        // The fault goes in after signing in and before the page is built, since building the page
        // starts the request that is meant to fail.
        if (failStatus != 0)
            fx.service().faults().addStatus(dev::StatusFault{{"GET", "/api/collect/me/devices"}, failStatus, 1, {}});
        auto window = hostWindow();
        auto *page = new DevicesPage(fx.services);
        window->layout()->addWidget(page);
        window->show();

        QTRY_VERIFY(!page->isLoading());
        QCOMPARE(page->shownMessage(), message);
        QCOMPARE(page->shownCards(), Rows{});
        QCOMPARE(page->error().has_value(), asError);
        auto *refresh = child<QPushButton>(page, "refreshDevices");
        QVERIFY(refresh->isEnabled());
        // Only the viewer loses the register button. A failed list does not hide it, so the
        // collector row still expects to see it.
        QCOMPARE(child<QPushButton>(page, "registerDevice")->isVisibleTo(page), account != QStringLiteral("viewer"));
        if (!asError) return;

        // The fault was for one answer: refreshing brings the list.
        QTest::mouseClick(refresh, Qt::LeftButton);
        // This relies on the click starting the load at once. If loading began later, the wait
        // would pass immediately with the old error still in place, and the next comparison would
        // fail.
        QTRY_VERIFY(!page->isLoading());
        QCOMPARE(page->error(), std::nullopt);
        QCOMPARE(page->shownCards().size(), size_t(2));
        QCOMPARE(page->shownMessage(), QString());
    }

    // Follows the whole path: the page's button opens the sheet, the serial decides the model,
    // Return submits, the sheet closes and the page fetches its list again.
    void registeringFromThePageInfersVav4AndReloads()
    {
        ScreenFixture fx;
        fx.signIn();
        auto window = hostWindow();
        auto *page = new DevicesPage(fx.services);
        window->layout()->addWidget(page);
        window->show();
        QTRY_VERIFY(!page->isLoading());

        QTest::mouseClick(child<QPushButton>(page, "registerDevice"), Qt::LeftButton);
        RegisterDeviceForm *form = nullptr;
        // The assignment sits inside the macro so that each retry searches again. Opening the
        // sheet takes turns of the event loop, and the form is found under the window, not under
        // the page.
        QTRY_VERIFY((form = window->findChild<RegisterDeviceForm *>()) != nullptr);
        auto *picker = child<QComboBox>(form, "modelPicker");
        auto *display = child<QLineEdit>(form, "modelDisplay");
        QVERIFY(picker->isVisible());
        QVERIFY(!display->isVisible());

        // Lower-case "se4" is still the Vav 4 family: the model is shown, not asked for.
        QTest::keyClicks(child<QLineEdit>(form, "serialInput"), QStringLiteral("vse4b0007"));
        // selection() holds the inferred model although the picker was never touched; the picker
        // and the read-only field change places.
        QCOMPARE(form->selection(), QStringLiteral("Vav 4"));
        QVERIFY(!picker->isVisible());
        QVERIFY(display->isVisible());
        QCOMPARE(display->text(), QStringLiteral("Vav 4 (Vav 4)"));
        QVERIFY(child<QLabel>(form, "modelHelper")->isVisible());

        QTest::keyClick(child<QLineEdit>(form, "serialInput"), Qt::Key_Return);
        // The form disappearing is the sign of success, as a refused registration leaves it open.
        // Only after this is the recorder read.
        QTRY_VERIFY(window->findChild<RegisterDeviceForm *>() == nullptr);
        const auto sent = registrations(fx);
        QCOMPARE(sent.size(), size_t(1));
        // Compared as text, so the key order counts, and so does the absence of vendor and kit,
        // which are sent only for a new model. The serial goes out as typed, in lower case.
        QCOMPARE(qs(sent[0].body),
                 QStringLiteral(R"({"name":"Vav 4","serial_number":"vse4b0007","device_type":"orbbec_ego"})"));
        // The reload runs after the sheet has closed, so the third card has to be waited for. It
        // comes last, behind the two seeded devices.
        QTRY_COMPARE(page->shownCards().size(), size_t(3));
        QCOMPARE(page->shownCards().back(), (std::pair<QString, QString>{u"Vav 4"_s, u"vse4b0007 · 四目 · Vavel"_s}));
    }

    // Uses the form without its sheet. A pick holds only for the serial it was made with: each
    // later edit of the serial decides the model afresh, by inference if it can, otherwise by
    // returning to the "__pick__" placeholder.
    void aSerialTypedAfterAPickReplacesIt()
    {
        ScreenFixture fx;
        fx.signIn();
        RegisterDeviceForm form(fx.services, catalogue(0), QString(), std::nullopt);
        auto *picker = child<QComboBox>(&form, "modelPicker");
        auto *serial = child<QLineEdit>(&form, "serialInput");

        QVERIFY(choose(picker, QStringLiteral("Duo S2")));
        QCOMPARE(form.selection(), QStringLiteral("Duo S2"));
        serial->setText(QStringLiteral("ST2B0001"));
        // "ST2B0001" has no "se4" in it, so nothing can be inferred and the earlier pick of "Duo
        // S2" is dropped instead of being kept for another device.
        QCOMPARE(form.selection(), QStringLiteral("__pick__"));
        QCOMPARE(picker->currentData().toString(), QStringLiteral("__pick__"));

        QVERIFY(choose(picker, QStringLiteral("Duo S2")));
        serial->setText(QStringLiteral("  xse4-01 "));
        // "  xse4-01 " still counts as the Vav 4 family: the surrounding spaces, the lower case
        // and a first letter other than V do not matter. The inferred model also overrides the
        // pick made just before.
        QCOMPARE(form.selection(), QStringLiteral("Vav 4"));
        QVERIFY(form.showsInferredModel());

        // Opened from the wizard with a Vav 4 serial: inferred from the start.
        RegisterDeviceForm fromWizard(fx.services, catalogue(0), QStringLiteral("VSE4C0001"), std::nullopt);
        QCOMPARE(fromWizard.selection(), QStringLiteral("Vav 4"));
        // The text in brackets is not the catalogue's client_model, which is "Vav4" without a
        // space in catalogue(0).
        QCOMPARE(child<QLineEdit>(&fromWizard, "modelDisplay")->text(), QStringLiteral("Vav 4 (Vav 4)"));
    }

    // Adding a model is narrower than registering: an org_admin gets the form but not the
    // "__add__" entry, which only admin and system_admin see.
    void modelEntriesByRole_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<bool>("canAdd");
        QTest::newRow("collector") << "collector" << false;
        QTest::newRow("org_admin") << "orgadmin" << false;
        QTest::newRow("admin") << "admin" << true;
        QTest::newRow("system_admin") << "sysadmin" << true;
    }

    void modelEntriesByRole()
    {
        QFETCH(QString, account);
        QFETCH(bool, canAdd);
        ScreenFixture fx;
        fx.signIn(account);
        RegisterDeviceForm form(fx.services, catalogue(2), QString(), std::nullopt);
        using Entries = std::vector<std::pair<QString, QString>>;
        // Each pair is the stored value and the label shown. The label uses client_model and falls
        // back to the name when that is null, so V309 appears as "V309（四目）". The placeholder comes
        // first and "__add__", when offered, last.
        Entries expected{{u"__pick__"_s, u"请选择设备型号"_s},
                         {u"Duo S2"_s, u"S2（双目）"_s},
                         {u"Vav 4"_s, u"Vav4（四目）"_s},
                         {u"V309"_s, u"V309（四目）"_s}};
        if (canAdd) expected.emplace_back(u"__add__"_s, u"＋ 新增型号"_s);
        QCOMPARE(form.modelEntries(), expected);

        fx.appState().setZh(false);
        // Entry 1 is "Duo S2", after the placeholder. Only the kit word is translated; the client
        // model and the full-width brackets stay.
        QCOMPARE(form.modelEntries()[1].second, QStringLiteral("S2（Stereo）"));
        QCOMPARE(form.modelEntries().back().second,
                 canAdd ? QStringLiteral("+ Add model") : QStringLiteral("V309（Quad）"));
    }

    // The first failing check wins and nothing is sent.
    void submitChecksInOrder_data()
    {
        // The rows fix the order of the checks: inferred model missing or doubled, no model
        // picked, serial, new name, vendor, kit. To prove the order, rows leave later fields empty
        // as well: "adding, no serial, no name" lacks four values and must still report only the
        // serial.
        QTest::addColumn<int>("models"); // see catalogue()
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("choice"); // "" leaves the picker alone
        QTest::addColumn<QString>("newName");
        QTest::addColumn<QString>("vendor");
        QTest::addColumn<QString>("kit");
        QTest::addColumn<QString>("message");
        // Shared by two rows: catalogue 1 has no model for a Vav 4 serial, and catalogue 2 has
        // "Vav 4" and "V309". An inferred model must match exactly one entry, so both cases stop
        // with the same message.
        const QString vav4Missing = QStringLiteral("SN 对应 Vav 4，但系统型号配置缺失或重复，请联系管理员");
        QTest::newRow("Vav 4 serial, no such model") << 1 << "vse4a9"
                                                     << ""
                                                     << ""
                                                     << ""
                                                     << "" << vav4Missing;
        QTest::newRow("Vav 4 serial, two such models") << 2 << "VSE4A9"
                                                       << ""
                                                       << ""
                                                       << ""
                                                       << "" << vav4Missing;
        QTest::newRow("nothing picked, no serial") << 0 << ""
                                                   << ""
                                                   << ""
                                                   << ""
                                                   << ""
                                                   << "请选择设备型号";
        // Three spaces count as no serial. The model is picked here, so the check passes on from
        // the model to the serial.
        QTest::newRow("picked, serial blank") << 0 << "   "
                                              << "Duo S2"
                                              << ""
                                              << ""
                                              << ""
                                              << "请填写序列号";
        QTest::newRow("adding, no serial, no name") << 0 << ""
                                                    << "__add__"
                                                    << ""
                                                    << ""
                                                    << ""
                                                    << "请填写序列号";
        QTest::newRow("adding, no name, no vendor") << 0 << "X1"
                                                    << "__add__"
                                                    << "  "
                                                    << ""
                                                    << ""
                                                    << "请填写设备型号";
        QTest::newRow("adding, no vendor, no kit") << 0 << "X1"
                                                   << "__add__"
                                                   << "Trio"
                                                   << " "
                                                   << ""
                                                   << "新增型号需填写厂商";
        QTest::newRow("adding, no kit") << 0 << "X1"
                                        << "__add__"
                                        << "Trio"
                                        << "Acme"
                                        << ""
                                        << "请选择套件（双目/四目）";
    }

    void submitChecksInOrder()
    {
        QFETCH(int, models);
        QFETCH(QString, serial);
        QFETCH(QString, choice);
        QFETCH(QString, newName);
        QFETCH(QString, vendor);
        QFETCH(QString, kit);
        QFETCH(QString, message);
        ScreenFixture fx;
        // Signed in as admin because the rows that choose "__add__" need an account that is
        // offered that entry; choose() would return false otherwise.
        fx.signIn(QStringLiteral("admin"));
        RegisterDeviceForm form(fx.services, catalogue(models), QString(), std::nullopt);
        child<QLineEdit>(&form, "serialInput")->setText(serial);
        // Must come after the serial is set: editing the serial resets the picker to "__pick__",
        // and the rows would then stop at the missing model instead of the check they are for.
        if (!choice.isEmpty()) QVERIFY(choose(child<QComboBox>(&form, "modelPicker"), choice));
        child<QLineEdit>(&form, "newModelName")->setText(newName);
        child<QLineEdit>(&form, "vendorInput")->setText(vendor);
        if (!kit.isEmpty()) QVERIFY(choose(child<QComboBox>(&form, "kitPicker"), kit));

        QTest::mouseClick(child<QPushButton>(&form, "submitRegister"), Qt::LeftButton);
        // Read directly after the click, without waiting, because these checks run before any
        // request is made.
        QCOMPARE(form.error(), std::optional<QString>(message));
        QCOMPARE(child<QLabel>(&form, "registerError")->text(), message);
        QVERIFY(!form.isSubmitting());
        QCOMPARE(registrations(fx).size(), size_t(0));

        // Editing the serial clears the message.
        child<QLineEdit>(&form, "serialInput")->setText(serial + QStringLiteral("0"));
        // The message goes even when the input is still wrong: "vse4a90" has no matching model in
        // catalogue 1 either, but that is not reported before the next submit.
        QCOMPARE(form.error(), std::nullopt);
    }

    // Covers the sheet as opened with only a serial and a suggested kit, up to the device stored
    // by the service. An added model travels inside the registration itself; no separate request
    // creates it first.
    void anAdministratorAddsAModel()
    {
        ScreenFixture fx;
        fx.signIn(QStringLiteral("admin"));
        auto window = hostWindow();
        window->show();
        // Set up before the sheet opens so that no notice is missed; the count at the end must be
        // zero, as a plain success says nothing.
        QSignalSpy notices(&fx.notices, &Notices::shown);
        // From the wizard: no catalogue given (fetched) and a quad kit suggested.
        RegisterSheetOptions options;
        options.initialSerial = QStringLiteral("TRX0001");
        options.suggestedKit = QStringLiteral("quad");
        // The coroutine runs up to its first wait when called, and goes on whenever the event loop
        // turns. The task is kept so that the test can act as the user in between and collect the
        // answer at the end.
        QCoro::Task<bool> sheet = showRegisterDeviceSheet(window.get(), fx.services, options);
        RegisterDeviceForm *form = nullptr;
        QTRY_VERIFY((form = window->findChild<RegisterDeviceForm *>()) != nullptr);
        // options.names was left unset, so the sheet fetched the catalogue itself, exactly once,
        // before showing the form.
        QCOMPARE(fx.service().recorder().matching("GET", "/api/collect/device-names").size(), size_t(1));
        QCOMPARE(child<QLineEdit>(form, "serialInput")->text(), QStringLiteral("TRX0001"));

        auto *adding = child<QWidget>(form, "addingModel");
        QVERIFY(!adding->isVisible());
        QVERIFY(choose(child<QComboBox>(form, "modelPicker"), QStringLiteral("__add__")));
        QVERIFY(adding->isVisible());
        // The suggested kit is already chosen when the section opens, so the submit below passes
        // the kit check without a pick.
        QCOMPARE(form->kit(), std::optional<QString>(QStringLiteral("quad")));
        QCOMPARE(child<QComboBox>(form, "kitPicker")->currentText(), QStringLiteral("四目"));
        child<QLineEdit>(form, "newModelName")->setText(QStringLiteral(" Trio X "));
        child<QLineEdit>(form, "vendorInput")->setText(QStringLiteral("Acme "));
        QTest::mouseClick(child<QPushButton>(form, "submitRegister"), Qt::LeftButton);

        // True means a device was registered. The task is moved because it can only be owned once,
        // and it must not be used after this line.
        QVERIFY(await(std::move(sheet)));
        const auto sent = registrations(fx);
        QCOMPARE(sent.size(), size_t(1));
        // " Trio X " and "Acme " were typed with spaces and are sent trimmed. Vendor and kit
        // follow the usual three keys because the model is new.
        QCOMPARE(qs(sent[0].body), QStringLiteral(R"({"name":"Trio X","serial_number":"TRX0001",)"
                                                  R"("device_type":"orbbec_ego","vendor":"Acme","kit":"quad"})"));
        const std::optional<dev::Device> stored = fx.service().devices().find("TRX0001");
        QVERIFY(stored.has_value());
        QCOMPARE(stored->modelName, std::string("Trio X"));
        // The device is bound to the account that registered it, here the admin's id 4, not to a
        // collector chosen elsewhere.
        QCOMPARE(stored->collectorId, std::optional<std::int64_t>(4));
        QCOMPARE(notices.count(), 0);
    }

    // A transfer takes two requests. The first is a plain registration, which the service refuses
    // with 409 because the serial is bound; after the user agrees, the second repeats it with
    // confirm_transfer and the binding and collector it expects to replace.
    void aSerialBoundToAnotherCollectorNeedsConfirmation()
    {
        ScreenFixture fx;
        fx.signIn();
        auto window = hostWindow();
        window->show();
        // A copy from before the transfer. Its ids are needed for the expected body at the end,
        // when the service already has the device under another collector.
        const std::optional<dev::Device> before = fx.service().devices().find("VSE4A0002");
        QVERIFY(before && before->bindingId && before->collectorId);
        RegisterSheetOptions options;
        options.initialSerial = QStringLiteral("VSE4A0002");
        options.names = catalogue(0);
        QCoro::Task<bool> sheet = showRegisterDeviceSheet(window.get(), fx.services, options);
        // No waiting here, unlike the test without a catalogue: with options.names given there is
        // nothing to fetch, so the form exists as soon as the call returns.
        RegisterDeviceForm *form = window->findChild<RegisterDeviceForm *>();
        QVERIFY(form != nullptr);
        auto *submit = child<QPushButton>(form, "submitRegister");

        // Declined: the form stays as it was, without an error.
        QTest::mouseClick(submit, Qt::LeftButton);
        ConfirmDialog *ask = nullptr;
        // The question is a child of the form and appears only after the 409 has come back, so it
        // has to be waited for.
        QTRY_VERIFY((ask = form->findChild<ConfirmDialog *>()) != nullptr);
        QCOMPARE(ask->windowTitle(), QStringLiteral("确认转移设备"));
        QCOMPARE(
            ask->text(),
            QStringLiteral("设备 VSE4A0002（Vav 4）当前绑定给「另一位采集员」。是否转移到当前账号「演示采集员」？\n\n"
                           "转移后，原采集员将不再绑定此设备，历史采集记录归属保持不变。"));
        QCOMPARE(ask->confirmButton()->text(), QStringLiteral("确认转移"));
        // The form counts as submitting while the question is open, so the whole exchange is one
        // submission.
        QVERIFY(form->isSubmitting());
        QTest::mouseClick(ask->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!form->isSubmitting());
        QCOMPARE(form->error(), std::nullopt);
        QVERIFY(form->isVisible());
        QVERIFY(submit->isEnabled());
        // Declining sends nothing more: the one request on record is the refused one.
        QCOMPARE(registrations(fx).size(), size_t(1));
        QCOMPARE(registrations(fx)[0].status, 409);

        // Confirmed: sent again with the binding the service named, last.
        QTest::mouseClick(submit, Qt::LeftButton);
        // The pointer still names the dialog that was declined, so it has to be looked up again
        // before it is used.
        QTRY_VERIFY((ask = form->findChild<ConfirmDialog *>()) != nullptr);
        QTest::mouseClick(ask->confirmButton(), Qt::LeftButton);
        QVERIFY(await(std::move(sheet)));
        const auto sent = registrations(fx);
        // The three requests are the declined attempt, the second plain attempt, and the confirmed
        // one at index 2. A second submit starts over without confirmation and does not reuse the
        // earlier refusal.
        QCOMPARE(sent.size(), size_t(3));
        QCOMPARE(sent[2].status, 200);
        // ordered_json keeps the keys in the order written, so the dump can be compared with the
        // sent body as text, and the three transfer keys must follow the usual ones.
        Json expected{{"name", "Vav 4"},
                      {"serial_number", "VSE4A0002"},
                      {"device_type", "orbbec_ego"},
                      {"confirm_transfer", true},
                      {"expected_binding_id", *before->bindingId},
                      {"expected_collector_id", *before->collectorId}};
        QCOMPARE(qs(sent[2].body), qs(expected.dump()));
        QCOMPARE(fx.service().devices().find("VSE4A0002")->collectorId, std::optional<std::int64_t>(1));
    }

    // One sheet goes through a refusal and then a success, which shows that a refused form can be
    // corrected and sent again without being reopened.
    void refusalsAndTheModelTheServiceUsed()
    {
        ScreenFixture fx;
        fx.signIn();
        auto window = hostWindow();
        window->show();
        QSignalSpy notices(&fx.notices, &Notices::shown);
        RegisterSheetOptions options;
        options.names = catalogue(0);
        QCoro::Task<bool> sheet = showRegisterDeviceSheet(window.get(), fx.services, options);
        RegisterDeviceForm *form = window->findChild<RegisterDeviceForm *>();
        QVERIFY(form != nullptr);
        auto *serial = child<QLineEdit>(form, "serialInput");

        // Refused by the service: its message under the serial, the form open with its input.
        serial->setText(QStringLiteral("BAD SERIAL"));
        // Picked after the serial was typed, because typing would have reset the picker.
        QVERIFY(choose(child<QComboBox>(form, "modelPicker"), QStringLiteral("Duo S2")));
        QTest::mouseClick(child<QPushButton>(form, "submitRegister"), Qt::LeftButton);
        // This refusal comes from the service, not from the form's own checks, so the message
        // arrives later and is waited for.
        QTRY_COMPARE(form->error(), std::optional<QString>(QStringLiteral("设备序列号格式不正确")));
        QVERIFY(!form->isSubmitting());
        QCOMPARE(serial->text(), QStringLiteral("BAD SERIAL"));

        // A serial registered under another model: bound, and the user is told which model counts.
        serial->setText(QStringLiteral("ST2A0002"));
        QVERIFY(choose(child<QComboBox>(form, "modelPicker"), QStringLiteral("Vav 4")));
        QTest::mouseClick(child<QPushButton>(form, "submitRegister"), Qt::LeftButton);
        // Answers true although the chosen model was not used: the device is bound, and the
        // mismatch is no failure.
        QVERIFY(await(std::move(sheet)));
        // Exactly one notice for the whole sheet: the earlier refusal was shown inside the form
        // and raised none.
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices[0][0].toString(), QStringLiteral("已绑定，使用系统登记型号：Duo S2"));
    }

    // Two reasons for the sheet not to open, one from the account's role and one from the service.
    // With no form to carry a message, both are told through a notice.
    void openingIsRefused_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<bool>("catalogueFails");
        QTest::addColumn<QString>("notice");
        QTest::newRow("role may not register") << "viewer" << false << "只有采集员能登记设备";
        QTest::newRow("catalogue refused") << "collector" << true << "服务暂时不可用（模拟故障 500）";
    }

    void openingIsRefused()
    {
        QFETCH(QString, account);
        QFETCH(bool, catalogueFails);
        QFETCH(QString, notice);
        ScreenFixture fx;
        addViewer(fx);
        fx.signIn(account);
        if (catalogueFails)
            fx.service().faults().addStatus(dev::StatusFault{{"GET", "/api/collect/device-names"}, 500, 1, {}});
        auto window = hostWindow();
        window->show();
        QSignalSpy notices(&fx.notices, &Notices::shown);
        // Awaited on the spot because no user action is needed. The empty options matter: without
        // names the sheet must fetch the catalogue, and that is the request the fault catches.
        QVERIFY(!await(showRegisterDeviceSheet(window.get(), fx.services, {})));
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices[0][0].toString(), notice);
        QVERIFY(window->findChild<RegisterDeviceForm *>() == nullptr);
    }

    // Leaving the sheet is an answer of false, not an error, and no registration may be sent on
    // the way out.
    void escapeClosesTheSheetAnsweringNo()
    {
        ScreenFixture fx;
        fx.signIn();
        auto window = hostWindow();
        window->show();
        RegisterSheetOptions options;
        options.names = catalogue(0);
        QCoro::Task<bool> sheet = showRegisterDeviceSheet(window.get(), fx.services, options);
        auto *dialog = window->findChild<RegisterDeviceSheet *>();
        QVERIFY(dialog != nullptr);
        QTRY_VERIFY(dialog->isVisible());
        // The sheet lies along the window's bottom edge, across its width.
        QCOMPARE(dialog->geometry().bottom(), window->geometry().bottom());
        QVERIFY(dialog->width() > window->width() / 2);
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!await(std::move(sheet)));
        QCOMPARE(registrations(fx).size(), size_t(0));
    }

    // The first two rows are stopped by the editor: blanks are trimmed before counting, and 65 is
    // the first length over the limit. The third name is valid, so it reaches the service, whose
    // 404 is turned into a message of its own.
    void profileNameChecks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("failStatus"); // 0: no fault
        QTest::addColumn<QString>("message");
        QTest::newRow("blank") << "   " << 0 << "姓名须为 1～64 字符";
        QTest::newRow("65 characters") << QString(65, u'名') << 0 << "姓名须为 1～64 字符";
        QTest::newRow("service without profiles") << "新名字" << 404 << "当前服务暂不支持资料编辑，请升级服务";
    }

    void profileNameChecks()
    {
        QFETCH(QString, name);
        QFETCH(int, failStatus);
        QFETCH(QString, message);
        ScreenFixture fx;
        fx.signIn();
        if (failStatus != 0)
            fx.service().faults().addStatus(dev::StatusFault{{"PATCH", "/api/auth/profile"}, failStatus, 1, {}});
        auto window = hostWindow();
        window->show();
        auto *editor = new ProfileEditor(fx.appState(), window.get());
        // open() returns at once, so the test can go on to fill in the dialog; exec() would block
        // here until it was closed.
        editor->open();
        QCOMPARE(child<QLineEdit>(editor, "profileName")->text(), QStringLiteral("演示采集员"));
        child<QLineEdit>(editor, "profileName")->setText(name);
        QTest::mouseClick(child<QPushButton>(editor, "profileSave"), Qt::LeftButton);
        // Waiting serves both kinds of row: the length checks answer immediately, the 404 only
        // after the request.
        QTRY_COMPARE(editor->error(), std::optional<QString>(message));
        QVERIFY(editor->isVisible());
        QVERIFY(!editor->isSaving());
        QCOMPARE(child<QLabel>(editor, "profileError")->text(), message);
        // Separates the two kinds of refusal: a name of the wrong length never reaches the
        // service, a valid one is sent once.
        QCOMPARE(fx.service().recorder().matching("PATCH", "/api/auth/profile").size(),
                 size_t(failStatus != 0 ? 1 : 0));
        QCOMPARE(fx.appState().displayName(), QStringLiteral("演示采集员"));
    }

    // Opens the editor from the settings page and watches it during a save, then checks that the
    // new name reaches the shared state and the page behind the dialog.
    void profileSavesAndHoldsWhileSaving()
    {
        ScreenFixture fx;
        fx.signIn();
        // The answer is held back for 800 ms so that the saving state lasts through the checks
        // below. It has to be set before Return is pressed.
        fx.service().faults().addDelay(
            dev::DelayFault{{"PATCH", "/api/auth/profile"}, std::chrono::milliseconds(800), 1});
        auto window = hostWindow();
        window->show();
        auto *settings = new SettingsPage(fx.services);
        window->layout()->addWidget(settings);
        QTest::mouseClick(child<QPushButton>(settings, "editProfile"), Qt::LeftButton);
        // A QPointer because the dialog is deleted after a successful save: it turns null then,
        // which the wait below uses as the sign that saving is over.
        QPointer<ProfileEditor> editor = settings->profileEditor();
        QVERIFY(editor);
        QTRY_VERIFY(editor->isVisible());
        QCOMPARE(editor->width(), 420);
        QVERIFY(editor->isModal());

        child<QLineEdit>(editor, "profileName")->setText(QStringLiteral("  新名字 "));
        QTest::keyClick(child<QLineEdit>(editor, "profileName"), Qt::Key_Return);
        QVERIFY(editor->isSaving());
        auto *save = child<QPushButton>(editor, "profileSave");
        QCOMPARE(save->text(), QStringLiteral("保存中…"));
        QVERIFY(!save->isEnabled());
        QVERIFY(!child<QPushButton>(editor, "profileCancel")->isEnabled());
        QVERIFY(!child<QLineEdit>(editor, "profileName")->isEnabled());
        // Neither Escape nor closing the window ends a save.
        QTest::keyClick(editor, Qt::Key_Escape);
        // Goes through the close event, another route than Escape; both have to be refused while a
        // save is running.
        editor->close();
        QVERIFY(editor->isVisible());

        QTRY_VERIFY(!editor);
        // "  新名字 " was typed, so this also shows that the name is trimmed before it is stored.
        QCOMPARE(fx.appState().displayName(), QStringLiteral("新名字"));
        // The page was never told to refresh; its row follows the change in the state.
        QCOMPARE(child<QLabel>(settings, "roleRowValue")->text(), QStringLiteral("新名字"));
    }

    // The expected list has five texts in a fixed order, matched one by one in the test. Phones
    // keep three digits at the front and four at the end, as in 138****0001. Role titles are
    // translated, while personal and organization names stay as the account has them.
    void settingsRows_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<bool>("zh");
        QTest::addColumn<QStringList>("expected"); // account, phone, role title, role line, organization
        QTest::newRow("collector") << "collector" << true
                                   << QStringList{u"collector"_s, u"138****0001"_s, u"组织操作员"_s, u"演示采集员"_s,
                                                  u"演示采集组织"_s};
        QTest::newRow("collector, English") << "collector" << false
                                            << QStringList{u"collector"_s, u"138****0001"_s, u"Organization operator"_s,
                                                           u"演示采集员"_s, u"演示采集组织"_s};
        QTest::newRow("system administrator") << "sysadmin" << false
                                              << QStringList{u"sysadmin"_s, u"138****0005"_s, u"System administrator"_s,
                                                             u"系统管理员"_s, u"No organization assigned"_s};
    }

    void settingsRows()
    {
        QFETCH(QString, account);
        QFETCH(bool, zh);
        QFETCH(QStringList, expected);
        ScreenFixture fx;
        fx.signIn(account);
        auto window = hostWindow();
        auto *page = new SettingsPage(fx.services);
        window->layout()->addWidget(page);
        window->show();
        // Set after the page is shown, so the English rows also test that an open page is
        // relabelled.
        fx.appState().setZh(zh);

        const auto value = [page](const char *row) { return child<QLabel>(page, row)->text(); };
        // The role's title is taken as the first label inside "roleRow", so the order of the
        // labels in that row matters here.
        QCOMPARE((QStringList{value("accountRowValue"), value("phoneRowValue"),
                              child<QWidget>(page, "roleRow")->findChildren<QLabel *>()[0]->text(),
                              value("roleRowValue"), value("organizationRowValue")}),
                 expected);
        QVERIFY(child<QWidget>(page, "phoneRow")->isVisible());
        QVERIFY(child<QWidget>(page, "roleRow")->isVisible());
        // A literal that has to change with the application's version, whereas the commit below is
        // compared with buildCommit() because it differs from build to build.
        QCOMPARE(value("versionRowValue"), QStringLiteral("1.5.4"));
        // What a problem report quotes, selectable to be copied.
        QCOMPARE(value("productRowValue"), zh ? QStringLiteral("Ondrel 上传") : QStringLiteral("Ondrel Upload"));
        QCOMPARE(value("commitRowValue"), buildCommit());
        QVERIFY(child<QLabel>(page, "commitRowValue")->textInteractionFlags() & Qt::TextSelectableByMouse);
        // Without saved queues from another service the history section is hidden altogether, not
        // shown empty.
        QVERIFY(!child<QWidget>(page, "previousServiceHistory")->isVisible());
        QCOMPARE(page->historyRows(), Rows{});
        QCOMPARE(child<QPushButton>(page, "signOut")->text(), zh ? QStringLiteral("退出") : QStringLiteral("Sign out"));

        // The dropdowns drive the state, and follow it.
        auto *appearance = child<QComboBox>(page, "appearance");
        // The entries carry the theme as an int, so the enum has to be cast for findData() to
        // match it.
        QVERIFY(choose(appearance, static_cast<int>(ThemeMode::light)));
        QCOMPARE(fx.appState().themeMode(), ThemeMode::light);
        auto *language = child<QComboBox>(page, "language");
        // The entries carry a bool, true for Chinese, so !zh always picks the language not in use.
        QVERIFY(choose(language, !zh));
        QCOMPARE(fx.appState().zh(), !zh);
        QCOMPARE(language->currentText(), zh ? QStringLiteral("English") : QStringLiteral("中文"));
        // Relabelling must not lose the selection: the light theme chosen above is still current,
        // now named in the other language.
        QCOMPARE(appearance->currentText(), zh ? QStringLiteral("Light") : QStringLiteral("浅色"));
        fx.appState().setTheme(ThemeMode::system);
        // This is the opposite direction: the state was changed by code, and the dropdown moves to
        // its first entry, the system theme, on its own.
        QCOMPARE(appearance->currentIndex(), 0);
    }

    // Signing out is held back for as long as a transfer runs, both by the button and by the
    // page's signOut() itself.
    void signOutWaitsForTransfers()
    {
        ScreenFixture fx;
        fx.signIn();
        auto window = hostWindow();
        auto *page = new SettingsPage(fx.services);
        window->layout()->addWidget(page);
        window->show();
        auto *signOut = child<QPushButton>(page, "signOut");
        auto *note = child<QLabel>(page, "signOutBlocked");
        QVERIFY(signOut->isEnabled());
        QVERIFY(!note->isVisible());

        // A slow service keeps the upload running while the screen is looked at.
        fx.service().faults().setThroughputCap(20'000);
        AppState &state = fx.appState();
        const dev::MadeCapture made = fx.capture("stereo", 2'000'000);
        const QString id = queueCapture(state, made);

        QTRY_VERIFY(state.hasActiveTransfers());
        QVERIFY(!signOut->isEnabled());
        QVERIFY(note->isVisible());
        QCOMPARE(note->text(), QStringLiteral("请先暂停上传，等待传输停止后再退出。"));
        // Called directly to get past the disabled button: the page must refuse by itself and
        // leave the session alone.
        page->signOut();
        QVERIFY(state.signedIn());

        state.pauseJob(id);
        // A pause does not end the transfer at once; the button waits for the transfer to have
        // stopped, not for the request to pause. The slow service is why the wait is allowed 30
        // seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!state.hasActiveTransfers(), 30000);
        QVERIFY(signOut->isEnabled());
        QVERIFY(!note->isVisible());
        QTest::mouseClick(signOut, Qt::LeftButton);
        QTRY_VERIFY(!state.signedIn());
    }

    // Uses an AppState of its own, because the saved queues must already be in the preferences
    // when the state is restored.
    void previousServiceHistory()
    {
        ScreenFixture fx;
        // A profile that once used another service keeps that queue as history.
        Json saved = Json::object();
        // Queues are stored under a key that is itself JSON text, an array of service address and
        // user. This address differs from fx.base, which is what makes its jobs history instead of
        // uploads to resume.
        saved[Json::array({"http://old.example/ondrel", "user:7"}).dump()] =
            Json::array({jobJson("never", std::nullopt), jobJson("started", 42)});
        auto prefs = std::make_shared<MemoryPreferenceStore>(
            PreferenceValues{{QStringLiteral("saved_queues"), qs(saved.dump())}});
        AppState state(prefs, std::make_shared<MemorySecretStore>(), fx.base);
        // Reads the stored preferences into the state, and must finish before the page is built,
        // as the history is checked without waiting.
        await(state.restore());
        UiServices services{state, fx.notices, fx.urls, fx.folders};
        {
            // The inner scope destroys the window and its page before the state is shut down, so
            // no screen is left reading a state that is closing.
            auto window = hostWindow();
            auto *page = new SettingsPage(services);
            window->layout()->addWidget(page);
            window->show();

            QVERIFY(child<QWidget>(page, "previousServiceHistory")->isVisible());
            // Each row is the session id, then the folder and the old service's number on a second
            // line. "never" had no upload id and shows a dash, "started" shows 42.
            QCOMPARE(page->historyRows(), (Rows{{u"S_never"_s, u"/captures/never\n旧服务数据编号: —"_s},
                                                {u"S_started"_s, u"/captures/started\n旧服务数据编号: 42"_s}}));
            // Collapsed until opened.
            auto *list = child<QWidget>(page, "historyList");
            QVERIFY(!list->isVisible());
            child<QToolButton>(page, "historyToggle")->click();
            QVERIFY(list->isVisible());

            state.setZh(false);
            // Row 1 is "started". Only the caption in front of the number is translated; folder
            // and number stay.
            QCOMPARE(page->historyRows()[1].second, QStringLiteral("/captures/started\nPrevious remote ID: 42"));
            QCOMPARE(child<QToolButton>(page, "historyToggle")->text(),
                     QStringLiteral("Previous service history (local only)"));
            // Signed out here: no account, no organization.
            QCOMPARE(child<QLabel>(page, "accountRowValue")->text(), QStringLiteral("—"));
            QVERIFY(!child<QWidget>(page, "phoneRow")->isVisible());
            QVERIFY(!child<QWidget>(page, "roleRow")->isVisible());
        }
        // Awaited while the state is still alive, so its pending work ends before the destructor
        // runs.
        await(state.shutdown());
    }
};

// Written out instead of using QTEST_MAIN so that the application's style and theme are in place
// before any widget is made. The arguments are passed on, so a single test can be named on the
// command line, and a failure gives a nonzero exit code.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(ondrel::ondrelStyle());
    ondrel::applyTheme(app, ondrel::ondrelTheme(false));
    DevicesSettingsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_devices_settings.moc"
