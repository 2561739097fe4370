#include "dev_service.h"

#include "http_server.h"
#include "presigner.h"
#include "router.h"
#include "seeds.h"
#include "service_context.h"
#include "tls_certificate.h"

#include <mutex>
#include <stdexcept>

namespace ondrel::dev {

namespace fs = std::filesystem;

struct DevService::Impl
{
    explicit Impl(ServiceOptions o)
        : options(std::move(o)), seed(withDemoPassword(options.seed.value_or(defaultSeed()), options.demoPassword)),
          accounts(AccountStore::Settings{options.passwordIterations}), devices([this](std::int64_t id) {
              const auto account = accounts.findById(id);
              return account ? account->displayName : std::string();
          }),
          uploads(options.dataDir, UploadStore::Dependencies{labels, devices}), faults(basePath),
          version(options.minimumVersion.value_or(seed.value("minimum_version", std::string("1.5.0")))),
          context{basePath, accounts, devices, labels, uploads, keys, faults, recorder, presigner, version, [this] {
                      return objectStoreOrigin();
                  }}
    {
    }

    std::string objectStoreOrigin()
    {
        if (faults.presignTls()) {
            const std::lock_guard lock(tlsMutex);
            if (tlsPort == 0) {
                const TlsIdentity identity = makeSelfSignedIdentity();
                tlsPort = server->listenTls(identity.certificatePem, identity.keyPem);
            }
            return "https://127.0.0.1:" + std::to_string(tlsPort);
        }
        return "http://127.0.0.1:" + std::to_string(plainPort);
    }

    ServiceOptions options;
    Json seed;
    AccountStore accounts;
    LabelCatalogue labels;
    DeviceRegistry devices;
    UploadStore uploads;
    DecryptionKeys keys;
    Faults faults;
    Recorder recorder;
    Presigner presigner;
    VersionPolicy version;
    ServiceContext context;
    Router router;
    std::unique_ptr<HttpServer> server;
    std::uint16_t plainPort = 0;
    std::mutex tlsMutex;
    std::uint16_t tlsPort = 0;
};

DevService::DevService(ServiceOptions options)
{
    if (options.dataDir.empty()) throw std::invalid_argument("the service needs a data folder");
    impl = std::make_unique<Impl>(std::move(options));
}

DevService::~DevService()
{
    stop();
}

std::uint16_t DevService::start()
{
    if (impl->server) return impl->plainPort;
    const fs::path data = impl->options.dataDir;
    // Bodies left by a run that ended while receiving them.
    fs::remove_all(data / "tmp");
    fs::create_directories(data / "tmp");
    fs::create_directories(data / "uploads");
    fs::create_directories(data / "parts");

    applySeed(impl->seed, SeedTargets{impl->accounts, impl->devices, impl->labels, impl->keys});
    if (impl->options.partSize) impl->uploads.setPartSize(*impl->options.partSize);
    if (impl->options.faults) impl->faults.apply(*impl->options.faults);

    addAuthRoutes(impl->router, impl->context);
    addDeviceRoutes(impl->router, impl->context);
    addUploadRoutes(impl->router, impl->context);
    addDecryptionRoutes(impl->router, impl->context);
    addControlRoutes(impl->router, impl->context);

    const std::string controlPrefix = std::string(basePath) + "/_dev/";
    impl->server = std::make_unique<HttpServer>(
        HttpServer::Config{impl->router, impl->faults, impl->recorder, data / "tmp",
                           [controlPrefix](const std::string &path) { return path.rfind(controlPrefix, 0) != 0; }});
    impl->plainPort = impl->server->listen(impl->options.port);
    return impl->plainPort;
}

void DevService::stop()
{
    if (impl && impl->server) impl->server->stop();
}

std::uint16_t DevService::port() const
{
    return impl->plainPort;
}

std::string DevService::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(impl->plainPort) + basePath;
}

const fs::path &DevService::dataDir() const
{
    return impl->options.dataDir;
}

void DevService::setMinimumVersion(const std::string &version)
{
    impl->version.set(version);
}
std::string DevService::minimumVersion() const
{
    return impl->version.get();
}
const Json &DevService::seed() const
{
    return impl->seed;
}
std::string DevService::seedSummary() const
{
    return seedTable(impl->seed);
}

AccountStore &DevService::accounts()
{
    return impl->accounts;
}
DeviceRegistry &DevService::devices()
{
    return impl->devices;
}
LabelCatalogue &DevService::labels()
{
    return impl->labels;
}
UploadStore &DevService::uploads()
{
    return impl->uploads;
}
DecryptionKeys &DevService::decryption()
{
    return impl->keys;
}
Faults &DevService::faults()
{
    return impl->faults;
}
Recorder &DevService::recorder()
{
    return impl->recorder;
}

} // namespace ondrel::dev
