/*
 * Starts a throwaway service for a test and drives it over HTTP, from sign-in to uploads in parts.
 * RunningService ties the service to its own lifetime and issues clients for its address;
 * UploadDriver borrows such a client, which must outlive it. create() yields the ids that
 * sendMissingParts(), complete() and commit() need, with fileId() picking a file's id out of the
 * reply. Setup steps throw on an unexpected status, while complete() and commit() return the
 * result for the test to check.
 */
#include "service_fixture.h"

#include "crypto.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ondrel::dev::testing {

// The options arrive by value, so these changes stay local. The data folder and the rounds are
// overwritten whatever the caller set; the demo password is filled in only when unset.
RunningService::RunningService(ServiceOptions options)
{
    if (!dir.isValid()) throw std::runtime_error("no temporary folder");
    options.dataDir = dir.path().toStdString();
    // Few rounds: these tests start many services; the hashing itself is the same code.
    options.passwordIterations = 1000;
    if (!options.demoPassword) options.demoPassword = demoPassword;
    running = std::make_unique<DevService>(std::move(options));
    running->start();
}

// Stops the service while its folder still exists: members are destroyed in reverse order, so
// `dir` goes last.
RunningService::~RunningService()
{
    running->stop();
}

std::string RunningService::origin() const
{
    return "http://127.0.0.1:" + std::to_string(running->port());
}

HttpClient RunningService::client() const
{
    return HttpClient(origin() + DevService::basePath);
}

// Sends the demoPassword constant whatever the options held, so it suits services that kept the
// default password.
HttpClient RunningService::signedIn(const std::string &username) const
{
    HttpClient c = client();
    const HttpResult r = c.post("/api/auth/login/password", Json{{"username", username}, {"password", demoPassword}});
    if (r.status != 200) throw std::runtime_error("sign-in failed: " + r.body);
    c.setToken(r.json()["access_token"].get<std::string>());
    return c;
}

std::string patternBytes(std::size_t size, unsigned seed)
{
    std::string out(size, '\0');
    // The + 1 keeps seed 0 from starting at zero, a state the xorshift steps below can't leave.
    // Seed 0 starts at 1, becomes 0x42021 after one round and so yields 0x21 as its first byte.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xff);
    }
    return out;
}

std::string md5Hex(const std::string &bytes)
{
    StreamDigest d(StreamDigest::Algorithm::md5);
    d.update(bytes.data(), bytes.size());
    return d.finishHex();
}

std::string sha256Hex(const std::string &bytes)
{
    // The qualified name is needed: a plain sha256Hex would find this function and recurse.
    return ondrel::dev::sha256Hex(bytes);
}

std::string readWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream s;
    // An empty file sets the fail bit on `s` here, but str() still returns an empty string.
    s << in.rdbuf();
    return s.str();
}

Json UploadDriver::create(const std::vector<LocalFile> &files, const std::string &serial, std::int64_t label)
{
    Json list = Json::array();
    for (const LocalFile &f : files)
        list.push_back(Json{{"role", f.role},
                            {"filename", f.name},
                            {"size_bytes", f.bytes.size()},
                            {"sha256", ""},
                            {"mime", "application/octet-stream"}});
    // Session and title are fixed, so repeated calls describe the same session; only serial, label
    // and files vary.
    const HttpResult r = api.post("/api/collect/uploads", Json{{"session_id", "ego_ST2A0001_20250101_120000"},
                                                               {"label_id", label},
                                                               {"title", "ego_ST2A0001_20250101_120000"},
                                                               {"serial_number", serial},
                                                               {"duration_sec", 12},
                                                               {"files", list}});
    if (r.status != 201) throw std::runtime_error("create failed: " + r.body);
    return r.json();
}

// Asks the service which parts it holds, then walks the bytes in steps of its part size, numbering
// from 1. With a part size of 4, 10 bytes make parts of 4, 4 and 2; if part 1 is held, the result
// is {2, 3}. Empty content sends nothing. The part size must be above zero for the loop to
// advance.
std::vector<int> UploadDriver::sendMissingParts(std::int64_t upload, std::int64_t file, const std::string &bytes,
                                                bool direct, int stopAfterParts)
{
    const std::string filePath = "/api/collect/uploads/" + std::to_string(upload) + "/files/" + std::to_string(file);
    const HttpResult init = api.post(filePath + "/init", Json::object());
    if (init.status != 200) throw std::runtime_error("init failed: " + init.body);
    const Json state = init.json();
    const std::size_t partSize = state["part_size"].get<std::size_t>();
    std::map<int, std::size_t> held;
    for (const Json &p : state["parts"])
        held[p["part"].get<int>()] = p["size"].get<std::size_t>();

    std::vector<int> sent;
    int n = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += partSize) {
        ++n;
        const std::string part = bytes.substr(offset, partSize);
        // A held part counts only if its size matches too; otherwise it is sent again.
        if (held.contains(n) && held[n] == part.size()) continue;
        // Counts parts sent in this call, not those skipped. 0 stops before the first upload, a
        // negative value sets no limit.
        if (stopAfterParts >= 0 && static_cast<int>(sent.size()) >= stopAfterParts) break;
        const std::string partPath = filePath + "/parts/" + std::to_string(n);
        if (direct) {
            const HttpResult put = api.put(partPath, part);
            if (put.status != 200) throw std::runtime_error("direct part failed: " + put.body);
        } else {
            // The presigned way takes three requests: fetch the address and its headers, upload
            // there without the bearer token, then report the ETag back.
            const Json target = api.get(partPath).json();
            std::map<std::string, std::string> headers;
            for (const auto &[name, value] : target["headers"].items())
                headers[name] = value.get<std::string>();
            const HttpResult put = HttpClient::send("PUT", target["url"].get<std::string>(), part, headers);
            if (put.status != 200) throw std::runtime_error("presigned part failed: " + put.body);
            std::string etag = put.header("etag");
            // An ETag header carries its value in double quotes; the acknowledgement sends it
            // bare.
            std::erase(etag, '"');
            const HttpResult ack = api.post(partPath + "/ack", Json{{"etag", etag}});
            if (ack.status != 200) throw std::runtime_error("ack failed: " + ack.body);
        }
        sent.push_back(n);
    }
    return sent;
}

HttpResult UploadDriver::complete(std::int64_t upload, std::int64_t file, const std::string &sha256)
{
    // Without a digest the field is left out altogether instead of being sent empty.
    const Json body = sha256.empty() ? Json::object() : Json{{"sha256", sha256}};
    return api.post("/api/collect/uploads/" + std::to_string(upload) + "/files/" + std::to_string(file) + "/complete",
                    body);
}

HttpResult UploadDriver::commit(std::int64_t upload, bool validate)
{
    return api.post("/api/collect/uploads/" + std::to_string(upload) + "/commit", Json{{"validate_data", validate}});
}

std::int64_t UploadDriver::fileId(const Json &reply, const std::string &name)
{
    // A derived entry may carry the same file name, so those are passed over; the first other
    // match wins.
    for (const Json &f : reply["files"])
        if (f["filename"] == name && f["kind"] != "derived") return f["id"].get<std::int64_t>();
    throw std::runtime_error("no file entry " + name);
}

} // namespace ondrel::dev::testing
