/*
 * Checks that a coroutine can await a QTimer and return a value through the blocking waitFor(),
 * and that ordered_json writes members in insertion order, "b" before "a".
 */
#include <QCoroTask>
#include <QCoroTimer>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

class CoroSmoke : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void awaitsTimer()
    {
        auto task = []() -> QCoro::Task<int> {
            QTimer t;
            t.setSingleShot(true);
            t.start(5);
            co_await t;
            co_return 42;
        }();
        QCOMPARE(QCoro::waitFor(task), 42);
        nlohmann::ordered_json j{{"b", 1}, {"a", 2}};
        QCOMPARE(QString::fromStdString(j.dump()), QStringLiteral("{\"b\":1,\"a\":2}"));
    }
};

QTEST_GUILESS_MAIN(CoroSmoke)
#include "test_coro_smoke.moc"
