// ondrel-devservice: serve the local stand-in service, or make a sample capture folder.
#include "crypto.h"
#include "dev_service.h"
#include "seeds.h"
#include "service_context.h"

#if ONDREL_HAVE_CAPTURE_MAKER
#include "capture_maker/capture_maker.h"
#include "capture_maker/service_key.h"
#endif

#include <boost/asio/io_context.hpp>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ondrel::dev;
namespace fs = std::filesystem;

// Returns 2 so that callers can end with "return usage()"; an exception while a command runs gives
// 1 instead, see main.
int usage()
{
    std::cerr << "usage:\n"
                 "  ondrel-devservice serve [--port N] [--data DIR] [--seed FILE] [--min-version X.Y.Z]\n"
                 "                          [--part-size BYTES] [--faults JSON]\n"
#if ONDREL_HAVE_CAPTURE_MAKER
                 "  ondrel-devservice make-capture DIR --kit stereo|quad --size BYTES [--serial SN]\n"
                 "  ondrel-devservice make-capture DIR --kit stereo|quad --encrypted --service URL [--serial SN]\n"
#endif
        ;
    return 2;
}

// Accepts text only if the whole of it is a number that fits Int. For a 16-bit port "8080" passes,
// while "80x" stops early, "70000" overflows and "-1" or an empty string does not parse, all
// giving nullopt.
template <class Int> std::optional<Int> number(const std::string &text)
{
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

fs::path freshDataDir()
{
    const fs::path root = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = root / ("ondrel-devservice-" + randomToken(6));
        // create_directory returns false for a folder that already exists, which leads to another
        // attempt; other errors throw. The folder returned is therefore one this call created,
        // which the cleanup in serve relies on.
        if (fs::create_directory(candidate)) return candidate;
    }
    throw std::runtime_error("cannot create a data folder under " + root.string());
}

// Reads the options, starts the service, prints its address and then blocks until a stop signal.
// Bad usage returns 2; errors from the seed file, the version check or the service start are
// thrown on to main.
int serve(const std::vector<std::string> &args)
{
    ServiceOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &flag = args[i];
        if (i + 1 >= args.size()) return usage();
        // Every option here takes a value, so the index moves past it; a flag given twice keeps
        // the last value.
        const std::string &value = args[++i];
        if (flag == "--port") {
            const auto port = number<std::uint16_t>(value);
            if (!port) return usage();
            options.port = *port;
        } else if (flag == "--data") {
            options.dataDir = value;
        } else if (flag == "--seed") {
            options.seed = loadSeedFile(value);
        } else if (flag == "--min-version") {
            VersionPolicy{value}; // throws on a malformed version before any folder is made
            options.minimumVersion = value;
        } else if (flag == "--part-size") {
            const auto size = number<std::uint64_t>(value);
            if (!size || *size == 0) return usage();
            options.partSize = *size;
        } else if (flag == "--faults") {
            // Parsing runs without exceptions, so malformed JSON shows up as a discarded value.
            Json faults = Json::parse(value, nullptr, false);
            if (faults.is_discarded()) return usage();
            options.faults = faults;
        } else {
            return usage();
        }
    }
    // Stays empty when the caller named a folder, so the cleanup below deletes only a folder made
    // here.
    fs::path madeHere;
    if (options.dataDir.empty()) options.dataDir = madeHere = freshDataDir();

    // Armed before the address is printed: a script may signal as soon as it has read that line.
    boost::asio::io_context signals;
    boost::asio::signal_set stopOn(signals, SIGINT, SIGTERM);
#ifdef SIGBREAK
    // Windows: Ctrl-Break, the console event one program can send another.
    stopOn.add(SIGBREAK);
