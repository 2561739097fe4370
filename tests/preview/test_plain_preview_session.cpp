// The plain preview: a folder of video files indexed into segments, and what the session allows once open.
#include "core/errors.h"
#include "preview/plain_preview_session.h"
#include "support/coro_wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <limits>
#include <memory>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Checks how a folder of plain video files becomes numbered segments with channels, and what an
// open session then allows. A test lists the entries it wants, a fixture creates them in a
// temporary folder, and the session opened on it is compared with the expected segments written as
// one line of text. Failures are caught as exception pointers, from tasks and from direct calls
// alike, and then checked for type and message. Every row builds its own fixture, so no state
// passes from one to the next.
const QString duplicateChannel = u"同一分段存在重复通道"_s;
const QString noVideo = u"目录中没有可预览的视频"_s;

// A capture folder "capture" beside a folder "outside" that holds a file and a folder for links to point at.
// Entries: "name" is a file, "name/" a folder, "name/inner" a file in it, "name -> outside/x" a link to
// outside/x (which need not exist).
class Fixture
{
public:
    // Entries are created in the order given and a file's folder is not created for it, so "sub/"
    // must come before "sub/clip.mp4". Returns false at the first entry that cannot be made.
    bool make(const QStringList &entries)
    {
        // mkpath creates missing parents as well, so "outside/dir" makes both folders. The link
        // targets exist before any entry is handled.
        if (!dir.isValid() || !QDir(dir.path()).mkpath(u"capture"_s) || !QDir(dir.path()).mkpath(u"outside/dir"_s))
            return false;
        if (!write(dir.filePath(u"outside/real.bin"_s))) return false;
        for (const QString &entry : entries) {
            // The separator is four characters long, hence the 4 below. In "ch2_video.mp4 ->
            // outside/real.bin" it is found at 13, so the name is the first 13 characters and the
            // target starts at 17.
            const qsizetype arrow = entry.indexOf(u" -> "_s);
            if (arrow >= 0) {
                // The target is turned into a full path first, since a relative one would be
                // looked up from the folder that holds the link.
                if (!QFile::link(dir.filePath(entry.mid(arrow + 4)), path(entry.left(arrow)))) return false;
            } else if (entry.endsWith(u'/')) {
                if (!QDir(folder()).mkpath(entry)) return false;
            } else if (!write(path(entry))) {
                return false;
            }
        }
        return true;
    }

    QString folder() const { return dir.filePath(u"capture"_s); }
    QString path(const QString &name) const { return folder() + u'/' + name; }

    // "1: 0=a.mp4 1=b.mp4 | 2: 0=c.mov", names relative to the capture folder (anything else in full).
    QString describe(const QList<PreviewSegment> &segments) const
    {
        QStringList parts;
        for (const PreviewSegment &segment : segments) {
            QString text = QString::number(segment.number) + u':';
            for (auto it = segment.channels.cbegin(); it != segment.channels.cend(); ++it) {
                QString name = it.value();
                // The extra 1 removes the slash. A path that is not in the capture folder keeps
                // its full length, so a wrong folder shows up in the comparison.
                if (name.startsWith(folder() + u'/')) name = name.mid(folder().size() + 1);
                text += u' ' + QString::number(it.key()) + u'=' + name;
            }
            parts << text;
        }
        return parts.join(u" | "_s);
    }

private:
    // The content is no video at all, which works because files are indexed by their names.
    // Succeeds only if something was written.
    static bool write(const QString &file)
    {
        QFile out(file);
        return out.open(QIODevice::WriteOnly) && out.write("not really a video") > 0;
    }

    // Gives every fixture a path of its own and deletes the tree when the fixture goes out of
    // scope, so sessions must not be expected to find files later.
    QTemporaryDir dir;
};

// For calls that throw directly, such as url(). Returns null when nothing was thrown. The
// exception pointer keeps the real type, so failureAs can tell one error class from another.
template <typename Call> std::exception_ptr failureOfCall(Call &&call)
{
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace

// Slots ending in _data supply the rows for the slot of the same name, which Qt Test runs once for
// each row.
class TestPlainPreviewSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void isVideo_data();
    void isVideo();
    void indexes_data();
    void indexes();
    void refusesFolder_data();
    void refusesFolder();
    void unlistableFolder_data();
    void unlistableFolder();
    void urlIsEncodedFileUrl_data();
    void urlIsEncodedFileUrl();
    void urlRefusesUnknown_data();
    void urlRefusesUnknown();
    void prepare_data();
    void prepare();
    void closeEndsUse();
};

