/*
 * Checks file uploads against a development service that runs in the test process and is spoken to
 * over HTTP. A session is created with its list of files; each file is started, its parts are put
 * to presigned object addresses and acknowledged by entity tag, or put straight to the service,
 * then the file is completed against an optional digest and the session is committed. The tests
 * follow that path and then disturb single steps of it with wrong tags, lengths, digests,
 * addresses, owners or declarations. Results are read from the replies and from the service's own
 * upload store and data folder.
 */
#include "service_fixture.h"
#include "test_support.h"

#include <QTest>

#include <cstdio>
#include <filesystem>

using namespace ondrel::dev;
using namespace ondrel::dev::testing;

namespace {

// 64 KiB lets small payloads span several parts: 70000 bytes make two (65536 + 4464), 150000 make
// three and 200000 make four. The part numbers and lengths expected below are worked out from this
// value, so changing it means changing them too.
constexpr std::uint64_t smallParts = 64 * 1024;

ServiceOptions withSmallParts()
{
    ServiceOptions o;
    o.partSize = smallParts;
    return o;
}

// Gives the route that /init, /parts/N, /parts/N/ack and the like are appended to. It lacks the
// service's base path, so requests written by hand for rawExchange must pass it through
// RunningService::path first.
std::string filePath(std::int64_t upload, std::int64_t file)
{
    return "/api/collect/uploads/" + std::to_string(upload) + "/files/" + std::to_string(file);
}

} // namespace

