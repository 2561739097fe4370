// The encrypted preview over real loopback HTTP: the worker's start, what it serves to whom, its prefetch, its
// read failures and its shutdown, against fixtures encrypted straight from the format.
#include "core/errors.h"
#include "http_probe.h"
#include "preview/encrypted_preview_session.h"
#include "preview/prefetch_order.h"
#include "preview/preview_index.h"
#include "support/coro_wait.h"
#include "support/encrypted_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <vector>

using namespace ondrel;
using namespace ondrel::testing;

namespace {

// Tests a preview session end to end through real HTTP on the loopback address. A test writes an
// encrypted capture into a new folder, opens a session on it with the capture's own key in Base64,
// then sends requests carrying the session's token and compares the replies with the plain bytes
// it started from. Tests that damage a file do so after the session is open, so the damage meets a
// running server. Where a test does not close the session itself, a guard object does it on
// leaving. The block order, the folder index and the key envelope are also checked by direct
// calls, without a request.
constexpr qsizetype mib = 1048576;

// Opening takes the key as Base64 text, which is plain ASCII, so Latin-1 loses nothing. A 16-byte
// key becomes 24 characters.
QString keyBase64(const EncryptedCapture &capture)
{
    return QString::fromLatin1(capture.contentKey.toBase64());
}

// Blocks the test until the opening task is done. An exception thrown by the task comes out of
// await here, which is what openFailure relies on.
std::shared_ptr<EncryptedPreviewSession> openSession(const EncryptedCapture &capture)
{
    return await(EncryptedPreviewSession::openWithTaskKey(capture.folder, keyBase64(capture)));
}

// Returns the message of the exception that stopped the opening. When opening succeeds the result
// is an empty string, so comparing it with an expected text fails the test. An exception outside
// the OndrelError family is not caught here and escapes.
QString openFailure(const QString &folder, const QString &key)
{
    try {
        await(EncryptedPreviewSession::openWithTaskKey(folder, key));
    } catch (const OndrelError &e) {
        return e.message();
    }
    return {};
}

// The value from authorization() already begins with "Bearer ", so it goes into the header as it
// is.
HeaderList bearer(const EncryptedPreviewSession &session)
{
    return {{"Authorization", session.authorization().toStdString()}};
}

// The extra header comes after the token and does not replace it, so the request is still
// authorized and the test sees the effect of the added header alone.
HeaderList bearerAnd(const EncryptedPreviewSession &session, const std::string &name, const std::string &value)
{
    HeaderList headers = bearer(session);
    headers.emplace_back(name, value);
    return headers;
}

// Truncate makes the file exactly as long as the given bytes, with no remainder of the old
// content. The length test depends on this.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file's modification time moved by a minute, its bytes unchanged.
void touch(const QString &path)
{
    // ReadWrite opens the file without emptying it, and setFileTime needs an open file. WriteOnly
    // alone would truncate it and change more than the time.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
    // A full minute is far more than the coarsest time step of common file systems, so the new
    // time is sure to differ from the old one.
    QVERIFY(file.setFileTime(modified.addSecs(60), QFileDevice::FileModificationTime));
}

// Closes a session when a test leaves, so that a failed check does not leave its threads running.
struct SessionCloser
{
    // Shared with the test body, which reaches the session through this member. A null pointer is
    // allowed and makes the destructor do nothing.
    std::shared_ptr<EncryptedPreviewSession> session;
    ~SessionCloser()
    {
        // Waits until closing has finished, so no worker is left when the next test starts. The
        // future is passed as a parameter because a coroutine copies its parameters into its own
        // frame, while a captured value would live in the temporary lambda object.
        if (session)
            await(QCoro::Task<>([](QFuture<void> closing) -> QCoro::Task<> { co_await closing; }(session->close())));
    }
};

} // namespace

// The slots share one scratch directory and a folder counter, and nothing else. Every capture goes
// into a folder of its own, so the slots do not depend on the order they run in.
class TestEncryptedPreviewSession : public QObject
{
    Q_OBJECT

private:
    // Removed with all its content when the test object is destroyed. Besides the captures it
    // takes the files that the link layouts move out of a capture.
    QTemporaryDir scratch;
    // Raised before use, so the first folder is "capture1".
    int folders = 0;

    // Gives a new path at each call and does not create the folder, so a test that needs the path
    // twice has to keep the result.
    QString newFolder() { return scratch.filePath(QStringLiteral("capture%1").arg(++folders)); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        // The spies store the signal's argument in a QVariant, and the tests read it back with
        // value<PreviewReadFailure>(), which needs the type known to the meta-type system.
        qRegisterMetaType<PreviewReadFailure>();
    }

