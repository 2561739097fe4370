#pragma once

#include "http_types.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::dev {

// A request path pattern: exact, or a prefix when it ends with "*". Patterns that start with "/api/" are taken
// relative to the service's base path; others ("/objects/*") are matched as they stand. Method "" matches any.
struct PathMatch
{
    std::string method;
    std::string path;
};

struct StatusFault
{
    PathMatch match;
    int status = 503;
    int count = 1; // requests still to answer this way
    std::optional<std::string> retryAfter;
};

struct DelayFault
{
    PathMatch match;
    std::chrono::milliseconds delay{0};
    int count = -1; // -1: every request
};

struct ResetFault
{
    PathMatch match;
    std::uint64_t afterBytes = 0; // of the request body, then the connection is reset
    int count = 1;
};

// What the server does to one request before routing it.
struct FaultDecision
{
    std::chrono::milliseconds delay{0};
    std::optional<StatusFault> status;
    std::optional<std::uint64_t> resetAfterBytes;
};

// Fault switches and behaviour switches, settable at start (JSON) and at run time (in-process or over HTTP).
// Thread-safe.
class Faults final
{
public:
    explicit Faults(std::string basePath);

    void addStatus(StatusFault fault);
    void addDelay(DelayFault fault);
    void addReset(ResetFault fault);
    void clearRules();

    // Presigned part addresses point at the HTTPS listener with its self-signed certificate.
    void setPresignTls(bool on);
    bool presignTls() const;
    // Part URLs come back empty, so clients send parts through the service.
    void setPresignEnabled(bool on);
    bool presignEnabled() const;
    void setPresignLifetime(std::chrono::seconds lifetime);
    std::chrono::seconds presignLifetime() const;
    // The lookup route answers 404 as if the service had none, so clients fall back to the device list.
    void setLookupAvailable(bool on);
    bool lookupAvailable() const;
    // Request bodies are read no faster than this many bytes per second over all connections; 0: no cap.
    void setThroughputCap(std::uint64_t bytesPerSecond);
    // How long to wait before reading `bytes` more under the cap.
    std::chrono::nanoseconds reserveThroughput(std::uint64_t bytes);

    // Consumes the matching rules for one request.
    FaultDecision take(const std::string &method, const std::string &path);

    // {"status":[{"method","path","status","count","retry_after"}], "delay":[{"method","path","ms","count"}],
    //  "reset":[{"method","path","after_bytes","count"}], "presign_tls", "presign", "presign_ttl_seconds",
    //  "lookup", "throughput_bytes_per_sec", "clear"}. Throws HttpError 422 on a malformed value.
    void apply(const Json &config);
    Json describe() const;

private:
    bool matches(const PathMatch &m, const std::string &method, const std::string &path) const;

    const std::string basePath;
    mutable std::mutex mutex;
    std::vector<StatusFault> statusRules;
    std::vector<DelayFault> delayRules;
    std::vector<ResetFault> resetRules;
    bool tls = false;
    bool presign = true;
    bool lookup = true;
    std::chrono::seconds presignTtl{900};
    std::uint64_t cap = 0;
    std::chrono::steady_clock::time_point capNextFree{};
};

} // namespace ondrel::dev
