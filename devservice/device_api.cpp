/*
 * Answers the device and label requests under /api/collect by handing them to the stores in the
 * service context. Handlers ask for the account first, except lookup, which checks a fault switch
 * before that. The registry throws its own HttpError for a bad or conflicting registration, so the
 * handlers hold little logic.
 */
#include "devices.h"
#include "faults.h"
#include "labels.h"
#include "router.h"
#include "service_context.h"

namespace ondrel::dev {

void addDeviceRoutes(Router &router, ServiceContext &ctx)
{
    const std::string base = ctx.basePath + "/api/collect";

    // The handlers keep a reference to ctx, so it must outlive their use by the router.
    router.add("GET", base + "/labels", [&ctx](Request &r) {
        ctx.requireAccount(r);
        return Response::json(200, ctx.labels.listJson());
    });
    router.add("GET", base + "/device-names", [&ctx](Request &r) {
        ctx.requireAccount(r);
        return Response::json(200, ctx.devices.modelsJson());
    });
    router.add("GET", base + "/me/devices", [&ctx](Request &r) {
        const Account account = ctx.requireAccount(r);
        return Response::json(200, ctx.devices.myDevicesJson(account.id));
    });
    router.add("GET", base + "/devices", [&ctx](Request &r) {
        ctx.requireAccount(r);
        return Response::json(200, ctx.devices.allDevicesJson());
    });
    router.add("GET", base + "/devices/lookup", [&ctx](Request &r) {
        // With the switch off the service behaves as one that has no lookup route at all.
        if (!ctx.faults.lookupAvailable()) throw HttpError(404, "Not Found");
        // Comes after the switch, so with lookup off a caller without an account gets the 404 too.
        ctx.requireAccount(r);
        const auto serial = r.query.find("serial");
        // A serial made of blanks counts as missing.
        if (serial == r.query.end() || trimmed(serial->second).empty()) throw HttpError(422, "缺少参数 serial");
        return Response::json(200, ctx.devices.lookupJson(serial->second));
    });
    router.add("POST", base + "/devices", [&ctx](Request &r) {
        const Account account = ctx.requireAccount(r);
        const auto [status, reply] = ctx.devices.registerDevice(account.id, parseJsonObject(r));
        return Response::json(status, reply);
    });
}

} // namespace ondrel::dev