void TestPlainPreviewSession::isVideo_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("video");

    // addRow takes a format string, so the row is named after the suffix itself.
    for (const char *suffix : {"mp4", "mov", "mkv", "avi", "webm", "m4v"})
        QTest::addRow("%s", suffix) << u"/c/clip."_s + QLatin1StringView(suffix) << true;
    QTest::newRow("upper case") << u"/c/CLIP.MP4"_s << true;
    QTest::newRow("mixed case") << u"C:/c/clip.WebM"_s << true;
    // The name is nothing but the extension, and that is enough.
    QTest::newRow("extension alone") << u"/c/.mov"_s << true;
    QTest::newRow("relative") << u"clip.mkv"_s << true;
    QTest::newRow("Chinese name") << u"/c/视频.m4v"_s << true;
    // The last extension decides, not one in the middle of the name.
    QTest::newRow("video extension then another") << u"/c/clip.mp4.txt"_s << false;
    QTest::newRow("no dot") << u"/c/mp4"_s << false;
    QTest::newRow("other video type") << u"/c/clip.mpeg"_s << false;
    QTest::newRow("m4a") << u"/c/clip.m4a"_s << false;
    QTest::newRow("trailing space") << u"/c/clip.mp4 "_s << false;
    // A pattern closed with "$" can also match just before a final line feed, so this row holds
    // the check to the true end of the text.
    QTest::newRow("trailing line feed") << u"/c/clip.mp4\n"_s << false;
    QTest::newRow("trailing slash") << u"/c/clip.mp4/"_s << false;
    QTest::newRow("empty") << QString() << false;
}

void TestPlainPreviewSession::isVideo()
{
    QFETCH(QString, path);
    QFETCH(bool, video);
    // These paths need not exist: the answer comes from the text of the path alone.
    QCOMPARE(PlainPreviewSession::isVideo(path), video);
}

void TestPlainPreviewSession::indexes_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("segments");

    // A channel file without a part number belongs to segment 1. The loose file takes the next
    // free number, 2, and is channel 0 there.
    QTest::newRow("two channels and a loose file")
        << QStringList{u"ch0_video.mp4"_s, u"ch1_video.mp4"_s, u"extra.mov"_s}
        << u"1: 0=ch0_video.mp4 1=ch1_video.mp4 | 2: 0=extra.mov"_s;
    QTest::newRow("loose files in path order")
        << QStringList{u"clip_b.mp4"_s, u"clip_a.mp4"_s} << u"1: 0=clip_a.mp4 | 2: 0=clip_b.mp4"_s;
    // Code units: capitals before "_" before small letters, and no natural order of numbers.
#ifndef _WIN32
    // Not on Windows: file names differ in letter case only, or end in a space, a line break or hold '?', which Windows
    // file names cannot.
    QTest::newRow("code-unit order")
        << QStringList{u"b.mp4"_s, u"clip9.mp4"_s, u"a.mp4"_s, u"clip10.mp4"_s, u"_z.mp4"_s, u"B.mp4"_s}
        << u"1: 0=B.mp4 | 2: 0=_z.mp4 | 3: 0=a.mp4 | 4: 0=b.mp4 | 5: 0=clip10.mp4 | 6: 0=clip9.mp4"_s;
