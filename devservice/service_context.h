#pragma once

#include "accounts.h"
#include "http_types.h"

#include <functional>
#include <mutex>
#include <string>

namespace ondrel::dev {

class DecryptionKeys;
class DeviceRegistry;
class Faults;
class LabelCatalogue;
class Presigner;
class Recorder;
class Router;
class UploadStore;

// The minimum client version the service publishes; "major.minor.patch".
class VersionPolicy final
{
public:
    explicit VersionPolicy(std::string minimum);
    // Throws std::invalid_argument unless the text is three dot-separated decimal numbers.
    void set(const std::string &minimum);
    std::string get() const;

private:
    mutable std::mutex mutex;
    std::string value;
};

// What the route handlers share. The stores are owned by DevService.
struct ServiceContext
{
    std::string basePath;
    AccountStore &accounts;
    DeviceRegistry &devices;
    LabelCatalogue &labels;
    UploadStore &uploads;
    DecryptionKeys &keys;
    Faults &faults;
    Recorder &recorder;
    Presigner &presigner;
    VersionPolicy &version;
    // "http://127.0.0.1:PORT" of the object store, or its HTTPS origin while that switch is on.
    std::function<std::string()> objectStoreOrigin;

    // The signed-in account of a request; HttpError 401 otherwise.
    Account requireAccount(const Request &request) const;
};

void addAuthRoutes(Router &router, ServiceContext &context);
void addDeviceRoutes(Router &router, ServiceContext &context);
void addUploadRoutes(Router &router, ServiceContext &context);
void addDecryptionRoutes(Router &router, ServiceContext &context);
// Loopback control routes under <base>/_dev/ for tests that run the service as a child process.
void addControlRoutes(Router &router, ServiceContext &context);

} // namespace ondrel::dev