    // The column holds the index of the last block, not the number of blocks, so twenty blocks are
    // written as 19. With one block the first and the last are the same, and it must be listed
    // once.
    void prefetchOrderReadsFirstLastThenTheRest_data()
    {
        QTest::addColumn<quint32>("lastBlock");
        QTest::addColumn<std::vector<std::uint32_t>>("order");
        QTest::newRow("one block") << 0u << std::vector<std::uint32_t>{0};
        QTest::newRow("three blocks") << 2u << std::vector<std::uint32_t>{0, 2, 1};
        QTest::newRow("eight blocks") << 7u << std::vector<std::uint32_t>{0, 7, 1, 2, 3, 4, 5, 6};
        QTest::newRow("nine blocks") << 8u << std::vector<std::uint32_t>{0, 8, 1, 2, 3, 4, 5, 6, 7};
        // Nine entries are the limit: the first, the last, and blocks 1 to 7. Blocks 8 to 18 are
        // left out here, while nine blocks in the row before still fit completely.
        QTest::newRow("twenty blocks") << 19u << std::vector<std::uint32_t>{0, 19, 1, 2, 3, 4, 5, 6, 7};
    }
    void prefetchOrderReadsFirstLastThenTheRest()
    {
        QFETCH(quint32, lastBlock);
        QFETCH(std::vector<std::uint32_t>, order);
        QCOMPARE(prefetchOrder(lastBlock), order);
    }

    void opensAndServesSegmentsInRecordOrder()
    {
        // Two whole blocks and 3 bytes, so serving it whole joins three blocks, the last of them
        // short.
        const QByteArray front = fillerBytes(2 * mib + 3, 1);
        const QByteArray side = fillerBytes(5000, 2);
        const QByteArray later = fillerBytes(mib, 3);
        // The names are given out of order on purpose of the check: ids and segment numbers must
        // come from the names and the key file. The file notes.enc fits no channel name and must
        // not show up among the segments.
        const auto capture = writeEncryptedCapture(newFolder(), {{QStringLiteral("ch0_video_part1.enc"), front},
                                                                 {QStringLiteral("ch1_video_part1.enc"), side},
                                                                 {QStringLiteral("ch0_video_part10.enc"), later},
                                                                 {QStringLiteral("notes.enc"), fillerBytes(10, 4)}});
        const SessionCloser closer{openSession(capture)};
        const auto &session = *closer.session;

        // Ids follow the record order of batch.key (the fixture writes names sorted: part1, part10, ch1's part1);
        // segments are sorted by number.
        const QList<PreviewSegment> expected{{1, {{0, QStringLiteral("0")}, {1, QStringLiteral("2")}}},
                                             {10, {{0, QStringLiteral("1")}}}};
        QCOMPARE(session.segments(), expected);
        QVERIFY(session.authorization().startsWith(QStringLiteral("Bearer ")));
        // Seven characters for "Bearer " with its space, then 44 of Base64: 32 bytes are ten
        // groups of three and two bytes over, so eleven groups of four characters, the last padded
        // with one "=".
        QCOMPARE(session.authorization().size(), 7 + 44);
        QVERIFY(session.authorization().endsWith(QLatin1Char('=')));
        QVERIFY(session.baseUrl().startsWith(QStringLiteral("http://127.0.0.1:")));
        QCOMPARE(session.url(QStringLiteral("1")), session.baseUrl() + QStringLiteral("/1"));

        const HttpReply whole = httpRequest(session.url(QStringLiteral("0")), "GET", bearer(session));
        QVERIFY(!whole.aborted);
        QCOMPARE(whole.status, 200);
        QVERIFY(whole.body == front);
        // The length is that of the decrypted video, 2097155 bytes. The file on disk is longer by
        // 16 bytes for each of its three blocks.
        QCOMPARE(whole.header("content-length"), std::to_string(front.size()));
        QCOMPARE(whole.header("content-type"), std::string("video/mp4"));
        QCOMPARE(whole.header("accept-ranges"), std::string("bytes"));
        QCOMPARE(whole.header("cache-control"), std::string("no-store, no-cache, max-age=0"));
        QCOMPARE(whole.header("x-content-type-options"), std::string("nosniff"));
        // The second channel of segment 1 has id 2 and segment 10 has id 1, so these two requests
        // would swap their bodies if ids followed the segment order.
        QVERIFY(httpRequest(session.url(QStringLiteral("2")), "GET", bearer(session)).body == side);
        QVERIFY(httpRequest(session.url(QStringLiteral("1")), "GET", bearer(session)).body == later);

        // HEAD: the same status and headers, no body.
        const HttpReply head = httpRequest(session.url(QStringLiteral("0")), "HEAD", bearer(session));
        QCOMPARE(head.status, 200);
        // The length is still that of the whole video although no byte follows, so a client can
        // learn the size before it asks for ranges.
        QCOMPARE(head.header("content-length"), whole.header("content-length"));
        QCOMPARE(head.header("content-type"), whole.header("content-type"));
        QVERIFY(head.body.isEmpty());
    }