#endif
    // The largest part is 10, so the loose files get 11 and 12 in path order. The gap between 2
    // and 10 is not filled.
    QTest::newRow("parts, loose files after the largest")
        << QStringList{u"ch0_video_part10.mkv"_s,  u"loose.avi"_s,           u"ch1_video_part2.mp4"_s,
                       u"A_ch3_video_part2.mov"_s, u"ch0_video_part2.mp4"_s, u"another.webm"_s}
        << u"2: 0=ch0_video_part2.mp4 1=ch1_video_part2.mp4 3=A_ch3_video_part2.mov | 10: 0=ch0_video_part10.mkv"
           u" | 11: 0=another.webm | 12: 0=loose.avi"_s;
    // Numbering continues after the largest part even when that is 0, so the loose file becomes 1.
    QTest::newRow("part 0, loose file at 1")
        << QStringList{u"ch2_video_part0.webm"_s, u"other.m4v"_s} << u"0: 2=ch2_video_part0.webm | 1: 0=other.m4v"_s;
    QTest::newRow("leading zeros") << QStringList{u"ch0_video_part007.mp4"_s} << u"7: 0=ch0_video_part007.mp4"_s;
    QTest::newRow("largest part number") << QStringList{u"ch1_video_part9223372036854775807.mp4"_s}
                                         << u"9223372036854775807: 1=ch1_video_part9223372036854775807.mp4"_s;
    // The number is one more than a signed 64-bit integer can hold, so the name does not count as
    // a channel file. It is treated as loose: number 3 + 1 = 4, and channel 0 although the name
    // says ch1.
    QTest::newRow("part number beyond 64 bits stands alone")
        << QStringList{u"ch1_video_part9223372036854775808.mp4"_s, u"ch1_video_part3.mp4"_s}
        << u"3: 1=ch1_video_part3.mp4 | 4: 0=ch1_video_part9223372036854775808.mp4"_s;
    QTest::newRow("any case") << QStringList{u"CH1_VIDEO_PART3.MP4"_s, u"x.M4V"_s, u"Clip.MoV"_s}
                              << u"3: 1=CH1_VIDEO_PART3.MP4 | 4: 0=Clip.MoV | 5: 0=x.M4V"_s;
    // Each name misses by one thing: no underscore before "ch0", channel 4 where 3 is the last, an
    // extra letter, "part" without a number, a hyphen, and a digit that is not ASCII. All become
    // loose files.
    QTest::newRow("names that are not channels")
        << QStringList{u"xch0_video.mp4"_s,     u"ch4_video.mp4"_s, u"ch0_videos.mp4"_s,
                       u"ch0_video_part.mp4"_s, u"ch0-video.mp4"_s, u"ch0_video_part٣.mp4"_s}
        << u"1: 0=ch0-video.mp4 | 2: 0=ch0_video_part.mp4 | 3: 0=ch0_video_part٣.mp4 | 4: 0=ch0_videos.mp4"
           u" | 5: 0=ch4_video.mp4 | 6: 0=xch0_video.mp4"_s;
    // More text may stand between the channel name and the extension if a dot separates it. Were
    // the first file taken as loose, it would come after part 2 and be number 3.
    QTest::newRow("channel name inside a longer name")
        << QStringList{u"ch0_video.backup.mp4"_s, u"前_ch1_video_part2.final.mov"_s}
        << u"1: 0=ch0_video.backup.mp4 | 2: 1=前_ch1_video_part2.final.mov"_s;
#ifndef _WIN32
    // Not on Windows: file names differ in letter case only, or end in a space, a line break or hold '?', which Windows
    // file names cannot.
    QTest::newRow("other files left out") << QStringList{u"notes.txt"_s, u"ch0_video.mp4.txt"_s, u"ch1_video.mp4"_s,
                                                         u"clip.mpeg"_s, u"clip.mp4 "_s,         u"clip.mp4\n"_s}
                                          << u"1: 1=ch1_video.mp4"_s;
#endif
    // Hidden files are indexed too. "_ch2_video" is a channel because an underscore precedes it,
    // while a leading dot makes ".ch0_video" a loose file.
    QTest::newRow("hidden files") << QStringList{u".hidden.mp4"_s, u"_ch2_video.mp4"_s, u".ch0_video.mp4"_s}
                                  << u"1: 2=_ch2_video.mp4 | 2: 0=.ch0_video.mp4 | 3: 0=.hidden.mp4"_s;
    // A folder is no video whatever its name, and the file inside "sub" is not found because
    // subfolders are not searched.
    QTest::newRow("folders not entered") << QStringList{u"ch1_video.mp4/"_s, u"sub/"_s, u"sub/ch0_video.mp4"_s,
                                                        u"clip.mp4"_s}
                                         << u"1: 0=clip.mp4"_s;
