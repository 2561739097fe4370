#pragma once

#include "api/ondrel_api.h"
#include "recording_clock.h"
#include "support/coro_wait.h"
#include "support/scripted_http_server.h"

#include <QTest>

#include <memory>

namespace ondrel::testing {

// A fresh loopback server and a clock that does not sleep, per test function.
class ApiFixture
{
public:
    void start()
    {
        server = std::make_unique<ScriptedHttpServer>();
        clock = std::make_shared<RecordingClock>();
    }

    void stop()
    {
        server.reset();
        clock.reset();
    }

    ApiSettings settings() const
    {
        ApiSettings result;
        result.clock = clock;
        return result;
    }

    std::shared_ptr<OndrelApi> client(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                      const QString &token = QStringLiteral("tok")) const
    {
        return OndrelApi::create(server->baseUrl(), token, timeout, settings());
    }

    RecordedRequest onlyRequest() const
    {
        const auto all = server->requests();
        if (all.size() != 1)
            QTest::qFail(qPrintable(QStringLiteral("expected one request, got %1").arg(all.size())), __FILE__,
                         __LINE__);
        return all.value(0);
    }

    std::unique_ptr<ScriptedHttpServer> server;
    std::shared_ptr<RecordingClock> clock;
};

inline QByteArray dumped(const Json &value)
{
    return QByteArray::fromStdString(value.dump());
}

} // namespace ondrel::testing
