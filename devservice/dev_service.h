#pragma once

#include "accounts.h"
#include "decryption.h"
#include "devices.h"
#include "faults.h"
#include "http_types.h"
#include "labels.h"
#include "recorder.h"
#include "uploads.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ondrel::dev {

struct ServiceOptions
{
    std::uint16_t port = 0;                    // 0: a free port
    std::filesystem::path dataDir;             // everything stored lives here; required
    std::optional<Json> seed;                  // replaces the demo seed
    std::optional<std::string> demoPassword;   // for accounts the seed gives none; else random per service
    std::optional<std::string> minimumVersion; // else the seed's, else "1.5.0"
    int passwordIterations = 100000;           // PBKDF2 rounds; tests lower it to start fast
    std::optional<std::uint64_t> partSize;     // else 32 MiB
    std::optional<Json> faults;                // applied at start, same form as Faults::apply
};

// A local, stateful stand-in for the data-collection service, served on 127.0.0.1 under the base path "/ondrel".
// Runs on its own threads; usable in-process by tests and by the ondrel-devservice program.
class DevService final
{
public:
    static constexpr const char *basePath = "/ondrel";

    explicit DevService(ServiceOptions options);
    ~DevService();
    DevService(const DevService &) = delete;
    DevService &operator=(const DevService &) = delete;

    // Binds, starts serving and returns the bound port. Throws on a bad seed or a port in use.
    std::uint16_t start();
    // Stops serving and joins every thread. Idempotent; also done by the destructor.
    void stop();

    std::uint16_t port() const;
    std::string baseUrl() const; // http://127.0.0.1:PORT/ondrel
    const std::filesystem::path &dataDir() const;

    void setMinimumVersion(const std::string &version);
    std::string minimumVersion() const;
    const Json &seed() const;
    std::string seedSummary() const;

    AccountStore &accounts();
    DeviceRegistry &devices();
    LabelCatalogue &labels();
    UploadStore &uploads();
    DecryptionKeys &decryption();
    Faults &faults();
    Recorder &recorder();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace ondrel::dev