#ifndef _WIN32
    // Not on Windows: QFile::link makes a shortcut (.lnk) there, not a symbolic link.
    QTest::newRow("links as what they point to")
        << QStringList{u"ch2_video.mp4 -> outside/real.bin"_s, u"loose.mov -> outside/real.bin"_s,
                       u"ch3_video.mp4 -> outside/missing.mp4"_s, u"ch1_video.mp4 -> outside/dir"_s,
                       u"ch0_video.txt -> outside/real.bin"_s}
        << u"1: 2=ch2_video.mp4 | 2: 0=loose.mov"_s;
#endif
}

// Compares the whole index as one text, so numbers, channels, names and order are checked at once.
void TestPlainPreviewSession::indexes()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, segments);
    Fixture fixture;
    QVERIFY(fixture.make(entries));
    const auto session = await(PlainPreviewSession::open(fixture.folder()));
    QCOMPARE(fixture.describe(session->segments()), segments);
    QVERIFY(!session->isClosed());
    // References are absolute paths in the folder, links by their own path.
    for (const PreviewSegment &segment : session->segments())
        for (const QString &path : segment.channels) {
            QVERIFY2(QFileInfo(path).isAbsolute(), qPrintable(path));
            // absolutePath does not follow links, so a reference that had been replaced by its
            // link's target would show the folder "outside" here.
            QCOMPARE(QFileInfo(path).absolutePath(), fixture.folder());
        }
}

void TestPlainPreviewSession::refusesFolder_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("message");

    // No part number means part 1, so these two files claim the same place. The different
    // extensions do not tell them apart.
    QTest::newRow("no part number and part 1")
        << QStringList{u"ch0_video.mp4"_s, u"ch0_video_part1.mkv"_s} << duplicateChannel;
    // Part numbers are compared as numbers, so 01 and 1 are the same.
    QTest::newRow("leading zero") << QStringList{u"ch1_video_part01.mp4"_s, u"ch1_video_part1.mov"_s}
                                  << duplicateChannel;
    QTest::newRow("case") << QStringList{u"CH2_Video_Part2.mp4"_s, u"ch2_video_part2.avi"_s} << duplicateChannel;
    QTest::newRow("prefixes") << QStringList{u"a_ch3_video.mp4"_s, u"b_ch3_video.mp4"_s} << duplicateChannel;
    QTest::newRow("through a link") << QStringList{u"ch0_video.mp4"_s, u"cam_ch0_video.mov -> outside/real.bin"_s}
                                    << duplicateChannel;
    // One duplicate refuses the whole folder. The other files are not offered without it.
    QTest::newRow("duplicate beside loose files")
        << QStringList{u"a.mp4"_s, u"ch0_video_part5.mp4"_s, u"x_ch0_video_part5.mp4"_s} << duplicateChannel;
    // The same text serves a folder with nothing in it and one in which nothing is a video.
    QTest::newRow("empty folder") << QStringList{} << noVideo;
    QTest::newRow("text files only") << QStringList{u"notes.txt"_s, u"ch0_video.txt"_s} << noVideo;
    QTest::newRow("video only in a subfolder") << QStringList{u"sub/"_s, u"sub/clip.mp4"_s} << noVideo;
#ifndef _WIN32
    // Not on Windows: QFile::link makes a shortcut (.lnk) there, not a symbolic link.
    QTest::newRow("folder and broken link named as videos")
        << QStringList{u"a.mp4/"_s, u"b.mp4 -> outside/missing.mp4"_s} << noVideo;
#endif
    // The loose file would need a number after the largest one there is.
    QTest::newRow("no number left for a loose file")
        << QStringList{u"ch0_video_part9223372036854775807.mp4"_s, u"extra.mov"_s} << u"分段编号过大"_s;
}

// Opening must fail with a FormatError. failureAs gives null for another type, and the check stops
// the test before the message is read.
void TestPlainPreviewSession::refusesFolder()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, message);
    Fixture fixture;
    QVERIFY(fixture.make(entries));
    const auto failure = failureAs<FormatError>(failureOf(PlainPreviewSession::open(fixture.folder())));
    QVERIFY(failure);
    QCOMPARE(failure->message(), message);
}

