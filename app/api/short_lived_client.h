#pragma once

#include "api/ondrel_api.h"

#include <memory>

namespace ondrel {

// Closes a client made for one call when that call ends, on every path.
class ShortLivedClient final
{
public:
    ShortLivedClient(const QString &address, std::chrono::milliseconds timeout, const ApiSettings &settings)
        : api(OndrelApi::create(address, QString(), timeout, settings))
    {
    }
    ~ShortLivedClient() { api->close(); }
    Q_DISABLE_COPY_MOVE(ShortLivedClient)

    OndrelApi &operator*() const { return *api; }
    OndrelApi *operator->() const { return api.get(); }

private:
    std::shared_ptr<OndrelApi> api;
};

} // namespace ondrel
