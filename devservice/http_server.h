#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace ondrel::dev {

class Faults;
class Recorder;
class Router;

// Loopback HTTP/1.1 server: one acceptor thread, one thread per connection with blocking reads, so delays,
// throughput caps and resets are plain code. Streamed bodies go to temporary files with their MD5.
class HttpServer final
{
public:
    struct Config
    {
        const Router &router;
        Faults &faults;
        Recorder &recorder;
        std::filesystem::path tempDir;
        // Paths for which requests are recorded (the control routes are not).
        std::function<bool(const std::string &path)> recorded;
    };

    explicit HttpServer(Config config);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and returns the bound port.
    std::uint16_t listen(std::uint16_t port);
    // A second listener speaking TLS with the given certificate chain and key (PEM); returns its port.
    std::uint16_t listenTls(const std::string &certificatePem, const std::string &keyPem);
    // Closes the listeners, aborts open connections and joins every thread. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace ondrel::dev
