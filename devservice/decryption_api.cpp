#include "crypto.h"
#include "decryption.h"
#include "devices.h"
#include "router.h"
#include "service_context.h"

namespace ondrel::dev {

namespace {

struct Subject
{
    Account account;
    Device device;
    DecryptionPermission permission;
};

Subject subjectOf(ServiceContext &ctx, const Request &r, const Json &body)
{
    Subject s;
    s.account = ctx.requireAccount(r);
    const auto device = ctx.devices.findLoosely(requireString(body, "sn"));
    if (!device) throw HttpError(404, "设备未登记");
    s.device = *device;
    s.permission = ctx.keys.permission(s.account.id, s.device.serial);
    return s;
}

} // namespace

void addDecryptionRoutes(Router &router, ServiceContext &ctx)
{
    const std::string base = ctx.basePath + "/api/customer-decryption";

    router.add("POST", base + "/app-permission", [&ctx](Request &r) {
        const Subject s = subjectOf(ctx, r, parseJsonObject(r));
        return Response::json(200, Json{{"sn", s.device.serial},
                                        {"device_name", s.device.modelName},
                                        {"preview_allowed", s.permission.previewAllowed},
                                        {"allowed", s.permission.exportAllowed}});
    });
    router.add("POST", base + "/app-private-key", [&ctx](Request &r) {
        const Subject s = subjectOf(ctx, r, parseJsonObject(r));
        if (!s.permission.exportAllowed) throw HttpError(403, "当前账号无权导出该设备的解密数据");
        Response res = Response::text(200, ctx.keys.privateKeyPem(s.device.serial), "application/x-pem-file");
        res.headers.emplace_back("Cache-Control", "no-store");
        return res;
    });
    router.add("POST", base + "/app-preview-key", [&ctx](Request &r) {
        const Json body = parseJsonObject(r);
        const Subject s = subjectOf(ctx, r, body);
        if (!s.permission.previewAllowed) throw HttpError(403, "当前账号无权预览该设备的加密视频");
        std::string wrapped;
        try {
            wrapped = base64Decode(requireString(body, "envelope_base64"));
        } catch (const std::invalid_argument &) {
            throw HttpError(400, "envelope_base64 不是有效的 Base64");
        }
        if (wrapped.size() != 256) throw HttpError(400, "envelope 长度应为 256 字节");
        std::string key;
        try {
            key = ctx.keys.unwrap(s.device.serial, wrapped);
        } catch (const std::runtime_error &) {
            throw HttpError(400, "任务密钥无法用该设备的密钥解封");
        }
        if (key.size() != 16) throw HttpError(400, "任务密钥长度无效");
        Json reply{{"sn", s.device.serial}, {"algorithm", "AES-128-GCM"}, {"key_base64", base64Encode(key)}};
        std::fill(key.begin(), key.end(), '\0');
        Response res = Response::json(200, reply);
        res.headers.emplace_back("Cache-Control", "no-store");
        return res;
    });
}

} // namespace ondrel::dev
