#include "decryption.h"
#include "devices.h"
#include "faults.h"
#include "recorder.h"
#include "router.h"
#include "service_context.h"
#include "uploads.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ondrel::dev {

void addControlRoutes(Router &router, ServiceContext &ctx)
{
    const std::string base = ctx.basePath + "/_dev";

    router.add("GET", base + "/faults", [&ctx](Request &) { return Response::json(200, ctx.faults.describe()); });
    router.add("POST", base + "/faults", [&ctx](Request &r) {
        try {
            ctx.faults.apply(parseJsonObject(r));
        } catch (const nlohmann::json::exception &e) {
            throw HttpError(422, e.what());
        }
        return Response::json(200, ctx.faults.describe());
    });
    router.add("DELETE", base + "/faults", [&ctx](Request &) {
        ctx.faults.clearRules();
        return Response::json(200, ctx.faults.describe());
    });
    router.add("GET", base + "/requests", [&ctx](Request &) { return Response::json(200, ctx.recorder.toJson()); });
    router.add("DELETE", base + "/requests", [&ctx](Request &) {
        ctx.recorder.clear();
        return Response::empty(204);
    });
    router.add("GET", base + "/uploads", [&ctx](Request &) { return Response::json(200, ctx.uploads.snapshotJson()); });
    router.add("POST", base + "/settings", [&ctx](Request &r) {
        const Json body = parseJsonObject(r);
        if (const auto version = optionalString(body, "minimum_version")) {
            try {
                ctx.version.set(*version);
            } catch (const std::invalid_argument &e) {
                throw HttpError(422, e.what());
            }
        }
        if (const auto size = optionalInteger(body, "part_size")) {
            if (*size < 1) throw HttpError(422, "part_size must be positive");
            ctx.uploads.setPartSize(static_cast<std::uint64_t>(*size));
        }
        if (const auto decoys = body.find("derived_decoys"); decoys != body.end() && decoys->is_boolean())
            ctx.uploads.setDerivedDecoys(decoys->get<bool>());
        if (body.value("expire_tokens", false)) ctx.accounts.expireAllTokens();
        return Response::json(200, Json{{"minimum_version", ctx.version.get()}, {"part_size", ctx.uploads.partSize()}});
    });
    // What a device holds to wrap the content key of an encrypted capture; make-capture fetches it from here.
    router.add("GET", base + "/devices/{}/public-key", [&ctx](Request &r) {
        const std::string &asked = r.params.at(0);
        if (asked.empty() || asked.size() > 64 ||
            !std::all_of(asked.begin(), asked.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
            throw HttpError(422, "the serial must be 1 to 64 letters and digits");
        // The preview-key route unwraps with the key of the registered spelling, so a known device is looked up
        // loosely; an unknown serial gets a key of its own, made now.
        const auto device = ctx.devices.findLoosely(asked);
        return Response::text(200, ctx.keys.publicKeyPem(device ? device->serial : asked));
    });
}

} // namespace ondrel::dev
