/*
 * Holds the faults to inject into requests: lists of status, delay and reset rules, a few switches
 * and a throughput cap. apply() fills them from JSON, take() picks the rules that hit one request
 * and uses up their counts, and describe() reports what remains. Within a list the first matching
 * rule in order of adding wins. One mutex guards it all, so rules may change while requests are
 * being served.
 */
#include "faults.h"

namespace ondrel::dev {

namespace {

// An absent method becomes "", which matches() takes as any method.
PathMatch matchFrom(const Json &rule)
{
    PathMatch m;
    m.method = optionalString(rule, "method").value_or("");
    m.path = requireString(rule, "path");
    return m;
}

int countFrom(const Json &rule, int fallback)
{
    return static_cast<int>(optionalInteger(rule, "count").value_or(fallback));
}

Json matchJson(const PathMatch &m)
{
    return Json{{"method", m.method}, {"path", m.path}};
}

} // namespace

Faults::Faults(std::string base) : basePath(std::move(base)) {}

void Faults::addStatus(StatusFault fault)
{
    const std::lock_guard lock(mutex);
    statusRules.push_back(std::move(fault));
}

void Faults::addDelay(DelayFault fault)
{
    const std::lock_guard lock(mutex);
    delayRules.push_back(std::move(fault));
}

void Faults::addReset(ResetFault fault)
{
    const std::lock_guard lock(mutex);
    resetRules.push_back(std::move(fault));
}

// Drops the three rule lists only; the switches, the presign lifetime and the throughput cap keep
// their values.
void Faults::clearRules()
{
    const std::lock_guard lock(mutex);
    statusRules.clear();
    delayRules.clear();
    resetRules.clear();
}

void Faults::setPresignTls(bool on)
{
    const std::lock_guard lock(mutex);
    tls = on;
}

bool Faults::presignTls() const
{
    const std::lock_guard lock(mutex);
    return tls;
}

void Faults::setPresignEnabled(bool on)
{
    const std::lock_guard lock(mutex);
    presign = on;
}

bool Faults::presignEnabled() const
{
    const std::lock_guard lock(mutex);
    return presign;
}

void Faults::setPresignLifetime(std::chrono::seconds lifetime)
{
    const std::lock_guard lock(mutex);
    presignTtl = lifetime;
}

std::chrono::seconds Faults::presignLifetime() const
{
    const std::lock_guard lock(mutex);
    return presignTtl;
}

void Faults::setLookupAvailable(bool on)
{
    const std::lock_guard lock(mutex);
    lookup = on;
}

bool Faults::lookupAvailable() const
{
    const std::lock_guard lock(mutex);
    return lookup;
}

void Faults::setThroughputCap(std::uint64_t bytesPerSecond)
{
    const std::lock_guard lock(mutex);
    cap = bytesPerSecond;
    // Forgets time reserved under the old cap, so the new one starts without a backlog.
    capNextFree = std::chrono::steady_clock::now();
}

// Returns the time until these bytes would be through at the capped rate, and books it on a
// timeline shared by all callers. With a cap of 1000 and no backlog, 500 bytes give 0.5 s; another
// 500 at the same moment give 1 s. A cap of 0 means no limit.
std::chrono::nanoseconds Faults::reserveThroughput(std::uint64_t bytes)
{
    const std::lock_guard lock(mutex);
    if (cap == 0) return std::chrono::nanoseconds(0);
    const auto now = std::chrono::steady_clock::now();
    // Idle time is not saved up: once the last reservation has passed, a new one starts now.
    const auto start = std::max(now, capNextFree);
    // Worked out in double, because bytes times 10^9 no longer fits 64 bits from about 18 GB on.
    const auto cost =
        std::chrono::nanoseconds(static_cast<std::int64_t>(bytes * 1'000'000'000.0 / static_cast<double>(cap)));
    capNextFree = start + cost;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(capNextFree - now);
}

bool Faults::matches(const PathMatch &m, const std::string &method, const std::string &path) const
{
    if (!m.method.empty() && m.method != method) return false;
    const std::string pattern = m.path.rfind("/api/", 0) == 0 ? basePath + m.path : m.path;
    if (!pattern.empty() && pattern.back() == '*') return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return path == pattern;
}

// Changes state: each call uses up one count of the rules it picks, so call it once per request. A
// delay can combine with a reset or a status.
FaultDecision Faults::take(const std::string &method, const std::string &path)
{
    const std::lock_guard lock(mutex);
    FaultDecision decision;
    for (auto it = delayRules.begin(); it != delayRules.end(); ++it) {
        if (!matches(it->match, method, path)) continue;
        decision.delay = it->delay;
        // A count of 2 goes to 1, then to 0, and the rule is erased; zero or less from the start
        // never runs out. The break below keeps the erased iterator from being used.
        if (it->count > 0 && --it->count == 0) delayRules.erase(it);
        break;
    }
    for (auto it = resetRules.begin(); it != resetRules.end(); ++it) {
        if (!matches(it->match, method, path)) continue;
        decision.resetAfterBytes = it->afterBytes;
        // Unlike for delays, a count of zero or less does not mean unlimited: the rule fires once
        // and is gone.
        if (--it->count <= 0) resetRules.erase(it);
        // A reset wins over a status. Returning here leaves the status rules uncounted, so they
        // wait for a later request.
        return decision;
    }
    for (auto it = statusRules.begin(); it != statusRules.end(); ++it) {
        if (!matches(it->match, method, path)) continue;
        decision.status = *it;
        if (--it->count <= 0) statusRules.erase(it);
        break;
    }
    return decision;
}

// Takes no lock itself, since clearRules and the setters it calls each lock the mutex. A setting
// whose key is absent keeps its value.
void Faults::apply(const Json &config)
{
    if (!config.is_object()) throw HttpError(422, "fault configuration must be an object");
    // Runs first, so one configuration can clear the old rules and add new ones.
    if (config.value("clear", false)) clearRules();
    if (const auto it = config.find("status"); it != config.end()) {
        for (const Json &rule : *it) {
            StatusFault f;
            f.match = matchFrom(rule);
            f.status = static_cast<int>(requireInteger(rule, "status"));
            if (f.status < 100 || f.status > 599) throw HttpError(422, "status must be an HTTP status");
            f.count = countFrom(rule, 1);
            // A number is kept as its JSON text, so 30 becomes "30"; null counts as absent.
            if (const auto ra = rule.find("retry_after"); ra != rule.end() && !ra->is_null())
                f.retryAfter = ra->is_string() ? ra->get<std::string>() : ra->dump();
            addStatus(std::move(f));
        }
    }
    if (const auto it = config.find("delay"); it != config.end()) {
        for (const Json &rule : *it) {
            DelayFault f;
            f.match = matchFrom(rule);
            f.delay = std::chrono::milliseconds(requireInteger(rule, "ms"));
            // Without a count a delay stays until the rules are cleared, while status and reset
            // rules default to one use.
            f.count = countFrom(rule, -1);
            addDelay(std::move(f));
        }
    }
    if (const auto it = config.find("reset"); it != config.end()) {
        for (const Json &rule : *it) {
            ResetFault f;
            f.match = matchFrom(rule);
            // Raised to 0 before the cast, which would turn a negative value into a huge unsigned
            // one.
            f.afterBytes =
                static_cast<std::uint64_t>(std::max<std::int64_t>(0, optionalInteger(rule, "after_bytes").value_or(0)));
            f.count = countFrom(rule, 1);
            addReset(std::move(f));
        }
    }
    if (const auto it = config.find("presign_tls"); it != config.end()) setPresignTls(it->get<bool>());
    if (const auto it = config.find("presign"); it != config.end()) setPresignEnabled(it->get<bool>());
    if (const auto it = config.find("lookup"); it != config.end()) setLookupAvailable(it->get<bool>());
    if (const auto ttl = optionalInteger(config, "presign_ttl_seconds")) setPresignLifetime(std::chrono::seconds(*ttl));
    // A negative value becomes 0, which lifts the cap.
    if (const auto capValue = optionalInteger(config, "throughput_bytes_per_sec"))
        setThroughputCap(static_cast<std::uint64_t>(std::max<std::int64_t>(0, *capValue)));
}

Json Faults::describe() const
{
    // Held throughout, so the reply shows the rules and switches at one moment.
    const std::lock_guard lock(mutex);
    Json status = Json::array();
    for (const StatusFault &f : statusRules) {
        Json j = matchJson(f.match);
        j["status"] = f.status;
        // The uses left, not the number first configured.
        j["count"] = f.count;
        j["retry_after"] = f.retryAfter ? Json(*f.retryAfter) : Json(nullptr);
        status.push_back(j);
    }
    Json delay = Json::array();
    for (const DelayFault &f : delayRules) {
        Json j = matchJson(f.match);
        j["ms"] = f.delay.count();
        j["count"] = f.count;
        delay.push_back(j);
    }
    Json reset = Json::array();
    for (const ResetFault &f : resetRules) {
        Json j = matchJson(f.match);
        j["after_bytes"] = f.afterBytes;
        j["count"] = f.count;
        reset.push_back(j);
    }
    return Json{{"status", status},   {"delay", delay},
                {"reset", reset},     {"presign_tls", tls},
                {"presign", presign}, {"presign_ttl_seconds", presignTtl.count()},
                {"lookup", lookup},   {"throughput_bytes_per_sec", cap}};
}

} // namespace ondrel::dev
