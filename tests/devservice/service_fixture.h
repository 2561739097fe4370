#pragma once

#include "dev_service.h"
#include "http_client.h"

#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

namespace ondrel::dev::testing {

// A devservice with the demo seed on a free loopback port, storing under a temporary folder.
class RunningService final
{
public:
    explicit RunningService(ServiceOptions options = {});
    ~RunningService();
    RunningService(const RunningService &) = delete;
    RunningService &operator=(const RunningService &) = delete;

    DevService &service() { return *running; }
    std::string origin() const;
    // A client without a token, for base-relative paths like "/api/auth/me".
    HttpClient client() const;
    // A client signed in with the demo password.
    HttpClient signedIn(const std::string &username) const;
    static std::string path(const std::string &apiPath) { return std::string(DevService::basePath) + apiPath; }

private:
    QTemporaryDir dir;
    std::unique_ptr<DevService> running;
};

// The demo accounts' password in these tests; a service started without one draws its own.
inline constexpr const char *demoPassword = "ondrel-demo";

// Deterministic, non-repeating test content.
std::string patternBytes(std::size_t size, unsigned seed);
std::string md5Hex(const std::string &bytes);
std::string sha256Hex(const std::string &bytes);
std::string readWholeFile(const std::string &path);

struct LocalFile
{
    std::string name;
    std::string bytes;
    std::string role = "attachment";
};

// The client's side of the upload protocol, as plainly as possible.
class UploadDriver final
{
public:
    explicit UploadDriver(const HttpClient &client) : api(client) {}

    // POST /uploads; returns the reply (with "id" and "files").
    Json create(const std::vector<LocalFile> &files, const std::string &serial = "ST2A0001", std::int64_t label = 111);
    // Sends every part the service does not list yet; presigned addresses unless `direct`.
    // Returns the part numbers actually sent.
    std::vector<int> sendMissingParts(std::int64_t upload, std::int64_t file, const std::string &bytes,
                                      bool direct = false, int stopAfterParts = -1);
    HttpResult complete(std::int64_t upload, std::int64_t file, const std::string &sha256 = {});
    HttpResult commit(std::int64_t upload, bool validate = false);
    static std::int64_t fileId(const Json &reply, const std::string &name);

private:
    const HttpClient &api;
};

} // namespace ondrel::dev::testing
