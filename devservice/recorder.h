#pragma once

#include "http_types.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ondrel::dev {

// One request as the service received it. Secrets are masked: the bearer token and "password" and "code"
// members; a sign-in body that is not JSON, and JSON nested too deep, are kept as "<N bytes>" only.
struct RecordedRequest
{
    std::uint64_t sequence = 0;
    std::string method;
    std::string path;   // without the query
    std::string target; // as sent
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;                           // JSON and other small bodies; empty for streamed ones
    std::uint64_t bodySize = 0;
    std::string bodyMd5; // streamed bodies only
    int status = 0;      // 0: the connection was reset or dropped before a response
    bool tls = false;
};

// Requests in the order they arrived, readable in-process by tests. Thread-safe.
class Recorder final
{
public:
    std::uint64_t begin(const Request &request, bool tls);
    void finish(std::uint64_t sequence, const Request &request, int status);

    std::vector<RecordedRequest> requests() const;
    // Requests whose method matches (or any when empty) and whose path ends with the given suffix.
    std::vector<RecordedRequest> matching(const std::string &method, const std::string &pathSuffix) const;
    void clear();
    Json toJson() const;

private:
    mutable std::mutex mutex;
    std::vector<RecordedRequest> entries;
    std::uint64_t nextSequence = 1;
};

} // namespace ondrel::dev
