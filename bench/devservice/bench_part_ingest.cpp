// Sustained part ingest of ondrel-devservice: 4 uploaders, each on its own keep-alive loopback connection, send
// 32 MiB parts the way the client does (part address, presigned PUT, acknowledgement). The anchor writes the same
// bytes with 4 threads to files on the same disk. Run from a folder on the disk to measure (the build folder).
#include "dev_service.h"

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using Json = ondrel::dev::Json;

// Measures how many bytes per second the service takes in, and sets that against plain file writes
// by the same number of threads. Both benchmarks build identical part contents before the timed
// loop, work in a scratch folder of their own under the current folder, and clear each round's
// data with the timer paused. The service runs inside this process, so its work competes with the
// uploaders for the same processors. `main` runs both through a reporter that remembers their
// rates by name, then pairs those names to print the ratios.
constexpr int maxUploaders = 4;
constexpr int partsPerUploader = 4;
constexpr std::size_t partSize = 32u * 1024 * 1024;

// The first factor is widened so that the product is 64-bit throughout. Four uploaders give 4 * 4
// * 32 MiB = 536870912 bytes.
std::uint64_t bytesPerRound(int uploaders)
{
    return std::uint64_t(uploaders) * partsPerUploader * partSize;
}

// Starts from an empty folder each time by deleting what an earlier run left. The two benchmarks
// pass different names, so neither wipes the other's files.
fs::path scratch(const std::string &name)
{
    const fs::path dir = fs::current_path() / ("devservice-bench-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string partBytes(unsigned seed)
{
    std::string out(partSize, '\0');
    // The shifts below would turn a zero state into zeros for ever. The added 7 keeps seed 0 away
    // from that, and the same seed gives the same bytes in both benchmarks.
    std::uint32_t x = seed * 2654435761u + 7;
    // Writes four bytes per step without a bounds check, which holds because `partSize` is a
    // multiple of 4.
    for (std::size_t i = 0; i < out.size(); i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::memcpy(out.data() + i, &x, 4);
    }
    return out;
}

// One keep-alive connection to the service's loopback port.
class Connection final
{
public:
    explicit Connection(std::uint16_t port) : socket(io)
    {
        socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
        // Turns off Nagle's algorithm, so the small address and acknowledgement requests are not
        // held back waiting for more data.
        socket.set_option(tcp::no_delay(true));
    }

    // Sends one request and blocks until its response is complete, so a connection carries one
    // exchange at a time. Any status of 300 or above throws with the response body as the reason,
    // redirects included.
    http::response<http::string_body> send(http::verb verb, const std::string &target, const std::string &body,
                                           const std::map<std::string, std::string> &headers)
    {
        // The span body only points at the caller's string, which spares a copy of 32 MiB per
        // part. The string has to live until the write returns.
        http::request<http::span_body<const char>> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1");
        for (const auto &[name, value] : headers)
            req.set(name, value);
        req.body() = http::span_body<const char>::value_type(body.data(), body.size());
        req.keep_alive(true);
        // Sets Content-Length from the body, so it has to follow the assignment of the body.
        req.prepare_payload();
        http::write(socket, req);
        http::response<http::string_body> res;
        // A read may take in bytes beyond the current message. They stay in the member buffer for
        // the next call, so the buffer must not become a local variable.
        http::read(socket, buffer, res);
        if (res.result_int() >= 300) throw std::runtime_error(target + ": " + res.body());
        return res;
    }

private:
    // Declared before the socket because the socket is constructed from it and must be destroyed
    // first.
    net::io_context io;
    tcp::socket socket;
    beast::flat_buffer buffer;
};

std::string pathOf(const std::string &url)
{
    const auto slash = url.find('/', url.find("://") + 3);
    return url.substr(slash);
}

void BM_ServicePartIngest(benchmark::State &state)
{
    const int uploaders = static_cast<int>(state.range(0));
    const fs::path dir = scratch("service");
    ondrel::dev::ServiceOptions options;
    options.dataDir = dir;
    options.passwordIterations = 1000;
    // Matches the size of the strings sent below, so the 128 MiB declared for each file are four
    // parts of this size.
    options.partSize = partSize;
    options.demoPassword = "bench-password";
    ondrel::dev::DevService service(options);
    const std::uint16_t port = service.start();
    const std::string api = ondrel::dev::DevService::basePath + std::string("/api");

    // Used for the login and for creating uploads only; each uploader thread opens a connection of
    // its own.
    Connection setup(port);
    const Json login = Json::parse(setup
                                       .send(http::verb::post, api + "/auth/login/password",
                                             R"({"username":"collector","password":"bench-password"})",
                                             {{"Content-Type", "application/json"}})
                                       .body());
    // All uploader threads read this map at the same time, which works because nothing changes it
    // after this point.
    const std::map<std::string, std::string> auth{
        {"Authorization", "Bearer " + login["access_token"].get<std::string>()}, {"Content-Type", "application/json"}};
    std::vector<std::string> parts;
    for (int u = 0; u < uploaders; ++u)
        parts.push_back(partBytes(static_cast<unsigned>(u)));

    for (auto _ : state) {
        // Each round needs a fresh upload with one file per uploader. Creating it is kept out of
        // the measured time.
        state.PauseTiming();
        Json files = Json::array();
        for (int u = 0; u < uploaders; ++u)
            files.push_back(Json{{"role", "video_left"},
                                 {"filename", "file" + std::to_string(u) + ".mp4"},
                                 {"size_bytes", partsPerUploader * partSize},
                                 {"sha256", ""},
                                 {"mime", "video/mp4"}});
        const Json created = Json::parse(setup
                                             .send(http::verb::post, api + "/collect/uploads",
                                                   Json{{"session_id", "bench"},
                                                        {"label_id", 111},
                                                        {"title", "bench"},
                                                        {"serial_number", "ST2A0001"},
                                                        {"duration_sec", 0},
                                                        {"files", files}}
                                                       .dump(),
                                                   auth)
                                             .body());
        const std::int64_t upload = created["id"].get<std::int64_t>();
        state.ResumeTiming();

        std::vector<std::thread> threads;
        for (int u = 0; u < uploaders; ++u) {
            // The index is copied because the loop goes on changing it while threads start. The
            // rest is captured by reference and stays valid until the joins below.
            threads.emplace_back([&, u] {
                // Opened inside the timed section, so one connect per uploader and round is part
                // of the result.
                Connection c(port);
                const std::string file =
                    api + "/collect/uploads/" + std::to_string(upload) + "/files/" +
                    std::to_string(created["files"][static_cast<std::size_t>(u)]["id"].get<std::int64_t>());
                c.send(http::verb::post, file + "/init", "{}", auth);
                // Part numbers start at 1. Each part takes three requests in order: ask for its
                // address, put the bytes there, then acknowledge with the tag that came back.
                for (int n = 1; n <= partsPerUploader; ++n) {
                    const std::string part = file + "/parts/" + std::to_string(n);
                    const Json target = Json::parse(c.send(http::verb::get, part, {}, auth).body());
                    // No Authorization header goes along: the address obtained just before is
                    // presigned.
                    const auto put =
                        c.send(http::verb::put, pathOf(target["url"].get<std::string>()),
                               parts[static_cast<std::size_t>(u)], {{"Content-Type", "application/octet-stream"}});
                    std::string etag(put[http::field::etag]);
                    // The header value comes in quotes, and the acknowledgement sends it without
                    // them: "abc" in quotes becomes plain abc.
                    std::erase(etag, '"');
                    c.send(http::verb::post, part + "/ack", Json{{"etag", etag}}.dump(), auth);
                }
            });
        }
        for (std::thread &t : threads)
            t.join();

        state.PauseTiming();
        // Four uploaders leave 512 MiB of parts per round, so without this the four iterations
        // would pile up 2 GiB.
        fs::remove_all(dir / "parts" / std::to_string(upload));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerRound(uploaders)));
    // The service is stopped before its data folder is deleted from under it.
    service.stop();
    fs::remove_all(dir);
}

// Keeps the thread count, part count and part contents of the service benchmark but leaves out
// HTTP and the service, so its rate is the yardstick for this disk.
void BM_DiskWriteAnchor(benchmark::State &state)
{
    const int uploaders = static_cast<int>(state.range(0));
    const fs::path dir = scratch("disk");
    std::vector<std::string> parts;
    for (int u = 0; u < uploaders; ++u)
        parts.push_back(partBytes(static_cast<unsigned>(u)));
    int round = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int u = 0; u < uploaders; ++u) {
            threads.emplace_back([&, u] {
                for (int n = 1; n <= partsPerUploader; ++n) {
                    // Round, uploader and part make the name unique, as in r0-3-4, so threads
                    // never share a file.
                    const fs::path path =
                        dir / ("r" + std::to_string(round) + "-" + std::to_string(u) + "-" + std::to_string(n));
                    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.string().c_str(), "wb"),
                                                                       &std::fclose);
                    const std::string &bytes = parts[static_cast<std::size_t>(u)];
                    // Writes in steps of 1 MiB, 32 per part; the `min` would cover a shorter last
                    // step.
                    for (std::size_t off = 0; off < bytes.size(); off += 1u << 20)
                        std::fwrite(bytes.data() + off, 1, std::min<std::size_t>(1u << 20, bytes.size() - off),
                                    f.get());
                    // Hands the stdio buffer to the kernel without forcing it to disk, so the rate
                    // includes what the page cache absorbs.
                    std::fflush(f.get());
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        state.PauseTiming();
        for (const auto &entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
        // The threads read this by reference, so it may change only after they are joined.
        ++round;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerRound(uploaders)));
    fs::remove_all(dir);
}

// 4 concurrent uploaders is the figure that matters; 1 shows what a single connection can take.
BENCHMARK(BM_ServicePartIngest)->Arg(1)->Arg(maxUploaders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
// Arguments and options must stay the same as for the service benchmark, because `main` finds the
// partner by swapping the name's prefix. Real time is used since the work happens in other
// threads, whose CPU time the main thread's clock does not show.
BENCHMARK(BM_DiskWriteAnchor)->Arg(1)->Arg(maxUploaders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// Collects bytes per second of each run so the ratio can be printed after the table.
class RatioReporter final : public benchmark::ConsoleReporter
{
public:
    // Calls the base class first so that the usual table still appears. Runs without a byte rate
    // are left out, and a later run of the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Pair each service run with the anchor of the same argument ("BM_X/4/iterations:4/real_time").
    std::printf("\n");
    for (const auto &[name, rate] : reporter.rates) {
        if (name.rfind("BM_ServicePartIngest", 0) != 0) continue;
        std::string anchorName = name;
        anchorName.replace(0, std::string("BM_ServicePartIngest").size(), "BM_DiskWriteAnchor");
        const auto anchor = reporter.rates.find(anchorName);
        // A filter on the command line can leave the anchor out, in which case there is nothing to
        // divide by and the line is skipped.
        if (anchor == reporter.rates.end() || anchor->second <= 0) continue;
        // Takes the text between the first two slashes:
        // "BM_ServicePartIngest/4/iterations:4/real_time" gives "4".
        const std::string uploaders =
            name.substr(name.find('/') + 1, name.find('/', name.find('/') + 1) - name.find('/') - 1);
        // Dividing by 1048576 means the printed figures count units of 2^20 bytes; the ratio does
        // not depend on the unit.
        std::printf("%s uploader(s): service part ingest %.0f MB/s, disk write anchor %.0f MB/s, ratio %.2f\n",
                    uploaders.c_str(), rate / 1048576.0, anchor->second / 1048576.0, rate / anchor->second);
    }
    benchmark::Shutdown();
    return 0;
}
