/*
 * Keeps upload sessions in memory and their bytes under the data folder, from creation through
 * parts and assembly to commit. Part files lie under "parts" and finished files under "uploads",
 * both in folders named by upload id. For each file, `objects` holds parts that reached the object
 * store but are not acknowledged, and `parts` holds those that count; a part number is in at most
 * one of them. One mutex guards the session state, and methods ending in Locked expect the caller
 * to hold it. completeFile alone releases it midway, with the `finalizing` flag protecting the
 * file meanwhile.
 */
#include "uploads.h"

#include "crypto.h"
#include "devices.h"
#include "labels.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <system_error>

namespace ondrel::dev {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t maxFileSize = 1ull << 40; // 1 TiB

// The file name becomes a path under the data folder, so only a plain single name is accepted.
bool safeFilename(const std::string &name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char ch) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall below 0x20, so
        // without this cast names with non-ASCII letters would be refused.
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':';
    });
}

// Accepts lower-case digits only, so callers pass the text through lower() first.
bool isSha256Hex(const std::string &text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Brings a client's ETag to the form of the stored MD5 text: "9AF0" in quotes becomes 9af0.
std::string stripQuotes(const std::string &etag)
{
    std::string out;
    for (const char c : etag)
        if (c != '"') out.push_back(c);
    return lower(trimmed(out));
}

struct FileCloser
{
    // unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
    // fclose.
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A rename moves the file without copying its bytes and replaces an earlier file at the
// destination. It works only within one file system, so `from` must lie on the same one as the
// data folder.
void moveInto(const fs::path &from, const fs::path &to)
{
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
}

struct Assembled
{
    // Counts the bytes really copied, which completeFile compares with the declared size.
    std::uint64_t size = 0;
    std::string sha256;
};

// Concatenates the part files into `target`, hashing on the way.
Assembled assemble(const std::vector<fs::path> &parts, const fs::path &target)
{
    fs::create_directories(target.parent_path());
    FilePtr out(std::fopen(target.string().c_str(), "wb"));
    if (!out) throw HttpError(500, "无法写入存储文件");
    StreamDigest digest(StreamDigest::Algorithm::sha256);
    std::vector<char> buffer(1 << 20);
    Assembled result;
    // The order of `parts` is the order of the bytes in the result, so the caller must pass them
    // by ascending part number. An empty list gives an empty file with the hash of no data.
    for (const fs::path &part : parts) {
        FilePtr in(std::fopen(part.string().c_str(), "rb"));
        if (!in) throw HttpError(500, "分片文件丢失");
        std::size_t n = 0;
        // fread returns 0 on a read error as well as at the end of the file. A part cut short this
        // way shows up as a smaller total size.
        while ((n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) {
            digest.update(buffer.data(), n);
            if (std::fwrite(buffer.data(), 1, n, out.get()) != n) throw HttpError(500, "无法写入存储文件");
            result.size += n;
        }
    }
    // Pushes out what stdio still buffers while a failure can be reported; the deleter ignores the
    // result of fclose.
    if (std::fflush(out.get()) != 0) throw HttpError(500, "无法写入存储文件");
    result.sha256 = digest.finishHex();
    return result;
}

} // namespace

UploadStore::UploadStore(fs::path dir, Dependencies d) : dataDir(std::move(dir)), deps(d)
{
    // Reads dataDir, so it must come after the member is set. No lock is needed, as no other
    // thread can have the store yet.
    nextUploadId = firstFreeUploadIdLocked();
}

// Forgets the sessions but leaves their files on disk, which is why the next upload id is worked
// out from the folders again. File ids can restart at 1 because every path has the upload id above
// the file id.
void UploadStore::clear()
{
    const std::lock_guard lock(mutex);
    uploadsById.clear();
    nextUploadId = firstFreeUploadIdLocked();
    nextFileId = 1;
}

std::int64_t UploadStore::firstFreeUploadIdLocked() const
{
    // A data folder used before keeps its stored uploads; new ones never reuse their folders, so a stored file
    // always belongs to the session that has its id.
    std::int64_t highest = 0;
    for (const char *area : {"uploads", "parts"}) {
        // With an error code, a folder that does not exist yet just ends the loop instead of
        // throwing.
        std::error_code ec;
        for (fs::directory_iterator it(dataDir / area, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::int64_t id = 0;
            const auto [stop, bad] = std::from_chars(name.data(), name.data() + name.size(), id);
            // Only names that are numbers throughout count. With folders "3", "7" and "9x" the
            // highest is 7 and the next id is 8; with none it is 1.
            if (bad == std::errc() && stop == name.data() + name.size()) highest = std::max(highest, id);
        }
    }
    return highest + 1;
}

void UploadStore::setPartSize(std::uint64_t bytes)
{
    const std::lock_guard lock(mutex);
    // The part size is a divisor in the part count, so it must not be zero. Files that already
    // have their part size keep it.
    currentPartSize = std::max<std::uint64_t>(1, bytes);
}

std::uint64_t UploadStore::partSize() const
{
    const std::lock_guard lock(mutex);
    return currentPartSize;
}

void UploadStore::setDerivedDecoys(bool on)
{
    const std::lock_guard lock(mutex);
    derivedDecoys = on;
}

// Part 2 of file 9 in upload 4 lies at parts/4/9/2. Direct parts and object store parts share this
// path, so the later one replaces the earlier.
fs::path UploadStore::partPath(std::int64_t upload, std::int64_t file, int part) const
{
    return dataDir / "parts" / std::to_string(upload) / std::to_string(file) / std::to_string(part);
}

Json UploadStore::fileEntryJson(const UploadFile &f)
{
    return Json{{"id", f.id},           {"filename", f.filename}, {"role", f.role},
                {"size_bytes", f.size}, {"kind", f.kind},         {"complete", f.complete}};
}

// Checks the whole request before taking the lock or an id, so a refused request leaves no trace
// in the store and the label and device lookups run without this mutex held.
std::pair<int, Json> UploadStore::create(std::int64_t ownerId, const Json &body)
{
    Upload u;
    u.ownerId = ownerId;
    u.sessionId = trimmed(requireString(body, "session_id"));
    u.labelId = requireInteger(body, "label_id");
    u.templateId = optionalInteger(body, "format_template_id");
    u.title = optionalString(body, "title").value_or(u.sessionId);
    u.serial = trimmed(requireString(body, "serial_number"));
    u.durationSec = optionalInteger(body, "duration_sec").value_or(0);
    if (u.sessionId.empty()) throw HttpError(422, "session_id 不能为空");
    if (u.durationSec < 0) throw HttpError(422, "duration_sec 不能为负数");

    const auto label = deps.labels.find(u.labelId);
    if (!label) throw HttpError(400, "标签不存在");
    if (label->level < 2) throw HttpError(400, "请选择二级或三级标签");
    const auto device = deps.devices.find(u.serial);
    if (!device) throw HttpError(400, "设备未登记");
    const Json &format = device->dataFormat;
    const bool deviceHasTemplate =
        format.is_object() && format.contains("template_id") && format["template_id"].is_number_integer();
    // The template is optional. When given, it must equal the integer template id in the device's
    // format, so a device without one refuses any template; when left out, nothing is compared.
    if (u.templateId && (!deviceHasTemplate || format["template_id"].get<std::int64_t>() != *u.templateId))
        throw HttpError(400, "格式模板与设备不符");

    const auto files = body.find("files");
    if (files == body.end() || !files->is_array() || files->empty()) throw HttpError(422, "files 不能为空");
    std::vector<std::string> seen;
    for (const Json &entry : *files) {
        if (!entry.is_object()) throw HttpError(422, "files 的元素必须是对象");
        UploadFile f;
        f.filename = requireString(entry, "filename");
        f.role = optionalString(entry, "role").value_or("");
        f.mime = optionalString(entry, "mime").value_or("application/octet-stream");
        const std::int64_t size = requireInteger(entry, "size_bytes");
        f.declaredSha256 = lower(optionalString(entry, "sha256").value_or(""));
        if (!safeFilename(f.filename)) throw HttpError(422, "文件名无效: " + f.filename);
        // Both ends are allowed: an empty file and one of exactly 1 TiB pass.
        if (size < 0 || static_cast<std::uint64_t>(size) > maxFileSize)
            throw HttpError(422, "文件大小无效: " + f.filename);
        if (!f.declaredSha256.empty() && !isSha256Hex(f.declaredSha256))
            throw HttpError(422, "sha256 无效: " + f.filename);
        // Names are compared in lower case, so "A.bin" and "a.bin" clash; on a file system that
        // ignores case they would be one file in the session's folder.
        if (std::find(seen.begin(), seen.end(), lower(f.filename)) != seen.end())
            throw HttpError(422, "文件名重复: " + f.filename);
        seen.push_back(lower(f.filename));
        f.size = static_cast<std::uint64_t>(size);
        u.files.push_back(std::move(f));
    }

    const std::lock_guard lock(mutex);
    u.id = nextUploadId++;
    std::vector<UploadFile> listed;
    for (UploadFile &f : u.files) {
        // Puts a decoy before each real file, with the same name and role but already complete. A
        // client that matches by name alone picks the wrong entry; it has to look at the kind.
        // Starting from id 1, two files are listed as decoy 1, file 2, decoy 3, file 4.
        if (derivedDecoys) {
            UploadFile decoy;
            decoy.id = nextFileId++;
            decoy.filename = f.filename;
            decoy.role = f.role;
            decoy.kind = "derived";
            decoy.complete = true;
            listed.push_back(std::move(decoy));
        }
        f.id = nextFileId++;
        listed.push_back(std::move(f));
    }
    u.files = std::move(listed);
    Json entries = Json::array();
    for (const UploadFile &f : u.files)
        entries.push_back(fileEntryJson(f));
    Json reply{{"id", u.id}, {"session_id", u.sessionId}, {"status", u.status}, {"files", entries}};
    uploadsById[u.id] = std::move(u);
    return {201, reply};
}

// A session of another account gets the same 404 as a missing one, so the answer does not reveal
// that it exists. The reference may be used only while the mutex stays held.
Upload &UploadStore::ownedLocked(std::int64_t ownerId, std::int64_t upload)
{
    const auto it = uploadsById.find(upload);
    if (it == uploadsById.end() || it->second.ownerId != ownerId) throw HttpError(404, "上传会话不存在");
    return it->second;
}

const Upload &UploadStore::ownedLocked(std::int64_t ownerId, std::int64_t upload) const
{
    const auto it = uploadsById.find(upload);
    if (it == uploadsById.end() || it->second.ownerId != ownerId) throw HttpError(404, "上传会话不存在");
    return it->second;
}

// File ids are shared out across all uploads, so an id that belongs to another session is not
// found here.
UploadFile &UploadStore::fileLocked(Upload &u, std::int64_t file)
{
    for (UploadFile &f : u.files)
        if (f.id == file) return f;
    throw HttpError(404, "文件不存在");
}

const UploadFile &UploadStore::fileLocked(const Upload &u, std::int64_t file)
{
    for (const UploadFile &f : u.files)
        if (f.id == file) return f;
    throw HttpError(404, "文件不存在");
}

// The common gate for changing a file's parts. The `finalizing` test matters most for safety of
// the data: completeFile reads the part files without the lock, and a put at that time would swap
// bytes under it.
void UploadStore::requireWritable(const Upload &u, const UploadFile &f)
{
    if (u.status == "committed") throw HttpError(409, "上传已提交");
    if (f.kind == "derived") throw HttpError(409, "派生文件不可上传");
    if (f.complete) throw HttpError(409, "文件已完成上传");
    if (f.finalizing) throw HttpError(409, "文件正在合并");
}

// The count is rounded up, and the last part takes the remainder. For 25 bytes in parts of 10 the
// count is (25 + 9) / 10 = 3: parts 1 and 2 have 10 bytes, part 3 has 25 - 20 = 5. With 20 bytes,
// part 2 is the last and gets a full 10. An empty file has no parts, so every number is out of
// range.
std::uint64_t UploadStore::expectedPartSizeLocked(const UploadFile &f, int part) const
{
    if (!f.partSize) throw HttpError(409, "文件尚未初始化");
    const std::uint64_t size = *f.partSize;
    const std::uint64_t count = (f.size + size - 1) / size;
    if (part < 1 || static_cast<std::uint64_t>(part) > count) throw HttpError(400, "分片编号超出范围");
    if (static_cast<std::uint64_t>(part) < count) return size;
    return f.size - (count - 1) * size;
}

Json UploadStore::detail(std::int64_t ownerId, std::int64_t upload) const
{
    const std::lock_guard lock(mutex);
    const Upload &u = ownedLocked(ownerId, upload);
    Json entries = Json::array();
    for (const UploadFile &f : u.files)
        entries.push_back(fileEntryJson(f));
    return Json{{"id", u.id},         {"session_id", u.sessionId}, {"title", u.title},
                {"status", u.status}, {"label_id", u.labelId},     {"serial_number", u.serial},
                {"files", entries}};
}

Json UploadStore::initFile(std::int64_t ownerId, std::int64_t upload, std::int64_t file)
{
    const std::lock_guard lock(mutex);
    Upload &u = ownedLocked(ownerId, upload);
    UploadFile &f = fileLocked(u, file);
    if (f.kind == "derived") throw HttpError(409, "派生文件不可上传");
    // Fixed at the first call and kept, because the boundaries of parts already stored depend on
    // it. A repeated call therefore lets a client resume with the same part size even after
    // setPartSize.
    if (!f.partSize && !f.complete) f.partSize = currentPartSize;
    Json parts = Json::array();
    // Lists only parts that count. One that reached the object store but was not acknowledged is
    // left out, so the client must acknowledge or send it again.
    for (const auto &[n, p] : f.parts)
        parts.push_back(Json{{"part", n}, {"size", p.size}, {"etag", p.md5Hex}});
    const std::uint64_t size = f.partSize.value_or(currentPartSize);
    return Json{{"file_id", f.id},
                {"complete", f.complete},
                {"finalizing", f.finalizing},
                {"part_size", size},
                {"part_count", (f.size + size - 1) / size},
                {"parts", parts}};
}

HttpError partSizeMismatch(std::uint64_t expected, std::uint64_t received)
{
    return HttpError(400, "分片大小不符: 应为 " + std::to_string(expected) + " 字节，收到 " + std::to_string(received) +
                              " 字节");
}

// The answer holds only for the moment of the call, since the lock is released on return.
// putDirectPart makes the same checks again before it stores anything.
std::uint64_t UploadStore::checkPart(std::int64_t ownerId, std::int64_t upload, std::int64_t file, int part) const
{
    const std::lock_guard lock(mutex);
    const Upload &u = ownedLocked(ownerId, upload);
    const UploadFile &f = fileLocked(u, file);
    requireWritable(u, f);
    return expectedPartSizeLocked(f, part);
}

// Has no owner to compare; the route verifies the signature for this very target before calling.
std::uint64_t UploadStore::checkObjectTarget(std::int64_t upload, std::int64_t file, int part) const
{
    const std::lock_guard lock(mutex);
    const auto it = uploadsById.find(upload);
    if (it == uploadsById.end()) throw HttpError(404, "NoSuchUpload");
    const UploadFile &f = fileLocked(it->second, file);
    requireWritable(it->second, f);
    return expectedPartSizeLocked(f, part);
}

Json UploadStore::putDirectPart(std::int64_t ownerId, std::int64_t upload, std::int64_t file, int part,
                                const StreamedBody &body)
{
    const std::lock_guard lock(mutex);
    Upload &u = ownedLocked(ownerId, upload);
    UploadFile &f = fileLocked(u, file);
    requireWritable(u, f);
    const std::uint64_t expected = expectedPartSizeLocked(f, part);
    if (body.size != expected) throw partSizeMismatch(expected, body.size);
    // Moved before the records change, so a failed move throws with them as they were.
    moveInto(body.file, partPath(upload, file, part));
    // The bytes of a waiting object at this path have just been replaced, so its record must go
    // too, or an acknowledgement could match data no longer there.
    f.objects.erase(part);
    f.parts[part] = StoredPart{body.size, body.md5Hex};
    return Json{{"part", part}, {"size", body.size}, {"etag", body.md5Hex}};
}

std::string UploadStore::putObject(std::int64_t upload, std::int64_t file, int part, const StreamedBody &body)
{
    const std::lock_guard lock(mutex);
    const auto it = uploadsById.find(upload);
    if (it == uploadsById.end()) throw HttpError(404, "NoSuchUpload");
    UploadFile &f = fileLocked(it->second, file);
    requireWritable(it->second, f);
    moveInto(body.file, partPath(upload, file, part));
    // A new object replaces the old one, so an earlier acknowledgement no longer holds, unless it is the same bytes
    // again: a put that a stopped client left in flight can land after its next run acknowledged the part.
    if (const auto acked = f.parts.find(part);
        acked != f.parts.end() && acked->second.md5Hex == body.md5Hex && acked->second.size == body.size)
        return body.md5Hex;
    // The part stops counting until ackPart accepts the new bytes; until then completeFile reports
    // it as missing.
    f.parts.erase(part);
    f.objects[part] = StoredPart{body.size, body.md5Hex};
    return body.md5Hex;
}

Json UploadStore::ackPart(std::int64_t ownerId, std::int64_t upload, std::int64_t file, int part,
                          const std::string &etag)
{
    const std::lock_guard lock(mutex);
    Upload &u = ownedLocked(ownerId, upload);
    UploadFile &f = fileLocked(u, file);
    requireWritable(u, f);
    const std::uint64_t expected = expectedPartSizeLocked(f, part);
    const auto object = f.objects.find(part);
    // With no object waiting, this may be a repeat of an acknowledgement whose reply was lost. If
    // the ETag matches the part already counted, the same answer is given again.
    if (object == f.objects.end()) {
        const auto acked = f.parts.find(part);
        if (acked != f.parts.end() && acked->second.md5Hex == stripQuotes(etag))
            return Json{{"part", part}, {"size", acked->second.size}, {"etag", acked->second.md5Hex}};
        throw HttpError(400, "分片尚未上传到对象存储");
    }
    if (object->second.md5Hex != stripQuotes(etag)) throw HttpError(400, "ETag 不匹配");
    // The size of an object is compared here, not in putObject, so one of the wrong length is
    // stored but never counts as a part.
    if (object->second.size != expected) throw partSizeMismatch(expected, object->second.size);
    // Copied before the erase, which ends the life of `object`; the reply therefore reads from
    // `parts`.
    f.parts[part] = object->second;
    f.objects.erase(object);
    return Json{{"part", part}, {"size", f.parts[part].size}, {"etag", f.parts[part].md5Hex}};
}

// Works in three steps: under the lock it checks the parts and marks the file as finalizing,
// without the lock it joins and hashes them, and under the lock again it checks the result and
// publishes the file. Other requests are thus not held up while a large file is copied.
Json UploadStore::completeFile(std::int64_t ownerId, std::int64_t upload, std::int64_t file,
                               const std::string &sha256In)
{
    const std::string sha256 = lower(sha256In);
    if (!sha256.empty() && !isSha256Hex(sha256)) throw HttpError(422, "sha256 无效");
    std::vector<fs::path> parts;
    fs::path target;
    fs::path partial;
    std::uint64_t declaredSize = 0;
    std::string expectedSha;
    {
        const std::lock_guard lock(mutex);
        Upload &u = ownedLocked(ownerId, upload);
        UploadFile &f = fileLocked(u, file);
        if (f.kind == "derived") throw HttpError(409, "派生文件不可上传");
        // A repeated call succeeds with the stored result, so a client that lost the reply can ask
        // again; only a differing hash is refused.
        if (f.complete) {
            if (!sha256.empty() && sha256 != f.storedSha256) throw HttpError(400, "SHA-256 校验失败");
            return Json{{"id", f.id}, {"complete", true}, {"size_bytes", f.size}, {"sha256", f.storedSha256}};
        }
        requireWritable(u, f);
        // Allows for a file that was never initialised. For an empty one the count is then 0,
        // nothing is missing, and it completes without a single part.
        if (!f.partSize) f.partSize = currentPartSize;
        const std::uint64_t count = (f.size + *f.partSize - 1) / *f.partSize;
        Json missing = Json::array();
        // Going up from 1 gives assemble() its order. All missing numbers are collected, so the
        // client learns in one reply what to send.
        for (std::uint64_t n = 1; n <= count; ++n) {
            const int part = static_cast<int>(n);
            const auto it = f.parts.find(part);
            if (it == f.parts.end() || it->second.size != expectedPartSizeLocked(f, part))
                missing.push_back(part);
            else
                parts.push_back(partPath(upload, file, part));
        }
        if (!missing.empty())
            throw HttpError(400,
                            Json{{"code", "parts_missing"}, {"message", "分片不完整"}, {"missing_parts", missing}});
        // From here until it is cleared, requireWritable refuses puts, acknowledgements and a
        // second completion of this file.
        f.finalizing = true;
        target = dataDir / "uploads" / std::to_string(upload) / f.filename;
        // Assembled beside the parts: no client file name can collide with it.
        partial = dataDir / "parts" / std::to_string(upload) / std::to_string(file) / "assembling";
        declaredSize = f.size;
        // The hash in this request takes precedence over the one declared at creation. If both are
        // empty, only the size is checked.
        expectedSha = sha256.empty() ? f.declaredSha256 : sha256;
    }

    Assembled assembled;
    std::string failure;
    try {
        assembled = assemble(parts, partial);
    } catch (const HttpError &e) {
        // Kept as text, so that the flag can be cleared under the lock before the error goes to
        // the client.
        failure = e.what();
    }

    const std::lock_guard lock(mutex);
    // Looked up afresh, because references from the first step are not valid once the lock was
    // released: clear() may have removed the session, which ends in a 404 here.
    Upload &u = ownedLocked(ownerId, upload);
    UploadFile &f = fileLocked(u, file);
    f.finalizing = false;
    std::error_code ignored;
    if (!failure.empty()) {
        fs::remove(partial, ignored);
        throw HttpError(500, failure);
    }
    const bool sizeOk = assembled.size == declaredSize;
    const bool shaOk = expectedSha.empty() || expectedSha == assembled.sha256;
    if (!sizeOk || !shaOk) {
        fs::remove(partial, ignored);
        // The stored parts cannot make the declared file, so the next attempt sends them all again.
        for (const auto &[n, p] : f.parts)
            fs::remove(partPath(upload, file, n), ignored);
        f.parts.clear();
        f.objects.clear();
        if (!sizeOk)
            throw HttpError(400, "文件大小不符: 应为 " + std::to_string(declaredSize) + " 字节，合并后 " +
                                     std::to_string(assembled.size) + " 字节");
        throw HttpError(400, "SHA-256 校验失败");
    }
    fs::create_directories(target.parent_path());
    // The finished file appears in "uploads" only after its size and hash have passed, and by a
    // rename within the data folder, so no half-written file is seen under its final name.
    fs::rename(partial, target);
    // Removal errors are ignored, as the finished file is already in place. The records in `parts`
    // stay, so initFile and snapshotJson still list them.
    for (const auto &[n, p] : f.parts)
        fs::remove(partPath(upload, file, n), ignored);
    // Set only after the rename succeeded; storedFile relies on this when it hands out the path.
    f.complete = true;
    f.storedSha256 = assembled.sha256;
    f.storedPath = target;
    return Json{{"id", f.id}, {"complete", true}, {"size_bytes", f.size}, {"sha256", f.storedSha256}};
}

Json UploadStore::commit(std::int64_t ownerId, std::int64_t upload, bool validate)
{
    const std::lock_guard lock(mutex);
    Upload &u = ownedLocked(ownerId, upload);
    Json pending = Json::array();
    for (const UploadFile &f : u.files)
        if (f.kind != "derived" && !f.complete) pending.push_back(f.filename);
    if (!pending.empty())
        throw HttpError(400, Json{{"code", "files_incomplete"}, {"message", "仍有文件未完成上传"}, {"files", pending}});
    // Compares with the hash declared at creation. This can fail even for completed files: if the
    // completion request brought its own hash, that one was checked and the declared one was not.
    if (validate) {
        for (const UploadFile &f : u.files)
            if (f.kind != "derived" && !f.declaredSha256.empty() && f.declaredSha256 != f.storedSha256)
                throw HttpError(400, "数据校验失败: " + f.filename);
    }
    // The first commit decides. A later one succeeds but changes nothing, so committing with false
    // and then with true still reports validate_data as false.
    if (u.status != "committed") {
        u.status = "committed";
        u.validateData = validate;
    }
    return Json{{"id", u.id}, {"session_id", u.sessionId}, {"status", u.status}, {"validate_data", u.validateData}};
}

// Returns copies, which the caller can read without the lock while the store goes on changing.
std::vector<Upload> UploadStore::uploads() const
{
    const std::lock_guard lock(mutex);
    std::vector<Upload> out;
    for (const auto &[id, u] : uploadsById)
        out.push_back(u);
    return out;
}

std::optional<Upload> UploadStore::find(std::int64_t upload) const
{
    const std::lock_guard lock(mutex);
    const auto it = uploadsById.find(upload);
    if (it == uploadsById.end()) return std::nullopt;
    return it->second;
}

std::optional<fs::path> UploadStore::storedFile(std::int64_t upload, const std::string &filename) const
{
    const std::lock_guard lock(mutex);
    const auto it = uploadsById.find(upload);
    if (it == uploadsById.end()) return std::nullopt;
    // A decoy has the same name and counts as complete but has no stored file, so it must be
    // passed over by its kind.
    for (const UploadFile &f : it->second.files)
        if (f.kind != "derived" && f.filename == filename && f.complete) return f.storedPath;
    return std::nullopt;
}

// Covers the sessions of every owner, unlike detail(). The stored path is null until the file is
// complete.
Json UploadStore::snapshotJson() const
{
    const std::lock_guard lock(mutex);
    Json list = Json::array();
    for (const auto &[id, u] : uploadsById) {
        Json files = Json::array();
        for (const UploadFile &f : u.files) {
            Json parts = Json::array();
            for (const auto &[n, p] : f.parts)
                parts.push_back(Json{{"part", n}, {"size", p.size}, {"etag", p.md5Hex}});
            files.push_back(Json{{"id", f.id},
                                 {"filename", f.filename},
                                 {"role", f.role},
                                 {"kind", f.kind},
                                 {"size_bytes", f.size},
                                 {"complete", f.complete},
                                 {"parts", parts},
                                 {"sha256", f.storedSha256},
                                 {"stored_path", f.complete ? Json(f.storedPath.string()) : Json(nullptr)}});
        }
        list.push_back(Json{{"id", u.id},
                            {"owner_id", u.ownerId},
                            {"session_id", u.sessionId},
                            {"serial_number", u.serial},
                            {"label_id", u.labelId},
                            {"format_template_id", u.templateId ? Json(*u.templateId) : Json(nullptr)},
                            {"duration_sec", u.durationSec},
                            {"status", u.status},
                            {"validate_data", u.validateData},
                            {"files", files}});
    }
    return list;
}

} // namespace ondrel::dev
