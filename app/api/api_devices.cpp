#include "api/ondrel_api.h"

namespace ondrel {

QCoro::Task<Json> OndrelApi::myDevices() const
{
    const auto keepAlive = shared_from_this();
    co_return (co_await request(QByteArrayLiteral("GET"), QStringLiteral("/api/collect/me/devices")))
        .object("my devices");
}

QCoro::Task<std::vector<Json>> OndrelApi::deviceNames() const
{
    const auto keepAlive = shared_from_this();
    const Json list = (co_await request(QByteArrayLiteral("GET"), QStringLiteral("/api/collect/device-names")))
                          .array("device models");
    std::vector<Json> models;
    models.reserve(list.size());
    for (const Json &model : list) {
        if (!model.is_object()) {
            throw TypeError(QStringLiteral("device models: expected objects, got ") + describeShape(model));
        }
        models.push_back(model);
    }
    co_return models;
}

QCoro::Task<Json> OndrelApi::createDevice(Json body) const
{
    const auto keepAlive = shared_from_this();
    co_return (
        co_await request(QByteArrayLiteral("POST"), QStringLiteral("/api/collect/devices"), withJson(std::move(body))))
        .object("device registration");
}

} // namespace ondrel