    // Each row is one request and the status it must get. An empty header name means that no extra
    // header is sent.
    void refusesWhatIsNotForIt_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("headerName");
        QTest::addColumn<QString>("headerValue");
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<int>("status");
        QTest::newRow("no token") << "/0"
                                  << "GET"
                                  << ""
                                  << "" << false << 403;
        QTest::newRow("wrong token") << "/0"
                                     << "GET"
                                     << "Authorization"
                                     << "Bearer AAAA" << false << 403;
        QTest::newRow("token without Bearer") << "/0"
                                              << "GET"
                                              << ""
                                              << "" << false << 403; // replaced below by the bare token
        // A right token does not help a request that carries an Origin header, even one naming the
        // loopback address.
        QTest::newRow("right token with Origin") << "/0"
                                                 << "GET"
                                                 << "Origin"
                                                 << "http://127.0.0.1" << true << 403;
        QTest::newRow("POST") << "/0"
                              << "POST"
                              << ""
                              << "" << true << 405;
        QTest::newRow("DELETE") << "/0"
                                << "DELETE"
                                << ""
                                << "" << true << 405;
        // The capture has seven videos with ids 0 to 6, so 7 is the first id that does not exist.
        QTest::newRow("id past the last") << "/7"
                                          << "GET"
                                          << ""
                                          << "" << true << 404;
        QTest::newRow("bare path") << "/"
                                   << "GET"
                                   << ""
                                   << "" << true << 404;
        // An id has one spelling. "00" must not be read as 0, although it has the same value.
        QTest::newRow("leading zero") << "/00"
                                      << "GET"
                                      << ""
                                      << "" << true << 404;
        QTest::newRow("not a number") << "/x"
                                      << "GET"
                                      << ""
                                      << "" << true << 404;
        // HEAD looks up the id as GET does, so an unknown id gives 404 and not an empty success.
        QTest::newRow("HEAD of an unknown id") << "/9"
                                               << "HEAD"
                                               << ""
                                               << "" << true << 404;
    }
    void refusesWhatIsNotForIt()
    {
        QFETCH(QString, path);
        QFETCH(QString, method);
        QFETCH(QString, headerName);
        QFETCH(QString, headerValue);
        QFETCH(bool, withToken);
        QFETCH(int, status);
        QMap<QString, QByteArray> videos;
        // Segments 1 to 7 with one channel each, which gives ids 0 to 6. Changing this count would
        // make "/7" in the rows a valid id or move the boundary they test.
        for (int segment = 1; segment <= 7; ++segment)
            videos.insert(QStringLiteral("ch0_video_part%1.enc").arg(segment), fillerBytes(100, segment));
        const SessionCloser closer{openSession(writeEncryptedCapture(newFolder(), videos))};
        const auto &session = *closer.session;

        HeaderList headers = withToken ? bearer(session) : HeaderList{};
        // The token is known only once the session is open, so the row cannot hold it and the
        // header is built here. mid(7) cuts off "Bearer " and leaves the bare token.
        if (QByteArray(QTest::currentDataTag()) == "token without Bearer")
            headers.emplace_back("Authorization", session.authorization().mid(7).toStdString());
        if (!headerName.isEmpty()) headers.emplace_back(headerName.toStdString(), headerValue.toStdString());
        // The path is joined to the base address directly instead of through url(), because most
        // rows need a path that is no valid id.
        const HttpReply reply = httpRequest(session.baseUrl() + path, method.toStdString(), headers);
        QVERIFY(!reply.aborted);
        QCOMPARE(reply.status, status);
        // A refusal carries no explanation in its body, yet it has the same caching and
        // content-type protection headers as a served video.
        QVERIFY(reply.body.isEmpty());
        QCOMPARE(reply.header("cache-control"), std::string("no-store, no-cache, max-age=0"));
        QCOMPARE(reply.header("x-content-type-options"), std::string("nosniff"));
    }

    void servesExactlyTheRangeAsked_data()
    {
        // A video of two whole blocks and 3 bytes, so ranges cross block boundaries.
        const qint64 length = 2 * mib + 3;
        // Both ends are inclusive, as in the Range header. In the 416 rows first and last are just
        // filler, since the test returns before it uses them.
        QTest::addColumn<QString>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("last");
        QTest::newRow("bytes=0-") << "bytes=0-" << 206 << 0ll << length - 1;
        // Starts 6 bytes before the end of the first block, takes the whole second block and ends
        // on the second byte of the third: 6 + 1048576 + 2 = 1048584 bytes.
        QTest::newRow("across both block boundaries") << "bytes=1048570-2097153" << 206 << 1048570ll << 2097153ll;
        QTest::newRow("last byte of a block") << "bytes=1048575-1048575" << 206 << 1048575ll << 1048575ll;
        QTest::newRow("first byte of a block") << "bytes=1048576-1048576" << 206 << 1048576ll << 1048576ll;
        // The last ten bytes are 2097145 to 2097154: seven from the second block and the three
        // that make up the third.
        QTest::newRow("suffix") << "bytes=-10" << 206 << length - 10 << length - 1;
        QTest::newRow("suffix longer than the video") << "bytes=-99999999" << 206 << 0ll << length - 1;
        // An end beyond the video is cut back to the last byte. A start beyond it cannot be cut
        // back, which is why the row that starts at the length gives 416.
        QTest::newRow("end past the video") << "bytes=0-999999999999" << 206 << 0ll << length - 1;
        // A suffix of zero bytes selects nothing, so there is no range to answer with.
        QTest::newRow("empty suffix") << "bytes=-0" << 416 << 0ll << 0ll;
        QTest::newRow("start at the length") << QStringLiteral("bytes=%1-").arg(length) << 416 << 0ll << 0ll;
        QTest::newRow("backwards") << "bytes=5-2" << 416 << 0ll << 0ll;
        // Another unit and a list of ranges are refused with 416. The server does not ignore such
        // a header and send the whole video with 200.
        QTest::newRow("other unit") << "items=0-5" << 416 << 0ll << 0ll;
        QTest::newRow("two ranges") << "bytes=0-1,5-6" << 416 << 0ll << 0ll;
    }
    // Asks for one range of a three-block video and checks the bytes against the same slice of the
    // plain data, so an error at a block boundary shows as a wrong body even when the headers are
    // right.
    void servesExactlyTheRangeAsked()
    {
        QFETCH(QString, range);
        QFETCH(int, status);
        QFETCH(qint64, first);
        QFETCH(qint64, last);
        const QByteArray video = fillerBytes(2 * mib + 3, 7);
        const SessionCloser closer{
            openSession(writeEncryptedCapture(newFolder(), {{QStringLiteral("ch2_video_part1.enc"), video}}))};
        const auto &session = *closer.session;

        const HttpReply reply =
            httpRequest(session.url(QStringLiteral("0")), "GET", bearerAnd(session, "Range", range.toStdString()));
        QVERIFY(!reply.aborted);
        QCOMPARE(reply.status, status);
        if (status == 416) {
            // With nothing to send, the header has a star in place of the range and still tells
            // the full size, 2097155.
            QCOMPARE(reply.header("content-range"), "bytes */" + std::to_string(video.size()));
            QVERIFY(reply.body.isEmpty());
            return;
        }
        QCOMPARE(reply.header("content-range"),
                 "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(video.size()));
        // One is added because last is included: the range 1048575-1048575 is one byte long.
        QCOMPARE(reply.header("content-length"), std::to_string(last - first + 1));
        QVERIFY(reply.body == video.mid(first, last - first + 1));
    }

    void oneBlockOfSeventeenBytesIsAOneByteVideo()
    {
        const auto capture = writeEncryptedCapture(newFolder(), {{QStringLiteral("ch0_video_part1.enc"), "x"}});
        // One byte of video and 16 bytes added by the encryption. A file of 16 bytes would hold no
        // video at all, and the layout "length" below shows that it is refused.
        QCOMPARE(QFileInfo(capture.folder + QStringLiteral("/ch0_video_part1.enc")).size(), 17);
        const SessionCloser closer{openSession(capture)};
        const HttpReply reply = httpRequest(closer.session->url(QStringLiteral("0")), "GET", bearer(*closer.session));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("x"));
    }

    // Eight responses that nobody reads take every place. The next request is turned away at once
    // with 503 and is not queued, and a place is free again after one stream has ended.
    void aNinthStreamWaitsForOneOfEight()
    {
        // Large enough that an unread response fills both sockets' buffers and keeps streaming.
        const QByteArray video = fillerBytes(32 * mib, 9);
        const SessionCloser closer{
            openSession(writeEncryptedCapture(newFolder(), {{QStringLiteral("ch0_video_part1.enc"), video}}))};
        const auto &session = *closer.session;

        std::vector<std::unique_ptr<HeldStream>> streams;
        for (int i = 0; i < 8; ++i) {
            streams.push_back(std::make_unique<HeldStream>(session.url(QStringLiteral("0")), bearer(session)));
            // The status is known once the constructor has read the response headers, so after
            // this check the server has accepted the stream and counts it.
            QCOMPARE(streams.back()->status(), 200);
        }
        // HEAD needs a free place too, although it sends no video.
        QCOMPARE(httpRequest(session.url(QStringLiteral("0")), "HEAD", bearer(session)).status, 503);
        QCOMPARE(httpRequest(session.url(QStringLiteral("0")), "GET", bearer(session)).status, 503);

        // A stream read to its end frees its place.
        QVERIFY(streams.front()->readToEnd(static_cast<std::size_t>(video.size())));
        // Destroys the client's side of the finished stream. The seven others stay open, so the
        // place that opens up can only be this one.
        streams.front().reset();
        // The server notices the end of a stream in its own time, so the request is repeated until
        // it succeeds or the time limit of QTRY_COMPARE runs out.
        QTRY_COMPARE(httpRequest(session.url(QStringLiteral("0")), "HEAD", bearer(session)).status, 200);
    }

    // A new modification time alone counts as a changed source, with the bytes still intact.
    // Damage that leaves length and time as they were is found when the block is decrypted, and
    // has a code of its own.
    void readFailuresAbortTheResponseAndAreReported_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("code");
        QTest::newRow("touched") << "touch"
                                 << "source_changed";
        QTest::newRow("grown") << "append"
                               << "source_changed";
        QTest::newRow("a flipped byte") << "flip"
                                        << "authentication_failed";
        QTest::newRow("removed") << "remove"
                                 << "source_unavailable";
    }
    // Damages the file of channel 1 and leaves channel 0 alone. The reader must see a cut
    // response, the session must report the failure once with the right id and code, and the other
    // channel must go on working.
    void readFailuresAbortTheResponseAndAreReported()
    {
        QFETCH(QString, change);
        QFETCH(QString, code);
        const QByteArray video = fillerBytes(3 * mib, 11);
        const auto capture = writeEncryptedCapture(newFolder(), {{QStringLiteral("ch0_video_part1.enc"), video},
                                                                 {QStringLiteral("ch1_video_part1.enc"), video}});
        const SessionCloser closer{openSession(capture)};
        const auto &session = *closer.session;
        // Attached before the damage, so that no report can be missed.
        QSignalSpy failures(&session, &EncryptedPreviewSession::failures);
        // A complete read first shows that the file was good, so the abort further down comes from
        // the change alone.
        QVERIFY(httpRequest(session.url(QStringLiteral("1")), "GET", bearer(session)).body == video);

        const QString path = capture.folder + QStringLiteral("/ch1_video_part1.enc");
        if (change == QStringLiteral("touch")) {
            touch(path);
        } else if (change == QStringLiteral("append")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write("more", 4), 4);
        } else if (change == QStringLiteral("flip")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
            // A full block takes 1048576 + 16 = 1048592 bytes on disk, so this is byte 100 of the
            // second block.
            QVERIFY(file.seek(1048592 + 100)); // inside the second block
            const QByteArray byte = file.read(1);
            // Reading the byte moved the position forward by one, so it has to go back, or the
            // next byte would be overwritten.
            QVERIFY(file.seek(1048592 + 100));
            // XOR with 1 turns one bit over, so the new byte differs from the old one whatever its
            // value.
            QCOMPARE(file.write(QByteArray(1, static_cast<char>(byte[0] ^ 0x01))), 1);
            // Closing writes the buffered byte out. If the time were set before that, the late
            // write would renew it and the failure would be source_changed.
            file.close();
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Same length and time: only the tag can tell.
            QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
        } else {
            QVERIFY(QFile::remove(path));
        }

        // The first block is still good for a flipped byte in the second: the response starts, then is cut.
        const HttpReply broken = httpRequest(session.url(QStringLiteral("1")), "GET", bearer(session));
        QVERIFY(broken.aborted);
        // The report may arrive after the response has ended, so the event loop runs until it is
        // there. One broken response must give one report.
        QTRY_COMPARE(failures.count(), 1);
        QCOMPARE(failures.first().first().value<PreviewReadFailure>(), (PreviewReadFailure{QStringLiteral("1"), code}));
        // The other channel is untouched.
        QVERIFY(httpRequest(session.url(QStringLiteral("0")), "GET", bearer(session)).body == video);
    }

    // Opening checks the length of the key but does not try it on a video, so a wrong key of the
    // right length gives a working session. The mistake shows when the first block is read, by a
    // request or by prepare.
    void aWrongKeyFailsEveryBlock()
    {
        const auto capture =
            writeEncryptedCapture(newFolder(), {{QStringLiteral("ch0_video_part1.enc"), fillerBytes(1000, 12)}});
        const SessionCloser closer{await(EncryptedPreviewSession::openWithTaskKey(
            capture.folder, QString::fromLatin1(randomContentKey().toBase64())))};
        QSignalSpy failures(closer.session.get(), &EncryptedPreviewSession::failures);
        QVERIFY(httpRequest(closer.session->url(QStringLiteral("0")), "GET", bearer(*closer.session)).aborted);
        QTRY_COMPARE(failures.count(), 1);
        QCOMPARE(failures.first().first().value<PreviewReadFailure>().code, QStringLiteral("authentication_failed"));

        try {
            await(closer.session->prepare(0));
            QFAIL("prepare succeeded with a wrong key");
        } catch (const FormatError &e) {
            // prepare throws to its caller with a fixed text, while a failed request is reported
            // through the signal with a code.
            QCOMPARE(e.message(), QStringLiteral("下一段认证失败"));
        }
    }

    // Checks what prepare has loaded by making the files unusable afterwards: a block that can
    // still be served must have come from memory, and one that needs the disk aborts.
    void prepareReadiesTheFirstAndLastBlocksOfEachChannel()
    {
        // 20 blocks on one channel, 3 on the other.
        const QByteArray longVideo = fillerBytes(20 * mib - 5, 13);
        const QByteArray shortVideo = fillerBytes(3 * mib, 14);
        // The first video is 5 bytes short of 20 blocks, so its last block is incomplete but still
        // longer than the ten bytes asked for below.
        const auto capture = writeEncryptedCapture(newFolder(), {{QStringLiteral("ch0_video_part4.enc"), longVideo},
                                                                 {QStringLiteral("ch3_video_part4.enc"), shortVideo}});
        const SessionCloser closer{openSession(capture)};
        auto &session = *closer.session;
        // The argument is a position in segments(), not the part number 4. The files may be
        // touched only after this wait, or the prefetch itself would meet the changed files.
        await(session.prepare(0));

        // Changed files from here on: only the blocks the prefetch holds can still be served, each once.
        touch(capture.folder + QStringLiteral("/ch0_video_part4.enc"));
        touch(capture.folder + QStringLiteral("/ch3_video_part4.enc"));
        // Ten bytes from the start of one block, so that a request needs that block and no other.
        // Block 2 gives "bytes=2097152-2097161".
        const auto rangeOf = [&](const QString &id, qint64 block) {
            const std::string range = "bytes=" + std::to_string(block * mib) + "-" + std::to_string(block * mib + 9);
            return httpRequest(session.url(id), "GET", bearerAnd(session, "Range", range));
        };
        // The nine blocks that prefetchOrder(19) yields, asked for in the same order.
        for (const qint64 block : {0, 19, 1, 2, 3, 4, 5, 6, 7}) {
            const HttpReply reply = rangeOf(QStringLiteral("0"), block);
            QCOMPARE(reply.status, 206);
            QVERIFY(reply.body == longVideo.mid(block * mib, 10));
        }
        // Block 8 is the first one past the prefetch limit, so it must be read from the changed
        // file and fails.
        QVERIFY(rangeOf(QStringLiteral("0"), 8).aborted);
        QVERIFY(rangeOf(QStringLiteral("0"), 0).aborted); // taken once
        // Three blocks are below the limit, so this channel was loaded completely. The limit of
        // nine counts for each channel by itself: together these are twelve blocks.
        for (const qint64 block : {0, 2, 1})
            QVERIFY(rangeOf(QStringLiteral("1"), block).body == shortVideo.mid(block * mib, 10));
    }

    void prepareFailures()
    {
        const auto capture =
            writeEncryptedCapture(newFolder(), {{QStringLiteral("ch0_video_part1.enc"), fillerBytes(10, 15)}});
        const auto session = openSession(capture);
        // The capture has one segment, so 0 is the only valid index and these are its two
        // neighbours. They fail with the same text as a block that cannot be decrypted.
        for (const int index : {-1, 1}) {
            try {
                await(session->prepare(index));
                QFAIL("prepare of a segment that does not exist succeeded");
            } catch (const FormatError &e) {
                QCOMPARE(e.message(), QStringLiteral("下一段认证失败"));
            }
        }
        // Closed by hand and not by a guard, because the test goes on to use the closed session.
        await(QCoro::Task<>([](QFuture<void> closing) -> QCoro::Task<> { co_await closing; }(session->close())));
        try {
            // Index 0 worked as a valid index before, so the StateError can only come from the
            // session being closed.
            await(session->prepare(0));
            QFAIL("prepare after close succeeded");
        } catch (const StateError &e) {
            QCOMPARE(e.message(), QStringLiteral("Preview closed"));
        }
    }

    void closeCutsStreamsOnceAndForAll()
    {
        const QByteArray video = fillerBytes(32 * mib, 16);
        const auto session =
            openSession(writeEncryptedCapture(newFolder(), {{QStringLiteral("ch0_video_part1.enc"), video}}));
        // Keeps a response under way while the session closes. The video is large enough that the
        // server cannot have finished sending it into the socket buffers.
        HeldStream held(session->url(QStringLiteral("0")), bearer(*session));
        QCOMPARE(held.status(), 200);
        QSignalSpy failures(session.get(), &EncryptedPreviewSession::failures);

        const QFuture<void> first = session->close();
        // Called before the first closing has been waited for, so this is a second request during
        // closing, not after it.
        const QFuture<void> second = session->close();
        // The session counts as closed as soon as close() returns, before the worker has finished.
        QVERIFY(session->isClosed());
        // The second call joins the closing under way: both futures complete, but the worker is
        // asked once.
        QCOMPARE(session->closeRequestsSent(), 1);
        await(QCoro::Task<>([](QFuture<void> a, QFuture<void> b) -> QCoro::Task<> {
            co_await a;
            co_await b;
        }(first, second)));
        QCOMPARE(session->closeRequestsSent(), 1);
        // The client must see the body end early. Were the stream allowed to run out, all 32 MiB
        // would arrive and this would be true.
        QVERIFY(!held.readToEnd(static_cast<std::size_t>(video.size())));
        QVERIFY(httpRequest(session->url(QStringLiteral("0")), "GET", bearer(*session)).aborted);
        // Streams cut by closing are not read failures, so nothing may be reported for them.
        QCOMPARE(failures.count(), 0);
    }

    // The reason is what the folder index reports. Opening a session on the same folder hides it
    // behind one general text, so each row is checked both ways.
    void startFailuresGiveOneText_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no batch.key") << "no-key"
                                      << "缺少有效的 batch.key";