// QTest runs each private slot as a test, and a slot whose name ends in _data supplies the rows
// for the test of the same name. Each test starts its own service, so ids, fault settings and
// stored files do not carry over from one test to the next, nor from one row to the next.
class TestUploads final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Takes an empty file, a file of several parts and a file of one part through one session,
    // then compares what the service stored with what was sent.
    void presignedUploadStoresFilesByteForByte()
    {
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const std::vector<LocalFile> files{{"empty.txt", {}, "attachment"},
                                           {"camera_left.mp4", patternBytes(200000, 1), "video_left"},
                                           {"meta.json", R"({"serial_number":"ST2A0001"})", "meta"}};
        const Json created = up.create(files);
        const std::int64_t upload = created["id"].get<std::int64_t>();
        QCOMPARE(created["files"].size(), files.size());

        for (const LocalFile &f : files) {
            const std::int64_t id = UploadDriver::fileId(created, f.name);
            // For the empty file there is no part to send, yet completing it must still answer 200
            // and leave a stored file of zero bytes.
            up.sendMissingParts(upload, id, f.bytes);
            const HttpResult done = up.complete(upload, id, sha256Hex(f.bytes));
            QVERIFY2(done.status == 200, done.body.c_str());
        }
        const HttpResult committed = up.commit(upload, true);
        QCOMPARE(committed.status, 200);
        QCOMPARE(q(committed.json()["status"].get<std::string>()), QStringLiteral("committed"));

        for (const LocalFile &f : files) {
            const auto stored = s.service().uploads().storedFile(upload, f.name);
            QVERIFY(stored.has_value());
            // Stored files lie directly in uploads/<session id>, under the name they were declared
            // with; the restart test builds the same path by hand.
            QCOMPARE(stored->parent_path(), s.service().dataDir() / "uploads" / std::to_string(upload));
            QVERIFY2(readWholeFile(stored->string()) == f.bytes, f.name.c_str());
        }
        // 200000 bytes in 64 KiB parts is four object PUTs, the small file one, the empty file none;
        // none of them carries the service's bearer token.
        const auto objectPuts = s.service().recorder().matching("PUT", "");
        std::size_t count = 0;
        for (const RecordedRequest &r : objectPuts) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. A part put straight to the service instead of to an object address would fail
            // here.
            QVERIFY(r.path.rfind("/objects/", 0) == 0);
            QVERIFY(!r.headers.contains("authorization"));
            ++count;
        }
        QCOMPARE(count, std::size_t(5));
    }

    void resumedUploadSendsOnlyMissingParts()
    {
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const std::string bytes = patternBytes(200000, 2);
        const Json created = up.create({{"ch0_video.mp4", bytes, "video_ch0"}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "ch0_video.mp4");

        // The limit of 2 ends the run after two of the four parts, as if the client had been
        // stopped. The call returns the part numbers it sent. The parentheses around the expected
        // vector keep the preprocessor from splitting the macro arguments at the comma inside the
        // braces.
        QCOMPARE(up.sendMissingParts(upload, file, bytes, false, 2), (std::vector<int>{1, 2}));

        // The next run learns from the service which parts it holds, with their sizes and tags.
        const Json state = api.post(filePath(upload, file) + "/init", Json::object()).json();
        QCOMPARE(state["part_size"].get<std::uint64_t>(), smallParts);
        QCOMPARE(state["complete"].get<bool>(), false);
        QCOMPARE(state["parts"].size(), std::size_t(2));
        // The list counts from zero and parts count from one, so parts[1] is part 2: bytes 65536
        // to 131071, the same range that substr cuts out for the tag below.
        QCOMPARE(state["parts"][1]["size"].get<std::uint64_t>(), smallParts);
        QCOMPARE(q(state["parts"][1]["etag"].get<std::string>()), q(md5Hex(bytes.substr(smallParts, smallParts))));

        // The same call without a limit skips parts 1 and 2, which the service already holds, and
        // sends part 3 in full and part 4 with the last 3392 bytes (200000 - 3 * 65536).
        QCOMPARE(up.sendMissingParts(upload, file, bytes), (std::vector<int>{3, 4}));
        QCOMPARE(up.complete(upload, file).status, 200);
        QVERIFY(readWholeFile(s.service().uploads().storedFile(upload, "ch0_video.mp4")->string()) == bytes);

        // A later start of a complete file says so, and completing again is harmless.
        QCOMPARE(api.post(filePath(upload, file) + "/init", Json::object()).json()["complete"].get<bool>(), true);
        QCOMPARE(up.complete(upload, file).status, 200);
    }

    // A data folder used before keeps what it stores; a new service there never files a session under an old id.
    void restartedServiceKeepsEarlierUploadsApart()
    {
        // The first service object lives to the end of the test, because its data folder is asked
        // for again after it has been stopped.
        RunningService first(withSmallParts());
        const std::string earlier = patternBytes(1000, 12);
        std::int64_t earlierId = 0;
        {
            // The block ends the first client and driver before their service is stopped, and
            // leaves their names free for the second round.
            const HttpClient api = first.signedIn("collector");
            UploadDriver up(api);
            const Json created = up.create({{"meta.json", earlier, "meta"}});
            earlierId = created["id"].get<std::int64_t>();
            const std::int64_t file = UploadDriver::fileId(created, "meta.json");
            up.sendMissingParts(earlierId, file, earlier);
            QCOMPARE(up.complete(earlierId, file).status, 200);
        }
        // The first service must be stopped before the second one opens the same data folder, so
        // that two services never work in it at once.
        first.service().stop();

        ServiceOptions options = withSmallParts();
        options.dataDir = first.service().dataDir();
        options.passwordIterations = 1000;
        options.demoPassword = demoPassword;
        DevService second(options);
        HttpClient api("http://127.0.0.1:" + std::to_string(second.start()) + DevService::basePath);
        // The second service is built directly and not through RunningService, so there is no
        // signedIn() for it: the client logs in by password and then puts the returned token on
        // itself for the later calls.
        api.setToken(api.post("/api/auth/login/password", Json{{"username", "collector"}, {"password", demoPassword}})
                         .json()["access_token"]
                         .get<std::string>());
        UploadDriver up(api);
        const Json created = up.create({{"meta.json", patternBytes(10, 13), "meta"}});
        const std::int64_t id = created["id"].get<std::int64_t>();
        // Session folders are named by id. If numbering began anew, the new session's meta.json
        // would share a folder with the earlier one, which has the same file name.
        QVERIFY(id > earlierId);
        // The new session has been created but has received no parts, so nothing may be reported
        // as stored for it. The lines below check the same on disk, along with the earlier file's
        // unchanged content.
        QVERIFY(!second.uploads().storedFile(id, "meta.json"));
        const auto earlierFile = options.dataDir / "uploads" / std::to_string(earlierId) / "meta.json";
        QVERIFY(readWholeFile(earlierFile.string()) == earlier);
        QVERIFY(!std::filesystem::exists(options.dataDir / "uploads" / std::to_string(id) / "meta.json"));
    }

    // Changes the service's part size between two runs of the same file and expects the old
    // division to hold. Otherwise the part already acknowledged would no longer match the byte
    // range its number stands for.
    void partSizeIsFixedAtTheFirstStart()
    {
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const std::string bytes = patternBytes(150000, 3);
        const Json created = up.create({{"imu.csv", bytes, "imu"}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "imu.csv");
        up.sendMissingParts(upload, file, bytes, false, 1);
        s.service().uploads().setPartSize(32 * 1024);
        // At 64 KiB the 150000 bytes are parts of 65536, 65536 and 18928, so 2 and 3 are left. At
        // the new 32 KiB the file would have five parts, and the list would differ.
        QCOMPARE(up.sendMissingParts(upload, file, bytes), (std::vector<int>{2, 3}));
        QCOMPARE(up.complete(upload, file).status, 200);
    }

    // Walks through one part by hand, with its start, address, put and acknowledgement, so that a
    // false tag can be sent between the put and the true acknowledgement.
    void wrongEntityTagIsRefused()
    {
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const std::string bytes = patternBytes(1000, 4);
        const Json created = up.create({{"audio.wav", bytes, "audio"}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "audio.wav");
        QCOMPARE(api.post(filePath(upload, file) + "/init", Json::object()).status, 200);

        const Json target = api.get(filePath(upload, file) + "/parts/1").json();
        // The put goes through the static send without the client's token: the address alone must
        // be enough to store the part.
        const HttpResult put = HttpClient::send("PUT", target["url"].get<std::string>(), bytes,
                                                {{"Content-Type", "application/octet-stream"}});
        QCOMPARE(put.status, 200);
        // For a part stored this way the entity tag is the MD5 of its bytes in hex, wrapped in
        // double quotes.
        QCOMPARE(q(put.header("etag")), q("\"" + md5Hex(bytes) + "\""));

        const HttpResult wrong = api.post(filePath(upload, file) + "/parts/1/ack", Json{{"etag", md5Hex("other")}});
        QCOMPARE(wrong.status, 400);
        QCOMPARE(q(wrong.detailText()), QStringLiteral("ETag 不匹配"));
        // A put alone does not make a part count. After the refused acknowledgement the part is
        // still absent from the list, and completing the file names it as missing. The put is not
        // lost, though: the true tag is accepted further down without sending the bytes again.
        QVERIFY(api.post(filePath(upload, file) + "/init", Json::object()).json()["parts"].empty());
        const HttpResult early = up.complete(upload, file);
        QCOMPARE(early.status, 400);
        QCOMPARE(q(early.json()["detail"]["missing_parts"].dump()), QStringLiteral("[1]"));

        // The tag as object stores write it, in quotes, is the same tag.
        QCOMPARE(api.post(filePath(upload, file) + "/parts/1/ack", Json{{"etag", put.header("etag")}}).status, 200);
        QCOMPARE(up.complete(upload, file).status, 200);
    }

    // A stopped client's put can land after its next run acknowledged the same part: the same bytes keep the
    // acknowledgement, other bytes take it back.
    void aLatePutKeepsTheAcknowledgementOnlyForTheSameBytes()
    {
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const std::string bytes = patternBytes(1000, 6);
        const Json created = up.create({{"audio.wav", bytes, "audio"}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "audio.wav");
        QCOMPARE(up.sendMissingParts(upload, file, bytes), (std::vector<int>{1}));

        // An address is handed out even for a part that is already acknowledged, which is what
        // lets the test play the late put.
        const std::string url = api.get(filePath(upload, file) + "/parts/1").json()["url"].get<std::string>();
        const std::map<std::string, std::string> octets{{"Content-Type", "application/octet-stream"}};
        QCOMPARE(HttpClient::send("PUT", url, bytes, octets).status, 200);
        QCOMPARE(api.post(filePath(upload, file) + "/init", Json::object()).json()["parts"].size(), std::size_t(1));

        std::string other = bytes;
        // Flipping the lowest bit of the first byte keeps the length at 1000, so the service can
        // tell the two bodies apart by content alone.
        other[0] = static_cast<char>(other[0] ^ 1);
        QCOMPARE(HttpClient::send("PUT", url, other, octets).status, 200);
        QVERIFY(api.post(filePath(upload, file) + "/init", Json::object()).json()["parts"].empty());
        // With its acknowledgement withdrawn the part is missing again, so the file cannot be
        // completed from bytes that nobody confirmed.
        QCOMPARE(up.complete(upload, file).status, 400);
    }

    // With presigning off, a part's address comes back as null, and the client has to put the
    // bytes to the service itself. The true passed to sendMissingParts selects that way; such
    // parts need no separate acknowledgement.
    void directPartsWhenPresignIsOff()
    {
        RunningService s(withSmallParts());
        s.service().faults().setPresignEnabled(false);
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const std::string bytes = patternBytes(70000, 5);
        const Json created = up.create({{"lidar.pcd", bytes, "lidar"}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "lidar.pcd");
        // The file has to be started by hand here because the part's address is asked for before
        // the driver sends anything.
        api.post(filePath(upload, file) + "/init", Json::object());
        QVERIFY(api.get(filePath(upload, file) + "/parts/1").json()["url"].is_null());

        QCOMPARE(up.sendMissingParts(upload, file, bytes, true), (std::vector<int>{1, 2}));
        QCOMPARE(up.complete(upload, file, sha256Hex(bytes)).status, 200);
        QVERIFY(readWholeFile(s.service().uploads().storedFile(upload, "lidar.pcd")->string()) == bytes);
    }

    void chunkedPartBodyIsStoredLikeAnother()
    {
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const std::string bytes = patternBytes(70000, 10);
        const Json created = up.create({{"a.bin", bytes}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "a.bin");
        api.post(filePath(upload, file) + "/init", Json::object());
        // Handing over just the first 65536 bytes makes the driver send part 1 and leaves part 2
        // for the handwritten request below.
        up.sendMissingParts(upload, file, bytes.substr(0, 65536), true);

        // Part 2 without a declared length, in three chunks, on a connection that is then used again.
        const std::string tail = bytes.substr(65536);
        const std::string target = RunningService::path(filePath(upload, file) + "/parts/2");
        std::string wire = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n" +
                           "Authorization: " + api.authorizationHeader() + "\r\n\r\n";
        // The 4464 bytes left go out as chunks of 1000, 2000 and 1464. Chunk sizes are written in
        // hex, so the size lines read 3e8, 7d0 and 5b8.
        for (const std::string &piece : {tail.substr(0, 1000), tail.substr(1000, 2000), tail.substr(3000)}) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            wire += size + piece + "\r\n";
        }
        // The zero-size chunk and the empty line end the body, and the GET follows at once in the
        // same data. If the service misjudged where the body ends, it would take the GET for body
        // bytes or start reading it in the wrong place.
        wire += "0\r\n\r\nGET " + RunningService::path("/api/auth/uploader-version") +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // The 2 is the number of replies to wait for: one for the PUT and one for the GET. The
        // first is recognised by its status line, the second by a member of its body.
        const std::string replies = HttpClient::rawExchange(s.service().port(), wire, 2);
        QVERIFY2(replies.rfind("HTTP/1.1 200", 0) == 0, replies.c_str());
        QVERIFY(replies.find("minimum_version") != std::string::npos);
        // The digest covers both parts, so it matches only if the chunks were joined in order and
        // their size lines were left out.
        QCOMPARE(up.complete(upload, file, sha256Hex(bytes)).status, 200);
    }

    // curl and others send "Expect: 100-continue" with large bodies and hold the body back until answered.
    void expectContinueGetsAnInterimAnswer()
    {
        // The test sends the body right behind the headers without waiting, so it checks that the
        // interim answer comes and comes first, not that a client is kept waiting.
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const std::string bytes = patternBytes(1000, 11);
        const Json created = up.create({{"a.bin", bytes}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "a.bin");
        api.post(filePath(upload, file) + "/init", Json::object());

        const std::string wire =
            "PUT " + RunningService::path(filePath(upload, file) + "/parts/1") +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(bytes.size()) +
            "\r\nAuthorization: " + api.authorizationHeader() + "\r\n\r\n" + bytes;
        const std::string replies = HttpClient::rawExchange(s.service().port(), wire, 2);
        QVERIFY2(replies.rfind("HTTP/1.1 100", 0) == 0, replies.c_str());
        // The line break in front of the searched text makes it match a later status line and not
        // the one the replies begin with, so the final 200 must follow the 100.
        QVERIFY2(replies.find("\nHTTP/1.1 200") != std::string::npos, replies.c_str());
        QCOMPARE(up.complete(upload, file, sha256Hex(bytes)).status, 200);
    }

    // The file in these rows has 70000 bytes: part 1 must be exactly 65536 long, part 2 exactly
    // 4464, and there is no part 3. A part that is too short is refused just like one that is too
    // long.
    void directPartLengthMustFitItsNumber_data()
    {
        QTest::addColumn<int>("part");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("status");
        QTest::newRow("full first part") << 1 << 65536 << 200;
        QTest::newRow("short first part") << 1 << 65535 << 400;
        QTest::newRow("exact last part") << 2 << 4464 << 200;
        QTest::newRow("long last part") << 2 << 65536 << 400;
        QTest::newRow("part beyond the file") << 3 << 10 << 400;
    }

    void directPartLengthMustFitItsNumber()
    {
        QFETCH(int, part);
        QFETCH(int, length);
        QFETCH(int, status);
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const Json created = up.create({{"a.bin", patternBytes(70000, 6)}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "a.bin");
        api.post(filePath(upload, file) + "/init", Json::object());
        const HttpResult put =
            api.put(filePath(upload, file) + "/parts/" + std::to_string(part), patternBytes(std::size_t(length), 7));
        QCOMPARE(put.status, status);
        const Json parts = api.post(filePath(upload, file) + "/init", Json::object()).json()["parts"];
        // A direct part that was accepted is listed at once, without an acknowledgement; a refused
        // one must leave no trace in the list.
        QCOMPARE(parts.size(), std::size_t(status == 200 ? 1 : 0));
    }

    // Completes a fully sent file with the digest of some other text. The refusal must store
    // nothing and must also forget the parts; if they stayed acknowledged, the next run would send
    // nothing and fail in the same way again.
    void wrongDigestDropsTheParts()
    {
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const std::string bytes = patternBytes(100000, 8);
        const Json created = up.create({{"ch1_video.mp4", bytes, "video_ch1"}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "ch1_video.mp4");
        up.sendMissingParts(upload, file, bytes);

        const HttpResult refused = up.complete(upload, file, sha256Hex("something else"));
        QCOMPARE(refused.status, 400);
        QCOMPARE(q(refused.detailText()), QStringLiteral("SHA-256 校验失败"));
        QVERIFY(!s.service().uploads().storedFile(upload, "ch1_video.mp4"));
        // The parts cannot make the declared file, so all of them are asked for again.
        QCOMPARE(up.sendMissingParts(upload, file, bytes), (std::vector<int>{1, 2}));
        QCOMPARE(up.complete(upload, file, sha256Hex(bytes)).status, 200);
    }

    // Each row rewrites one piece of a valid address for part 1. Putting a 9 before the expiry
    // time makes it later, and a 0 before the signature makes it a different one. Renaming the
    // signature parameter leaves the address without one, which is answered with a code of its
    // own.
    void presignedAddressIsBoundToOnePart_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("code");
        QTest::newRow("other part") << QStringLiteral("/1?") << QStringLiteral("/2?")
                                    << QStringLiteral("SignatureDoesNotMatch");
        QTest::newRow("altered signature")
            << QStringLiteral("signature=") << QStringLiteral("signature=0") << QStringLiteral("SignatureDoesNotMatch");
        QTest::newRow("later expiry") << QStringLiteral("expires=") << QStringLiteral("expires=9")
                                      << QStringLiteral("SignatureDoesNotMatch");
        QTest::newRow("no signature") << QStringLiteral("&signature=") << QStringLiteral("&unsigned=")
                                      << QStringLiteral("AccessDenied");
    }

    void presignedAddressIsBoundToOnePart()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, code);
        RunningService s(withSmallParts());
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const Json created = up.create({{"a.bin", patternBytes(100000, 9)}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "a.bin");
        api.post(filePath(upload, file) + "/init", Json::object());
        const QString url =
            QString::fromStdString(api.get(filePath(upload, file) + "/parts/1").json()["url"].get<std::string>());
        const QString tampered = QString(url).replace(from, to);
        // If the form of the address changed, the replacement would find nothing and the request
        // would go out unaltered. This check makes such a row fail here with a clear cause.
        QVERIFY(tampered != url);

        // 65536 bytes are the exact length of part 1 of this 100000 byte file, and the error code
        // checked below ties the refusal to the signature and not to the body.
        const HttpResult put = HttpClient::send("PUT", tampered.toStdString(), patternBytes(65536, 1), {});
        QCOMPARE(put.status, 403);
        QVERIFY2(q(put.body).contains(code), put.body.c_str());
        // The tag belongs to the very bytes just sent, so a 400 here shows that the refused put
        // stored nothing for part 1.
        QCOMPARE(
            api.post(filePath(upload, file) + "/parts/1/ack", Json{{"etag", md5Hex(patternBytes(65536, 1))}}).status,
            400);
    }

    void expiredAddressIsRefused()
    {
        RunningService s(withSmallParts());
        // A negative lifetime makes the address expire five seconds before it is issued, so the
        // test needs no waiting. It has to be set before the address is asked for.
        s.service().faults().setPresignLifetime(std::chrono::seconds(-5));
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const Json created = up.create({{"a.bin", "abc"}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "a.bin");
        api.post(filePath(upload, file) + "/init", Json::object());
        const std::string url = api.get(filePath(upload, file) + "/parts/1").json()["url"].get<std::string>();
        const HttpResult put = HttpClient::send("PUT", url, "abc", {});
        QCOMPARE(put.status, 403);
        QVERIFY(q(put.body).contains(QStringLiteral("expired")));
    }

    // Each row puts one bad value into an otherwise valid session. The value is JSON text so that
    // one column can hold strings, numbers and whole lists. Badly formed file entries are answered
    // with 422; labels, devices and templates that do not fit get 400.
    void createRefusesBadSessions_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("value"); // JSON text
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("parent folder name") << QStringLiteral("filename") << QStringLiteral(R"("../escape.txt")") << 422
                                            << QStringLiteral("文件名无效: ../escape.txt");
        QTest::newRow("nested name") << QStringLiteral("filename") << QStringLiteral(R"("sub/a.txt")") << 422
                                     << QStringLiteral("文件名无效: sub/a.txt");
        // Inside the raw string the two backslashes are a JSON escape for one, and in the ordinary
        // literal below they are a C++ escape for one, so both stand for the name sub\a.txt.
        QTest::newRow("backslash name") << QStringLiteral("filename") << QStringLiteral(R"("sub\\a.txt")") << 422
                                        << QStringLiteral("文件名无效: sub\\a.txt");
        QTest::newRow("dot dot") << QStringLiteral("filename") << QStringLiteral(R"("..")") << 422
                                 << QStringLiteral("文件名无效: ..");
        // The expected text is split in two because a \x escape takes in all hex digits that
        // follow, and b is one: written together, \x01b would be read as a single character code.
        QTest::newRow("control character") << QStringLiteral("filename") << QStringLiteral(R"("a\u0001b")") << 422
                                           << QString::fromUtf8("文件名无效: a\x01"
                                                                "b");
        QTest::newRow("negative size") << QStringLiteral("size_bytes") << QStringLiteral("-1") << 422
                                       << QStringLiteral("文件大小无效: a.txt");
        QTest::newRow("bad digest") << QStringLiteral("sha256") << QStringLiteral(R"("abc")") << 422
                                    << QStringLiteral("sha256 无效: a.txt");
        QTest::newRow("level-1 label") << QStringLiteral("label_id") << QStringLiteral("1") << 400
                                       << QStringLiteral("请选择二级或三级标签");
        QTest::newRow("unknown label") << QStringLiteral("label_id") << QStringLiteral("999") << 400
                                       << QStringLiteral("标签不存在");
        QTest::newRow("unknown device") << QStringLiteral("serial_number") << QStringLiteral(R"("NOPE1")") << 400
                                        << QStringLiteral("设备未登记");
        QTest::newRow("template of another device") << QStringLiteral("format_template_id") << QStringLiteral("101")
                                                    << 400 << QStringLiteral("格式模板与设备不符");
        // Names are compared without case, as on the file systems the files come from.
        QTest::newRow("names differing in case")
            << QStringLiteral("files")
            << QStringLiteral(R"([{"role": "meta", "filename": "Meta.json", "size_bytes": 1},)"
                              R"( {"role": "attachment", "filename": "meta.JSON", "size_bytes": 1}])")
            << 422 << QStringLiteral("文件名重复: meta.JSON");
    }

    void createRefusesBadSessions()
    {
        QFETCH(QString, member);
        QFETCH(QString, value);
        QFETCH(int, status);
        QFETCH(QString, message);
        RunningService s;
        const HttpClient api = s.signedIn("collector");
        // The members that rows replace inside the file entry must be present here, even with an
        // empty value as for sha256, because their presence decides where the row's value goes.
        Json file{
            {"role", "attachment"}, {"filename", "a.txt"}, {"size_bytes", 3}, {"sha256", ""}, {"mime", "text/plain"}};
        Json body{{"session_id", "s1"},
                  {"label_id", 111},
                  {"title", "s1"},
                  {"serial_number", "ST2A0001"},
                  {"duration_sec", 0}};
        const Json parsed = Json::parse(value.toStdString());
        // A member known to the file entry is replaced there, and any other goes into the session.
        // So size_bytes changes the file, while format_template_id, which neither object has at
        // first, is added to the session.
        const bool ofTheFile = file.contains(member.toStdString());
        if (ofTheFile) file[member.toStdString()] = parsed;
        body["files"] = Json::array({file});
        if (!ofTheFile) body[member.toStdString()] = parsed; // may replace the whole file list
        const HttpResult r = api.post("/api/collect/uploads", body);
        QCOMPARE(r.status, status);
        QCOMPARE(q(r.detailText()), message);
        // A refused request must not leave a half-made session behind.
        QVERIFY(s.service().uploads().uploads().empty());
    }

    void commitNeedsEveryFileAndClosesTheSession()
    {
        RunningService s;
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const Json created = up.create({{"a.txt", "aaa"}, {"b.txt", "bbb"}});
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t a = UploadDriver::fileId(created, "a.txt");
        const std::int64_t b = UploadDriver::fileId(created, "b.txt");
        up.sendMissingParts(upload, a, "aaa");
        QCOMPARE(up.complete(upload, a).status, 200);

        const HttpResult early = up.commit(upload);
        QCOMPARE(early.status, 400);
        // The refusal names the files still open, so a client knows what to finish. The session
        // stays usable: b.txt is sent and the commit repeated with success.
        QCOMPARE(q(early.json()["detail"]["files"].dump()), QStringLiteral(R"(["b.txt"])"));

        up.sendMissingParts(upload, b, "bbb");
        QCOMPARE(up.complete(upload, b).status, 200);
        QCOMPARE(up.commit(upload).status, 200);
        // After the commit the session is closed, and even a put of the same bytes is refused as a
        // conflict.
        QCOMPARE(api.put(filePath(upload, b) + "/parts/1", "bbb").status, 409);
        QCOMPARE(q(api.get("/api/collect/uploads/" + std::to_string(upload) + "/detail").json()["status"]),
                 QStringLiteral("committed"));
    }

    void validationComparesDeclaredDigests()
    {
        RunningService s;
        const HttpClient api = s.signedIn("collector");
        // The session is posted by hand so that the digest of "{}" can be declared in the file
        // entry at creation.
        Json body{{"session_id", "s1"},
                  {"label_id", 12},
                  {"title", "s1"},
                  {"serial_number", "ST2A0001"},
                  {"duration_sec", 0},
                  {"files", Json::array({Json{{"role", "meta"},
                                              {"filename", "meta.json"},
                                              {"size_bytes", 2},
                                              {"sha256", sha256Hex("{}")},
                                              {"mime", "application/json"}}})}};
        const Json created = api.post("/api/collect/uploads", body).json();
        const std::int64_t upload = created["id"].get<std::int64_t>();
        const std::int64_t file = UploadDriver::fileId(created, "meta.json");
        UploadDriver up(api);
        // "[]" has the same two bytes of length as the declared "{}", so the size cannot give it
        // away and the digest has to.
        up.sendMissingParts(upload, file, "[]");
        // The declared digest is checked when the completion brings none.
        const HttpResult refused = up.complete(upload, file);
        QCOMPARE(refused.status, 400);
        // This works because the refused completion dropped the part; were it still held, the
        // driver would skip it and the wrong bytes would remain.
        up.sendMissingParts(upload, file, "{}");
        QCOMPARE(up.complete(upload, file).status, 200);
        QCOMPARE(up.commit(upload, true).status, 200);
    }

    // Another signed-in user gets 404 and not 403, so the reply does not reveal that the session
    // exists. A request without a sign-in is turned away with 401.
    void uploadsBelongToTheirOwner()
    {
        RunningService s;
        const HttpClient owner = s.signedIn("collector");
        const HttpClient other = s.signedIn("collector2");
        UploadDriver up(owner);
        const Json created = up.create({{"a.txt", "aaa"}});
        const std::string detail = "/api/collect/uploads/" + std::to_string(created["id"].get<int>()) + "/detail";
        QCOMPARE(owner.get(detail).status, 200);
        QCOMPARE(other.get(detail).status, 404);
        QCOMPARE(s.client().get(detail).status, 401);
    }

    void derivedEntriesAreListedButNotWritable()
    {
        RunningService s;
        // This has to be switched on before the session is created, since the extra entry is
        // expected in the reply to the creation.
        s.service().uploads().setDerivedDecoys(true);
        const HttpClient api = s.signedIn("collector");
        UploadDriver up(api);
        const Json created = up.create({{"a.txt", "aaa"}});
        QCOMPARE(created["files"].size(), std::size_t(2));
        // The derived entry comes first and bears the same file name as the original, so a client
        // that takes the first entry with a matching name would pick the one it may not write.
        const Json &derived = created["files"][0];
        QCOMPARE(q(derived["kind"]), QStringLiteral("derived"));
        QCOMPARE(q(derived["filename"]), QStringLiteral("a.txt"));
        const std::int64_t upload = created["id"].get<std::int64_t>();
        QCOMPARE(api.post(filePath(upload, derived["id"].get<std::int64_t>()) + "/init", Json::object()).status, 409);
        // Commit waits only for the originals.
        const std::int64_t file = UploadDriver::fileId(created, "a.txt");
        up.sendMissingParts(upload, file, "aaa");
        up.complete(upload, file);
        QCOMPARE(up.commit(upload).status, 200);
    }
};

#include "test_uploads.moc"

// Hands the tests out as a plain QObject because the class is defined in this source file alone;
// the caller owns the new object.
std::unique_ptr<QObject> makeUploadTests()
{
    return std::make_unique<TestUploads>();
}
