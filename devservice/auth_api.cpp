/*
 * Registers the HTTP routes for sign-in, one-time codes, registration, password reset and the
 * profile, along with the bearer-token check and the minimum-version value they use. The POST
 * handlers parse a JSON body, pull out its fields and hand them to the account store in
 * ServiceContext, which does its own locking. Replies that sign someone in share one shape, built
 * by signInJson. The profile routes first turn the token into an account with requireAccount, then
 * go back to the store with its id.
 */
#include "router.h"
#include "service_context.h"

#include <charconv>
#include <stdexcept>

namespace ondrel::dev {

namespace {

// The lifetime comes in separately because SignIn carries just the token and the user. It is sent
// in seconds: the store's default of 12 * 3600 gives an expires_in of 43200.
Json signInJson(const SignIn &signIn, std::chrono::seconds lifetime)
{
    return Json{{"access_token", signIn.token},
                {"token_type", "bearer"},
                {"expires_in", lifetime.count()},
                {"user", signIn.user}};
}

} // namespace

VersionPolicy::VersionPolicy(std::string minimum)
{
    set(minimum);
}

// Walks the text from dot to dot: "1.4.0" yields 1, 4 and 0, so parts ends at 3. The lock is taken
// after the checks, so a rejected value throws and leaves the previous minimum in force.
void VersionPolicy::set(const std::string &minimum)
{
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = minimum.find('.', start);
        const std::string piece = minimum.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        unsigned number = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        // The end test rejects leftovers such as "4b", and ec catches a number too large for
        // unsigned. For "1.4." start equals the length, so substr returns an empty piece, which
        // throws too.
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size())
            throw std::invalid_argument("version must be major.minor.patch: " + minimum);
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts != 3) throw std::invalid_argument("version must be major.minor.patch: " + minimum);
    const std::lock_guard lock(mutex);
    value = minimum;
}

std::string VersionPolicy::get() const
{
    // Copied under the lock, since set may replace the string from another thread.
    const std::lock_guard lock(mutex);
    return value;
}

Account ServiceContext::requireAccount(const Request &request) const
{
    const std::string header = request.header("authorization");
    constexpr std::string_view scheme = "Bearer ";
    // "Bearer abc" passes "abc" to the store; the strict > turns away a header with the scheme and
    // no token. Missing, unknown and expired tokens end in the same 401.
    if (header.size() > scheme.size() && header.compare(0, scheme.size(), scheme) == 0) {
        if (auto account = accounts.accountForToken(header.substr(scheme.size()))) return *account;
    }
    throw HttpError(401, "登录已失效，请重新登录");
}

// The handlers keep a reference to ctx, so it must outlive the router. basePath is read once,
// here.
void addAuthRoutes(Router &router, ServiceContext &ctx)
{
    const std::string base = ctx.basePath + "/api/auth";
    router.add("POST", base + "/login/password", [&ctx](Request &r) {
        const Json body = parseJsonObject(r);
        const std::string username = requireString(body, "username");
        const std::string password = requireString(body, "password");
        // trimmed serves just the blank test: the name goes on as typed, and a password of spaces
        // counts as filled in.
        if (trimmed(username).empty() || password.empty()) throw HttpError(422, "请填写账号和密码");
        return Response::json(200,
                              signInJson(ctx.accounts.loginPassword(username, password), ctx.accounts.tokenLifetime()));
    });
    router.add("POST", base + "/login", [&ctx](Request &r) {
        const Json body = parseJsonObject(r);
        const std::string phone = requireString(body, "phone");
        const std::string code = requireString(body, "code");
        return Response::json(200, signInJson(ctx.accounts.loginCode(phone, code), ctx.accounts.tokenLifetime()));
    });
    router.add("POST", base + "/otp", [&ctx](Request &r) {
        const Json body = parseJsonObject(r);
        const std::string phone = requireString(body, "phone");
        const std::string purpose = requireString(body, "purpose");
        const std::string code = ctx.accounts.issueCode(phone, purpose);
        return Response::json(200, Json{{"sent", true}, {"expires_in", 300}, {"dev_code", code}});
    });
    router.add("POST", base + "/register", [&ctx](Request &r) {
        const Json body = parseJsonObject(r);
        const std::string phone = requireString(body, "phone");
        const std::string code = requireString(body, "code");
        const std::string displayName = trimmed(requireString(body, "display_name"));
        const std::string password = requireString(body, "password");
        const auto organizationId = optionalInteger(body, "organization_id");
        auto organizationName = optionalString(body, "organization_name");
        if (organizationName) organizationName = trimmed(*organizationName);
        return Response::json(200, signInJson(ctx.accounts.registerAccount(phone, code, displayName, password,
                                                                           organizationId, organizationName),
                                              ctx.accounts.tokenLifetime()));
    });
    router.add("POST", base + "/password/reset", [&ctx](Request &r) {
        const Json body = parseJsonObject(r);
        const std::string phone = requireString(body, "phone");
        const std::string code = requireString(body, "code");
        const std::string password = requireString(body, "password");
        return Response::json(
            200, signInJson(ctx.accounts.resetPassword(phone, code, password), ctx.accounts.tokenLifetime()));
    });
    router.add("GET", base + "/organizations",
               [&ctx](Request &) { return Response::json(200, ctx.accounts.organizationsOpenForRegistration()); });
    router.add("GET", base + "/uploader-version", [&ctx](Request &) {
        Response res = Response::json(200, Json{{"minimum_version", ctx.version.get()}});
        // Keeps caches from answering with an old minimum after version.set.
        res.headers.emplace_back("Cache-Control", "no-store");
        return res;
    });
    router.add("GET", base + "/me", [&ctx](Request &r) {
        const Account account = ctx.requireAccount(r);
        return Response::json(200, ctx.accounts.userJson(account.id));
    });
    router.add("PATCH", base + "/profile", [&ctx](Request &r) {
        // Comes before parsing, so a request without a valid token gets 401 even if its JSON is
        // broken.
        const Account account = ctx.requireAccount(r);
        const Json body = parseJsonObject(r);
        return Response::json(200,
                              ctx.accounts.updateDisplayName(account.id, trimmed(requireString(body, "display_name"))));
    });
}

} // namespace ondrel::dev
