/*
 * Logs each request in two steps: begin stores what the headers tell and hands out a sequence
 * number, and finish uses that number to add status, body, size and MD5. Masking happens before
 * anything reaches the shared vector, which the mutex guards along with the counter. Readers get
 * copies, or JSON built under the lock.
 */
#include "recorder.h"

namespace ondrel::dev {

namespace {

constexpr std::size_t maxRecordedBody = 64 * 1024;
// A long-running service keeps the latest requests only.
constexpr std::size_t maxEntries = 100000;

bool isSecretMember(const std::string &key)
{
    return key == "password" || key == "code"; // "code": one-time sign-in codes
}

// Works in place through nested objects and arrays. The recursion goes as deep as the JSON, which
// is why maskedBody checks the depth first.
void maskSecrets(Json &value)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretMember(it.key()) && it->is_string())
                *it = "***";
            else
                maskSecrets(*it);
        }
    } else if (value.is_array()) {
        for (Json &item : value)
            maskSecrets(item);
    }
}

std::string sizeOnly(const std::string &body)
{
    return "<" + std::to_string(body.size()) + " bytes>";
}

std::string maskedBody(const std::string &path, const std::string &body)
{
    // Too deep to mask or write without deep recursion; such bodies are refused as not JSON anyway.
    if (!jsonDepthWithinLimit(body)) return sizeOnly(body);
    // Bad input gives a discarded value, not an exception. Such text is kept up to 64 KiB and
    // recorded as empty above that, while on a sign-in route only its size is kept.
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        // Sign-in routes: a body that is not JSON may still hold a password or code in some other form.
        if (body.empty() || path.find("/api/auth/") == std::string::npos)
            return body.size() <= maxRecordedBody ? body : std::string();
        return sizeOnly(body);
    }
    maskSecrets(parsed);
    return dumpJson(parsed);
}

} // namespace

std::uint64_t Recorder::begin(const Request &request, bool tls)
{
    RecordedRequest r;
    r.method = request.method;
    r.path = request.path;
    r.target = request.target;
    r.query = request.query;
    r.headers = request.headers;
    // Keeps the scheme and hides the rest: "Bearer abc" becomes "Bearer ***", and a value without
    // a space becomes "***".
    if (const auto auth = r.headers.find("authorization"); auth != r.headers.end()) {
        const auto space = auth->second.find(' ');
        auth->second = (space == std::string::npos ? std::string() : auth->second.substr(0, space + 1)) + "***";
    }
    r.tls = tls;
    const std::lock_guard lock(mutex);
    r.sequence = nextSequence++;
    // Dropping the oldest 10000 at once means the costly shift of the vector happens once per
    // 10000 requests, not on each one at the limit.
    if (entries.size() >= maxEntries) entries.erase(entries.begin(), entries.begin() + maxEntries / 10);
    entries.push_back(std::move(r));
    return entries.back().sequence;
}

// Masking runs before the lock is taken, so a large body does not hold up other requests. If the
// entry was evicted or cleared meanwhile, nothing happens; clear does not reset the counter, so a
// late call cannot touch another entry.
void Recorder::finish(std::uint64_t sequence, const Request &request, int status)
{
    const std::string body = request.streamed ? std::string() : maskedBody(request.path, request.body);
    const std::lock_guard lock(mutex);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->sequence != sequence) continue;
        it->status = status;
        it->body = body;
        it->bodySize = request.streamed ? request.streamed->size : request.body.size();
        it->bodyMd5 = request.streamed ? request.streamed->md5Hex : std::string();
        return;
    }
}

std::vector<RecordedRequest> Recorder::requests() const
{
    const std::lock_guard lock(mutex);
    return entries;
}

std::vector<RecordedRequest> Recorder::matching(const std::string &method, const std::string &suffix) const
{
    const std::lock_guard lock(mutex);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest &r : entries) {
        // The size test comes first because the unsigned subtraction would wrap for a suffix
        // longer than the path.
        const bool pathMatches =
            r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0;
        if ((method.empty() || r.method == method) && pathMatches) out.push_back(r);
    }
    return out;
}

void Recorder::clear()
{
    const std::lock_guard lock(mutex);
    entries.clear();
}

Json Recorder::toJson() const
{
    const std::lock_guard lock(mutex);
    Json list = Json::array();
    for (const RecordedRequest &r : entries) {
        // Stored text that parses is nested as JSON; the rest, such as "<12 bytes>", stays a
        // string.
        Json body = parseBoundedJson(r.body);
        list.push_back(Json{{"sequence", r.sequence},
                            {"method", r.method},
                            {"path", r.path},
                            {"target", r.target},
                            {"query", r.query},
                            {"headers", r.headers},
                            {"body", body.is_discarded() ? Json(r.body) : body},
                            {"body_size", r.bodySize},
                            {"body_md5", r.bodyMd5},
                            {"status", r.status},
                            {"tls", r.tls}});
    }
    return list;
}

} // namespace ondrel::dev
