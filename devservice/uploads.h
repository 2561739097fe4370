#pragma once

#include "http_types.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::dev {

class DeviceRegistry;
class LabelCatalogue;

struct StoredPart
{
    std::uint64_t size = 0;
    std::string md5Hex;
};

struct UploadFile
{
    std::int64_t id = 0;
    std::string filename;
    std::string role;
    std::string mime;
    std::string kind = "original"; // "derived" entries are the service's own products
    std::uint64_t size = 0;
    std::string declaredSha256; // "" when the client did not hash
    bool complete = false;
    bool finalizing = false;
    std::optional<std::uint64_t> partSize; // fixed at the first start of the file
    std::map<int, StoredPart> parts;       // acknowledged parts
    std::map<int, StoredPart> objects;     // in the object store, not yet acknowledged
    std::string storedSha256;
    std::filesystem::path storedPath; // the assembled file once complete
};

struct Upload
{
    std::int64_t id = 0;
    std::int64_t ownerId = 0;
    std::string sessionId;
    std::string title;
    std::string serial;
    std::int64_t labelId = 0;
    std::optional<std::int64_t> templateId;
    std::int64_t durationSec = 0;
    std::string status = "uploading"; // then "committed"
    bool validateData = false;
    std::vector<UploadFile> files;
};

// 400: a part body whose length is not the one its number calls for.
HttpError partSizeMismatch(std::uint64_t expected, std::uint64_t received);

// Upload sessions, their files and parts. Part bodies arrive as temporary files and are moved under
// <data>/parts/<upload>/<file>/<part>; a completed file is assembled into <data>/uploads/<upload>/<filename>,
// so it can be compared byte for byte with the original. Thread-safe.
class UploadStore final
{
public:
    struct Dependencies
    {
        const LabelCatalogue &labels;
        const DeviceRegistry &devices;
    };

    UploadStore(std::filesystem::path dataDir, Dependencies deps);

    void clear();
    void setPartSize(std::uint64_t bytes);
    std::uint64_t partSize() const;
    // Every listed file is preceded by a "derived" entry of the same name (to exercise clients' matching).
    void setDerivedDecoys(bool on);

    std::pair<int, Json> create(std::int64_t ownerId, const Json &body);
    Json detail(std::int64_t ownerId, std::int64_t upload) const;
    Json initFile(std::int64_t ownerId, std::int64_t upload, std::int64_t file);
    // Checks that part n of the file may be sent now; returns its expected length.
    std::uint64_t checkPart(std::int64_t ownerId, std::int64_t upload, std::int64_t file, int part) const;
    std::uint64_t checkObjectTarget(std::int64_t upload, std::int64_t file, int part) const;
    Json putDirectPart(std::int64_t ownerId, std::int64_t upload, std::int64_t file, int part,
                       const StreamedBody &body);
    // The object store's side: stores the body, returns the entity tag (MD5 hex).
    std::string putObject(std::int64_t upload, std::int64_t file, int part, const StreamedBody &body);
    Json ackPart(std::int64_t ownerId, std::int64_t upload, std::int64_t file, int part, const std::string &etag);
    Json completeFile(std::int64_t ownerId, std::int64_t upload, std::int64_t file, const std::string &sha256);
    Json commit(std::int64_t ownerId, std::int64_t upload, bool validate);

    std::vector<Upload> uploads() const;
    std::optional<Upload> find(std::int64_t upload) const;
    // Where the assembled file of that name lies, once complete.
    std::optional<std::filesystem::path> storedFile(std::int64_t upload, const std::string &filename) const;
    Json snapshotJson() const;

private:
    Upload &ownedLocked(std::int64_t ownerId, std::int64_t upload);
    const Upload &ownedLocked(std::int64_t ownerId, std::int64_t upload) const;
    static UploadFile &fileLocked(Upload &u, std::int64_t file);
    static const UploadFile &fileLocked(const Upload &u, std::int64_t file);
    std::uint64_t expectedPartSizeLocked(const UploadFile &f, int part) const;
    std::filesystem::path partPath(std::int64_t upload, std::int64_t file, int part) const;
    static Json fileEntryJson(const UploadFile &f);
    static void requireWritable(const Upload &u, const UploadFile &f);
    std::int64_t firstFreeUploadIdLocked() const;

    const std::filesystem::path dataDir;
    Dependencies deps;
    mutable std::mutex mutex;
    std::map<std::int64_t, Upload> uploadsById;
    std::uint64_t currentPartSize = 33554432;
    bool derivedDecoys = false;
    std::int64_t nextUploadId = 1;
    std::int64_t nextFileId = 1;
};

} // namespace ondrel::dev