void TestPlainPreviewSession::unlistableFolder_data()
{
    // Paths are relative to the fixture's root, one level above the capture folder, so a row can
    // name the folder, a file in it or something that does not exist.
    QTest::addColumn<QString>("relative");
    QTest::newRow("missing") << u"missing"_s;
    QTest::newRow("a file") << u"capture/clip.mp4"_s;
    QTest::newRow("unreadable") << u"capture"_s;
}

void TestPlainPreviewSession::unlistableFolder()
{
    QFETCH(QString, relative);
    Fixture fixture;
    QVERIFY(fixture.make({u"clip.mp4"_s}));
    // The absolute path of the capture folder's entry is its parent, the root of the fixture.
    const QString folder = QFileInfo(fixture.folder()).absolutePath() + u'/' + relative;
    if (QByteArrayView(QTest::currentDataTag()) == "unreadable") {
        // Without the read permission a folder can be entered but not listed.
        QVERIFY(QFile::setPermissions(folder, QFile::WriteOwner | QFile::ExeOwner));
        // Some users, such as root, can read it all the same, and then the row would prove
        // nothing. The permissions are put back before the skip leaves the function, so the
        // temporary folder can be deleted.
        if (QFileInfo(folder).isReadable()) {
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            QSKIP("The folder stays readable to this user");
        }
    }
    const auto failure = failureAs<FileSystemError>(failureOf(PlainPreviewSession::open(folder)));
    // Comes before the checks because a failed one returns at once, and the fixture could not
    // clear a folder it may not read.
    QFile::setPermissions(fixture.folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(failure);
    // The message shows the path in the platform's own form, with backslashes on Windows, so the
    // expected path is converted in the same way.
    QVERIFY2(failure->message().contains(QDir::toNativeSeparators(folder)), qPrintable(failure->message()));
}

void TestPlainPreviewSession::urlIsEncodedFileUrl_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("encodedName");

    QTest::newRow("plain") << u"ch0_video.mp4"_s << u"ch0_video.mp4"_s;
#ifndef _WIN32
    // Not on Windows: file names differ in letter case only, or end in a space, a line break or hold '?', which Windows
    // file names cannot.
    QTest::newRow("reserved characters") << u"a b#c%d?e.mp4"_s << u"a%20b%23c%25d%3Fe.mp4"_s;
#endif
    // The name is encoded as UTF-8 first, so each of the two characters becomes three escaped
    // bytes and the space becomes %20.
    QTest::newRow("Chinese") << u"视频 1.mov"_s << u"%E8%A7%86%E9%A2%91%201.mov"_s;
}

void TestPlainPreviewSession::urlIsEncodedFileUrl()
{
    QFETCH(QString, name);
    QFETCH(QString, encodedName);
    Fixture fixture;
    QVERIFY(fixture.make({name}));
    const auto session = await(PlainPreviewSession::open(fixture.folder()));
    const QString url = session->url(fixture.path(name));
    // Three slashes: the host is empty and the path is absolute.
    QVERIFY2(url.startsWith(u"file:///"_s), qPrintable(url));
    QVERIFY2(url.endsWith(u'/' + encodedName), qPrintable(url));
    // The way back must give the very same path. StrictMode does not repair a badly encoded
    // address, so a character left unescaped is not hidden by the parser.
    QCOMPARE(QUrl(url, QUrl::StrictMode).toLocalFile(), fixture.path(name));
}

void TestPlainPreviewSession::urlRefusesUnknown_data()
{
    QTest::addColumn<QString>("reference");
    // The file exists in the folder but was not indexed, and being there is not enough.
    QTest::newRow("file of no segment") << u"capture/notes.txt"_s;
    QTest::newRow("same name elsewhere") << u"outside/ch0_video.mp4"_s;
    QTest::newRow("name without folder") << u"ch0_video.mp4"_s;
    // References are compared exactly, also on file systems that ignore case.
    QTest::newRow("other case") << u"capture/CH0_VIDEO.MP4"_s;
    QTest::newRow("trailing slash") << u"capture/ch0_video.mp4/"_s;
    QTest::newRow("empty") << QString();
}