#ifndef _WIN32
        // Not on Windows: QFile::link makes a shortcut (.lnk) there, not a symbolic link.
        QTest::newRow("batch.key is a link") << "key-link"
                                             << "缺少有效的 batch.key";
#endif
        QTest::newRow("listed segment missing") << "missing"
                                                << "缺少有效的视频分段：ch1_video_part1.enc";
#ifndef _WIN32
        // Not on Windows: QFile::link makes a shortcut (.lnk) there, not a symbolic link.
        QTest::newRow("segment is a link") << "segment-link"
                                           << "缺少有效的视频分段：ch0_video_part1.enc";
#endif
        // A prefix before the channel name does not make a different channel, so both files claim
        // channel 1 of segment 2.
        QTest::newRow("two files on one channel") << "duplicate"
                                                  << "同一分段存在重复通道";
        QTest::newRow("impossible length") << "length"
                                           << "加密视频长度无效";
        QTest::newRow("no segment files") << "none"
                                          << "没有可预览的加密视频分段";
    }
    // Starts from a valid capture and then breaks one thing, so that the reason can be traced to
    // that change.
    void startFailuresGiveOneText()
    {
        QFETCH(QString, layout);
        QFETCH(QString, reason);
        const QString folder = newFolder();
        const QString ch0 = QStringLiteral("ch0_video_part1.enc");
        QMap<QString, QByteArray> videos{{ch0, fillerBytes(100, 17)}};
        if (layout == QStringLiteral("duplicate")) {
            videos.insert(QStringLiteral("ch1_video_part2.enc"), fillerBytes(10, 18));
            videos.insert(QStringLiteral("A_ch1_video_part2.enc"), fillerBytes(10, 19));
        }
        if (layout == QStringLiteral("missing")) videos.insert(QStringLiteral("ch1_video_part1.enc"), "gone");
        // Replaces the videos altogether, so the key file is valid but lists nothing that is a
        // segment.
        if (layout == QStringLiteral("none")) videos = {{QStringLiteral("notes.enc"), "x"}};
        const auto capture = writeEncryptedCapture(folder, videos);
        QDir dir(folder);
        if (layout == QStringLiteral("no-key")) QVERIFY(dir.remove(QStringLiteral("batch.key")));
        if (layout == QStringLiteral("key-link")) {
            // The real key file moves out of the capture and a link to it takes its place. Its
            // content is still right, so the refusal is due to the link alone.
            QVERIFY(QFile::rename(dir.filePath(QStringLiteral("batch.key")),
                                  scratch.filePath(layout + QStringLiteral(".key"))));
            QVERIFY(QFile::link(scratch.filePath(layout + QStringLiteral(".key")),
                                dir.filePath(QStringLiteral("batch.key"))));
        }
        // The file is removed after the capture was written, so batch.key still lists it.
        if (layout == QStringLiteral("missing")) QVERIFY(dir.remove(QStringLiteral("ch1_video_part1.enc")));
        if (layout == QStringLiteral("segment-link")) {
            QVERIFY(QFile::rename(dir.filePath(ch0), scratch.filePath(layout + QStringLiteral(".enc"))));
            QVERIFY(QFile::link(scratch.filePath(layout + QStringLiteral(".enc")), dir.filePath(ch0)));
        }
        // Sixteen bytes are what the encryption adds to a block, which leaves no room for even one
        // byte of video.
        if (layout == QStringLiteral("length")) writeBytes(dir.filePath(ch0), QByteArray(16, 'x'));

        try {
            indexPreviewFolder(folder);
            QFAIL("the folder was indexed");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), reason);
        }
        // The key is the right one here, so the general text is caused by the folder.
        QCOMPARE(openFailure(folder, keyBase64(capture)),
                 QStringLiteral("无法打开加密预览，请检查视频、密钥及目录权限"));
    }

    // The check is on the decoded bytes: 15 and 32 bytes are valid Base64 and still refused. Empty
    // text and text that is no Base64 get the same message.
    void taskKeyMustBeSixteenBytes_data()
    {
        QTest::addColumn<QString>("key");
        QTest::newRow("32 bytes") << QString::fromLatin1(QByteArray(32, 'k').toBase64());
        QTest::newRow("15 bytes") << QString::fromLatin1(QByteArray(15, 'k').toBase64());
        QTest::newRow("empty") << QString();
        QTest::newRow("not Base64") << QStringLiteral("!!!!!!!!!!!!!!!!!!!!!!!!");
    }
    void taskKeyMustBeSixteenBytes()
    {
        QFETCH(QString, key);
        const auto capture =
            writeEncryptedCapture(newFolder(), {{QStringLiteral("ch0_video_part1.enc"), fillerBytes(10, 20)}});
        // The capture is valid, so the key is the one thing wrong, and its message is not replaced
        // by the general text for folders.
        QCOMPARE(openFailure(capture.folder, key), QStringLiteral("预览密钥长度无效"));
    }

    void envelopeIsTheWrappedKeyInBase64()
    {
        const auto capture =
            writeEncryptedCapture(newFolder(), {{QStringLiteral("ch0_video_part1.enc"), fillerBytes(10, 21)}});
        const QString envelope = EncryptedPreviewSession::envelopeBase64(capture.folder);
        // 344 characters of Base64 are 86 groups of four, which hold 256 bytes with two "=" of
        // padding.
        QCOMPARE(envelope.size(), 344);
        QFile key(capture.folder + QStringLiteral("/batch.key"));
        QVERIFY(key.open(QIODevice::ReadOnly));
        // The envelope is a piece of batch.key taken over byte for byte. Reading it needs the
        // folder alone, neither a key nor an open session.
        QVERIFY(key.readAll().contains(QByteArray::fromBase64(envelope.toLatin1())));
    }
};

// Runs the slots under a QCoreApplication, which gives the event loop for tasks and signals
// without needing a display.
QTEST_GUILESS_MAIN(TestEncryptedPreviewSession)
#include "test_encrypted_preview_session.moc"
