/*
 * Maps the upload HTTP routes onto UploadStore, which holds the state and makes the decisions
 * about sessions, files and parts. A client creates a session, initialises a file, sends its
 * parts, completes the file and commits the session. A part travels either straight through the
 * API in one PUT, or by a presigned address to the object store routes, followed by an
 * acknowledgement. The API routes identify the caller by account; the object route relies on the
 * signature and answers errors in XML.
 */
#include "faults.h"
#include "presigner.h"
#include "router.h"
#include "service_context.h"
#include "uploads.h"

#include <charconv>

namespace ondrel::dev {

namespace {

// The whole segment must be a decimal number of at least 1: "0", "-1", "3x" and values too large
// for an int are answered with 404, as if no such route existed. The upper limit depends on the
// file and is checked by the store.
int partNumber(const Request &r, std::size_t index)
{
    const std::string &text = r.params.at(index);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1) throw HttpError(404, "Not Found");
    return value;
}

Response objectStoreError(int status, const std::string &code, const std::string &message)
{
    return Response::text(status,
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
                              message + "</Message></Error>",
                          "application/xml");
}

// Gives no value for a missing, malformed or overflowing header, which skips the early size check;
// the store still compares the size actually received.
std::optional<std::uint64_t> declaredLength(const Request &r)
{
    const std::string text = r.header("content-length");
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Presigner::Target objectTarget(const Request &r)
{
    return Presigner::Target{r.idParam(0), r.idParam(1), partNumber(r, 2)};
}

} // namespace

void addUploadRoutes(Router &router, ServiceContext &ctx)
{
    const std::string base = ctx.basePath + "/api/collect/uploads";

    router.add("POST", base, [&ctx](Request &r) {
        const Account account = ctx.requireAccount(r);
        // The store picks the status as well as the body; a new session gives 201.
        const auto [status, reply] = ctx.uploads.create(account.id, parseJsonObject(r));
        return Response::json(status, reply);
    });
    router.add("GET", base + "/{}/detail", [&ctx](Request &r) {
        const Account account = ctx.requireAccount(r);
        return Response::json(200, ctx.uploads.detail(account.id, r.idParam(0)));
    });
    router.add("POST", base + "/{}/files/{}/init", [&ctx](Request &r) {
        const Account account = ctx.requireAccount(r);
        return Response::json(200, ctx.uploads.initFile(account.id, r.idParam(0), r.idParam(1)));
    });
    router.add("GET", base + "/{}/files/{}/parts/{}", [&ctx](Request &r) {
        const Account account = ctx.requireAccount(r);
        const Presigner::Target target{r.idParam(0), r.idParam(1), partNumber(r, 2)};
        // Checked before signing, so an address is handed out only for a part that can be written
        // at this moment, and the size goes into the reply.
        const std::uint64_t size = ctx.uploads.checkPart(account.id, target.upload, target.file, target.part);
        // A null url with 200 tells the client that presigning is off; the PUT route on this same
        // path takes the part instead.
        if (!ctx.faults.presignEnabled())
            return Response::json(200, Json{{"url", nullptr}, {"headers", Json::object()}, {"part", target.part}});
        const auto ttl = ctx.faults.presignLifetime();
        const std::string url =
            ctx.objectStoreOrigin() + ctx.presigner.signedPath(target, std::chrono::system_clock::now() + ttl);
        return Response::json(200, Json{{"url", url},
                                        {"headers", Json{{"Content-Type", "application/octet-stream"}}},
                                        {"expires_in", ttl.count()},
                                        {"part", target.part},
                                        {"size", size}});
    });
    // The first handler runs before the body is read: returning nothing lets the body through,
    // while a response or an exception ends the request there. The second handler runs with the
    // body already streamed to a file.
    router.addStreaming(
        "PUT", base + "/{}/files/{}/parts/{}",
        [&ctx](Request &r) -> std::optional<Response> {
            const Account account = ctx.requireAccount(r);
            const std::uint64_t expected =
                ctx.uploads.checkPart(account.id, r.idParam(0), r.idParam(1), partNumber(r, 2));
            // A wrong declared length is refused before the body is read, not after storing all of it.
            if (const auto declared = declaredLength(r); declared && *declared != expected)
                throw partSizeMismatch(expected, *declared);
            return std::nullopt;
        },
        [&ctx](Request &r) {
            // Account and part are worked out again, and the store repeats its checks, because the
            // session may have changed while the body was arriving.
            const Account account = ctx.requireAccount(r);
            return Response::json(
                200, ctx.uploads.putDirectPart(account.id, r.idParam(0), r.idParam(1), partNumber(r, 2), *r.streamed));
        });
    router.add("POST", base + "/{}/files/{}/parts/{}/ack", [&ctx](Request &r) {
        const Account account = ctx.requireAccount(r);
        const Json body = parseJsonObject(r);
        return Response::json(200, ctx.uploads.ackPart(account.id, r.idParam(0), r.idParam(1), partNumber(r, 2),
                                                       requireString(body, "etag")));
    });
    router.add("POST", base + "/{}/files/{}/complete", [&ctx](Request &r) {
        const Account account = ctx.requireAccount(r);
        const Json body = parseJsonObject(r);
        // An absent hash becomes an empty string, for which completeFile falls back to the hash
        // declared at creation.
        const std::string sha256 = optionalString(body, "sha256").value_or("");
        return Response::json(200, ctx.uploads.completeFile(account.id, r.idParam(0), r.idParam(1), sha256));
    });
    router.add("POST", base + "/{}/commit", [&ctx](Request &r) {
        const Account account = ctx.requireAccount(r);
        const Json body = parseJsonObject(r);
        const auto validate = body.find("validate_data");
        // Only a JSON true switches validation on; a missing field, a number or the string "true"
        // counts as false.
        const bool validateData = validate != body.end() && validate->is_boolean() && validate->get<bool>();
        return Response::json(200, ctx.uploads.commit(account.id, r.idParam(0), validateData));
    });

    // The object store behind the presigned addresses: no bearer token, only the signature.
    router.addStreaming(
        "PUT", "/objects/{}/{}/{}",
        [&ctx](Request &r) -> std::optional<Response> {
            const Presigner::Target target = objectTarget(r);
            const auto expires = r.query.find("expires");
            const auto signature = r.query.find("signature");
            if (expires == r.query.end() || signature == r.query.end())
                return objectStoreError(403, "AccessDenied", "Missing signature");
            switch (
                ctx.presigner.verify(target, expires->second, signature->second, std::chrono::system_clock::now())) {
            case Presigner::Verdict::valid:
                break;
            case Presigner::Verdict::expired:
                return objectStoreError(403, "AccessDenied", "Request has expired");
            case Presigner::Verdict::badSignature:
                return objectStoreError(403, "SignatureDoesNotMatch", "Signature does not match");
            }
            // The store reports problems as HttpError, turned here into the XML form. A 404 stays
            // 404 and every other status becomes 409, so a part number out of range, 400 in the
            // store, reaches the client as 409.
            try {
                ctx.uploads.checkObjectTarget(target.upload, target.file, target.part);
            } catch (const HttpError &e) {
                return objectStoreError(e.status() == 404 ? 404 : 409, "InvalidPart", e.what());
            }
            return std::nullopt;
        },
        [&ctx](Request &r) {
            const Presigner::Target target = objectTarget(r);
            // A part that passed the first handler can still be refused here, for instance when
            // the file began finalizing while the body was on its way.
            try {
                const std::string etag = ctx.uploads.putObject(target.upload, target.file, target.part, *r.streamed);
                Response ok = Response::empty(200);
                // HTTP puts entity tags in quotes. The client may send the value back as it
                // stands, since ackPart strips them.
                ok.headers.emplace_back("ETag", "\"" + etag + "\"");
                return ok;
            } catch (const HttpError &e) {
                return objectStoreError(e.status() == 404 ? 404 : 409, "InvalidPart", e.what());
            }
        });
}

} // namespace ondrel::dev