void TestPlainPreviewSession::urlRefusesUnknown()
{
    QFETCH(QString, reference);
    Fixture fixture;
    QVERIFY(fixture.make({u"ch0_video.mp4"_s, u"notes.txt"_s}));
    const auto session = await(PlainPreviewSession::open(fixture.folder()));
    // A reference with a slash is placed under the fixture's root. One without, including the
    // empty one, is passed on unchanged, so that a bare name reaches url() as such.
    const QString path =
        reference.contains(u'/') ? QFileInfo(fixture.folder()).absolutePath() + u'/' + reference : reference;
    const auto failure = failureAs<ArgumentError>(failureOfCall([&] { session->url(path); }));
    QVERIFY(failure);
    QCOMPARE(failure->message(), u"Unknown video"_s);
}

// Valid positions are 0 and 1. The extreme integers show that the check itself does not overflow.
void TestPlainPreviewSession::prepare_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("inRange");
    QTest::newRow("first") << 0 << true;
    QTest::newRow("last") << 1 << true;
    QTest::newRow("one past the last") << 2 << false;
    QTest::newRow("-1") << -1 << false;
    QTest::newRow("smallest int") << std::numeric_limits<int>::min() << false;
    QTest::newRow("largest int") << std::numeric_limits<int>::max() << false;
}

void TestPlainPreviewSession::prepare()
{
    QFETCH(int, index);
    QFETCH(bool, inRange);
    Fixture fixture;
    // Two loose files are two segments. Two channels of one part would give a single segment and
    // make index 1 invalid.
    QVERIFY(fixture.make({u"a.mp4"_s, u"b.mp4"_s}));
    const auto session = await(PlainPreviewSession::open(fixture.folder()));
    QCOMPARE(session->segments().size(), 2);
    // failureOf waits for the task and gives null when it completed without an exception.
    const std::exception_ptr failure = failureOf(session->prepare(index));
    if (inRange) {
        QVERIFY(!failure);
        return;
    }
    const auto rangeError = failureAs<RangeError>(failure);
    QVERIFY(rangeError);
    // The message repeats the index as it was passed, negative ones included.
    QCOMPARE(rangeError->message(), u"Segment index out of range: %1"_s.arg(index));
}

void TestPlainPreviewSession::closeEndsUse()
{
    Fixture fixture;
    QVERIFY(fixture.make({u"ch0_video.mp4"_s, u"ch1_video.mp4"_s}));
    const auto session = await(PlainPreviewSession::open(fixture.folder()));
    const QString known = fixture.path(u"ch0_video.mp4"_s);
    // The same path works before closing, so its refusal below is caused by closing.
    QVERIFY(!session->url(known).isEmpty());

    QFuture<void> closing = session->close();
    // Closing is complete when close() returns, so no event loop has to run. A second call is
    // allowed and also gives a finished future.
    QVERIFY(closing.isFinished());
    QVERIFY(session->isClosed());
    QVERIFY(session->close().isFinished());
    QVERIFY(session->isClosed());

    // Closed comes before every other check, and the segments stay as they were.
    const auto closedError = [](const std::exception_ptr &failure) {
        const auto state = failureAs<StateError>(failure);
        // A failure of another type, or none, becomes a text that matches no expected message, so
        // the comparison fails readably and no null pointer is followed.
        return state ? state->message() : u"(no StateError)"_s;
    };
    QCOMPARE(closedError(failureOfCall([&] { session->url(known); })), u"Preview closed"_s);
    // An open session would answer "Unknown video" here, and a range error for index 5 below.
    QCOMPARE(closedError(failureOfCall([&] { session->url(u"/unknown.mp4"_s); })), u"Preview closed"_s);
    QCOMPARE(closedError(failureOf(session->prepare(0))), u"Preview closed"_s);
    QCOMPARE(closedError(failureOf(session->prepare(5))), u"Preview closed"_s);
    QCOMPARE(fixture.describe(session->segments()), u"1: 0=ch0_video.mp4 1=ch1_video.mp4"_s);
}

QTEST_GUILESS_MAIN(TestPlainPreviewSession)
#include "test_plain_preview_session.moc"
