#include "service_fixture.h"
#include "test_support.h"

#include <QTest>
#include <QUrl>

#include <map>
#include <set>

using namespace ondrel::dev;
using namespace ondrel::dev::testing;

namespace {

Json registrationBody(const std::string &name, const std::string &serial)
{
    return Json{{"name", name}, {"serial_number", serial}, {"device_type", "orbbec_ego"}};
}

std::set<std::string> serialsOf(const Json &myDevices)
{
    std::set<std::string> out;
    for (const Json &d : myDevices["devices"])
        out.insert(d["serial_number"].get<std::string>());
    return out;
}

} // namespace

class TestDevices final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void labelsFormThreeLevels()
    {
        RunningService s;
        const Json labels = s.signedIn("collector").get("/api/collect/labels").json();
        std::map<std::int64_t, int> levelOf;
        for (const Json &l : labels)
            levelOf[l["id"].get<std::int64_t>()] = l["level"].get<int>();
        std::set<int> levels;
        for (const Json &l : labels) {
            const int level = l["level"].get<int>();
            levels.insert(level);
            QVERIFY(l["title"].is_string() && l["name"].is_string());
            if (level == 1)
                QVERIFY(l["parent_id"].is_null());
            else
                QCOMPARE(levelOf.at(l["parent_id"].get<std::int64_t>()), level - 1);
        }
        QCOMPARE(levels, (std::set<int>{1, 2, 3}));
    }

    void myDevicesShowsTheBoundOnesAndTheDefault()
    {
        RunningService s;
        const Json mine = s.signedIn("collector").get("/api/collect/me/devices").json();
        QCOMPARE(serialsOf(mine), (std::set<std::string>{"ST2A0001", "VSE4A0001"}));
        int defaults = 0;
        for (const Json &d : mine["devices"]) {
            defaults += d["is_default"].get<bool>() ? 1 : 0;
            QVERIFY(d["kit"] == "stereo" || d["kit"] == "quad");
        }
        QCOMPARE(defaults, 1);
        QVERIFY(s.signedIn("admin").get("/api/collect/me/devices").json()["devices"].empty());
    }

    void lookup_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("bound");
        QTest::addColumn<bool>("hasTemplate");
        QTest::newRow("stereo, bound") << QStringLiteral("ST2A0001") << 200 << true << false;
        QTest::newRow("quad with template") << QStringLiteral("VSE4A0001") << 200 << true << true;
        QTest::newRow("unbound") << QStringLiteral("ST2A0002") << 200 << false << false;
        QTest::newRow("bound to another collector") << QStringLiteral("VSE4A0002") << 200 << true << false;
        QTest::newRow("surrounding blanks") << QStringLiteral(" ST2A0001 ") << 200 << true << false;
        QTest::newRow("unknown") << QStringLiteral("ST2A9999") << 404 << false << false;
    }

    void lookup()
    {
        QFETCH(QString, serial);
        QFETCH(int, status);
        QFETCH(bool, bound);
        QFETCH(bool, hasTemplate);
        RunningService s;
        const HttpClient c = s.signedIn("collector");
        const std::string encoded = QString::fromLatin1(QUrl::toPercentEncoding(serial)).toStdString();
        const HttpResult r = c.get("/api/collect/devices/lookup?serial=" + encoded);
        QCOMPARE(r.status, status);
        if (status != 200) {
            QCOMPARE(q(r.detailText()), QStringLiteral("设备未登记"));
            return;
        }
        const Json device = r.json();
        QCOMPARE(q(device["serial_number"].get<std::string>()), serial.trimmed());
        QCOMPARE(!device["collector_id"].is_null(), bound);
        QCOMPARE(device["collector_name"].is_string(), bound);
        QCOMPARE(device["data_format"].is_object(), hasTemplate);
        if (hasTemplate) {
            QVERIFY(device["data_format"]["template_id"].is_number_integer());
            QVERIFY(device["data_format"]["config"]["rules"].is_array());
        }
    }

    void lookupSwitchLeavesTheListFallback()
    {
        RunningService s;
        s.service().faults().setLookupAvailable(false);
        const HttpClient c = s.signedIn("collector");
        const HttpResult r = c.get("/api/collect/devices/lookup?serial=ST2A0001");
        QCOMPARE(r.status, 404);
        QCOMPARE(q(r.detailText()), QStringLiteral("Not Found"));
        const Json list = c.get("/api/collect/devices").json();
        std::map<std::string, bool> boundBySerial;
        for (const Json &d : list)
            boundBySerial[d["serial_number"].get<std::string>()] = !d["collector_id"].is_null();
        QCOMPARE(boundBySerial.size(), std::size_t(4));
        QVERIFY(boundBySerial.at("ST2A0001"));
        QVERIFY(!boundBySerial.at("ST2A0002"));
    }

    void conflictThenConfirmedTransfer()
    {
        RunningService s;
        const HttpClient me = s.signedIn("collector");
        const HttpClient holder = s.signedIn("collector2");
        const Json body = registrationBody("Vav 4", "VSE4A0002");

        const HttpResult conflict = me.post("/api/collect/devices", body);
        QCOMPARE(conflict.status, 409);
        const Json detail = conflict.json()["detail"];
        QCOMPARE(q(detail["code"].get<std::string>()), QStringLiteral("device_bound_to_other"));
        QVERIFY(detail["binding_id"].is_number_integer());
        QCOMPARE(detail["collector_id"].get<std::int64_t>(), s.service().accounts().findByUsername("collector2")->id);
        QCOMPARE(q(detail["collector_name"].get<std::string>()), QStringLiteral("另一位采集员"));
        QCOMPARE(q(detail["serial_number"].get<std::string>()), QStringLiteral("VSE4A0002"));
        QCOMPARE(q(detail["device_name"].get<std::string>()), QStringLiteral("Vav 4"));

        // A confirmation for a binding that is no longer current is another conflict, not a transfer.
        Json stale = body;
        stale["confirm_transfer"] = true;
        stale["expected_binding_id"] = detail["binding_id"].get<std::int64_t>() + 100;
        stale["expected_collector_id"] = detail["collector_id"];
        QCOMPARE(me.post("/api/collect/devices", stale).status, 409);
        QVERIFY(serialsOf(holder.get("/api/collect/me/devices").json()).contains("VSE4A0002"));

        Json confirmed = body;
        confirmed["confirm_transfer"] = true;
        confirmed["expected_binding_id"] = detail["binding_id"];
        confirmed["expected_collector_id"] = detail["collector_id"];
        const HttpResult moved = me.post("/api/collect/devices", confirmed);
        QCOMPARE(moved.status, 200);
        QCOMPARE(q(moved.json()["name"].get<std::string>()), QStringLiteral("Vav 4"));
        QVERIFY(serialsOf(me.get("/api/collect/me/devices").json()).contains("VSE4A0002"));
        QVERIFY(!serialsOf(holder.get("/api/collect/me/devices").json()).contains("VSE4A0002"));
        // The old holder now meets the conflict.
        QCOMPARE(holder.post("/api/collect/devices", body).status, 409);
    }

    void registration_data()
    {
        QTest::addColumn<QString>("body"); // JSON
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("usedName");
        QTest::newRow("new serial, known model")
            << QStringLiteral(R"({"name":"Duo S2","serial_number":"ST2A0100","device_type":"orbbec_ego"})") << 201
            << QStringLiteral("Duo S2");
        QTest::newRow("unbound device")
            << QStringLiteral(R"({"name":"Duo S2","serial_number":"ST2A0002","device_type":"orbbec_ego"})") << 200
            << QStringLiteral("Duo S2");
        QTest::newRow("registered under its own model")
            << QStringLiteral(R"({"name":"Duo S2","serial_number":"VSE4A0001","device_type":"orbbec_ego"})") << 200
            << QStringLiteral("Vav 4");
        QTest::newRow("new model with vendor and kit")
            << QStringLiteral(
                   R"({"name":"Tri X","serial_number":"TX0001","device_type":"orbbec_ego","vendor":"Acme","kit":"stereo"})")
            << 201 << QStringLiteral("Tri X");
        QTest::newRow("unknown model without vendor")
            << QStringLiteral(R"({"name":"Tri X","serial_number":"TX0002","device_type":"orbbec_ego"})") << 400
            << QString();
        QTest::newRow("serial with a slash")
            << QStringLiteral(R"({"name":"Duo S2","serial_number":"ST2/A","device_type":"orbbec_ego"})") << 422
            << QString();
    }

    void registration()
    {
        QFETCH(QString, body);
        QFETCH(int, status);
        QFETCH(QString, usedName);
        RunningService s;
        const HttpClient c = s.signedIn("collector");
        const Json request = Json::parse(body.toStdString());
        const HttpResult r = c.post("/api/collect/devices", request);
        QCOMPARE(r.status, status);
        const bool mine = serialsOf(c.get("/api/collect/me/devices").json()).contains(request["serial_number"]);
        QCOMPARE(mine, status < 300);
        if (status >= 300) return;
        QCOMPARE(q(r.json()["name"].get<std::string>()), usedName);
        bool modelListed = false;
        for (const Json &m : c.get("/api/collect/device-names").json())
            modelListed = modelListed || m["name"] == usedName.toStdString();
        QVERIFY(modelListed);
    }

    void modelCatalogueServesModelDetection()
    {
        RunningService s;
        const Json models = s.signedIn("collector").get("/api/collect/device-names").json();
        QVERIFY(models.is_array());
        int quadVav = 0;
        for (const Json &m : models) {
            QVERIFY(m["name"].is_string() && m["kit"].is_string());
            if (m["kit"] == "quad" && m["client_model"] == "Vav4") ++quadVav;
        }
        QCOMPARE(quadVav, 1);
    }
};

#include "test_devices.moc"

std::unique_ptr<QObject> makeDeviceTests()
{
    return std::make_unique<TestDevices>();
}