#endif
    // The handler has nothing to do: the pending wait is what keeps signals.run() blocked, and its
    // completion lets run() return.
    stopOn.async_wait([](const boost::system::error_code &, int) {});

    std::optional<DevService> service;
    try {
        service.emplace(options);
        service->start();
    } catch (...) {
        // A seed the service refuses must not leave a fresh, unused folder behind.
        if (!madeHere.empty()) {
            // The service is destroyed before its folder is removed, because files it still held
            // open could block the removal on Windows.
            service.reset();
            // The error_code overload keeps a failed removal from replacing the exception being
            // rethrown.
            std::error_code ignored;
            fs::remove_all(madeHere, ignored);
        }
        throw;
    }
    // The first line is the base address; scripts read it to find the service.
    std::cout << service->baseUrl() << std::endl;
    std::cout << "data folder: " << fs::absolute(service->dataDir()).string() << "\n"
              << "minimum client version: " << service->minimumVersion() << "\n"
              << "accounts (development seed):\n"
              << service->seedSummary() << std::flush;

    signals.run();
    service->stop();
    std::cout << "stopped" << std::endl;
    return 0;
}

#if ONDREL_HAVE_CAPTURE_MAKER
// The first argument is the parent folder and the flags follow it. Without --kit the capture is
// stereo.
int makeCaptureCommand(const std::vector<std::string> &args)
{
    if (args.empty()) return usage();
    ondrel::dev::CaptureRequest capture;
    capture.parentDir = QString::fromStdString(args[0]);
    capture.kit = QStringLiteral("stereo");
    capture.videoBytes = 0;
    // Records that --size was given at all, since 0 is an accepted size and cannot mark its
    // absence.
    bool sized = false;
    bool encrypted = false;
    std::optional<QString> service;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &flag = args[i];
        // The one flag without a value, so it is handled before the check that a value follows.
        if (flag == "--encrypted") {
            encrypted = true;
            continue;
        }
        if (i + 1 >= args.size()) return usage();
        const std::string &value = args[++i];
        // Any other kit name falls through to the final else and prints the usage.
        if (flag == "--kit" && (value == "stereo" || value == "quad")) {
            capture.kit = QString::fromStdString(value);
        } else if (flag == "--size") {
            const auto size = number<qint64>(value);
            if (!size || *size < 0) return usage();
            capture.videoBytes = *size;
            sized = true;
        } else if (flag == "--service") {
            service = QString::fromStdString(value);
        } else if (flag == "--serial") {
            capture.serial = QString::fromStdString(value);
        } else {
            return usage();
        }
    }
    // An encrypted capture plays the built-in clips, so a size would mean nothing; its key comes from the service.
    if (encrypted != service.has_value() || (encrypted && sized)) return usage();
    // After the check above, a service is present exactly when --encrypted was given. The lambda
    // owns a copy of the URL, so it does not depend on the local variable.
    if (service)
        capture.devicePublicKey = [url = *service](const QString &serial) {
            return ondrel::dev::fetchDevicePublicKey(url, serial);
        };
    const ondrel::dev::MadeCapture made = ondrel::dev::makeCapture(capture);
    std::cout << made.folder.toStdString() << "\n"
              << "serial: " << made.serial.toStdString() << "\n"
              << "session: " << made.sessionId.toStdString() << "\n";
    for (const QString &file : made.files)
        std::cout << "  " << file.toStdString() << "\n";
    return 0;
}
#endif

} // namespace

int main(int argc, char **argv)
{
#ifdef _WIN32
    // "\n" stays "\n": scripts and tests read the address and paths line by line.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Exceptions from the commands end as one message on stderr and exit code 1.
    try {
        if (args[0] == "serve") return serve(rest);
#if ONDREL_HAVE_CAPTURE_MAKER
        if (args[0] == "make-capture") return makeCaptureCommand(rest);
#endif
    } catch (const std::exception &e) {
        std::cerr << "ondrel-devservice: " << e.what() << std::endl;
        return 1;
    }
    // Reached for an unknown command, and for make-capture in a build without the capture maker.
    return usage();
}
