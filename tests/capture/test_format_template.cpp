/*
 * Tests how capture file names are held against a JSON template, from a single wildcard pattern
 * through role lookup to the list of problems for a whole set of files. Each slot ending in _data
 * fills a table, and Qt runs the slot of the same name once per row, so column names and types
 * must agree with its QFETCH lines. Templates are written as JSON text and parsed inside the test
 * slots, while file lists are built from name and role pairs without creating a file.
 */
#include "capture/format_template.h"
#include "core/errors.h"

#include <QTest>

using namespace ondrel;
using Json = nlohmann::ordered_json;

using NameRoles = QList<QPair<QString, QString>>;

namespace {

// The role is taken as given, so a row can pair a name with a role that the name would not earn,
// such as front.mp4 with video_ch0. The /f/ path is only text.
std::vector<ScannedFile> filesOf(const NameRoles &nameRoles)
{
    std::vector<ScannedFile> files;
    for (const auto &[name, role] : nameRoles)
        files.push_back(ScannedFile{QStringLiteral("/f/") + name, role, name, 1, QString()});
    return files;
}

} // namespace

// Several slots carry the name of the function they test. Inside the class the plain name finds
// the slot first, so calls to the tested function need the ondrel:: prefix.
class FormatTemplateTest final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void templatePattern_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("matches");

        const auto row = [](const char *tag, const QString &name, const char *pattern, bool matches) {
            QTest::newRow(tag) << name << QString::fromUtf8(pattern) << matches;
        };
        row("question mark", QStringLiteral("ch0_video.mp4"), "CH?_video.mp4", true);
        row("ignores case", QStringLiteral("Ch1_Video.MP4"), "CH?_video.mp4", true);
        // A question mark takes exactly one character: in ch10 it takes the 1, and the 0 then
        // stands where the pattern wants an underscore.
        row("one character only", QStringLiteral("ch10_video.mp4"), "CH?_video.mp4", false);
        row("star alone", QStringLiteral("anything.bin"), "*", true);
        row("star matches empty", QStringLiteral(".mp4"), "*.mp4", true);
        row("dot is literal", QStringLiteral("axb"), "a.b", false);
        row("dot matches dot", QStringLiteral("a.b"), "a.b", true);
        row("brackets are literal", QStringLiteral("a.txt"), "[ab].txt", false);
        row("brackets match themselves", QStringLiteral("[ab].txt"), "[ab].txt", true);
        row("braces are literal", QStringLiteral("{a,b}.txt"), "{a,b}.txt", true);
        row("regex characters escaped", QStringLiteral("x+y(1)$^|\\.mp4"), "x+y(1)$^|\\.mp4", true);
        row("whole name, start", QStringLiteral("rig_ch0_video.mp4"), "ch0_video.mp4", false);
        // A regex ending in a plain $ would also match before a final newline, so this row demands
        // a match up to the true end of the name.
        row("whole name, trailing newline", QStringLiteral("ch0_video.mp4\n"), "ch0_video.mp4", false);
        row("star crosses newline", QStringLiteral("a\nb.mp4"), "*.mp4", true);
        row("empty pattern", QStringLiteral("a"), "", false);
        row("no wildcard, other case", QStringLiteral("IMU.CSV"), "imu.csv", true);
        // The two literal parts may not share characters: ab*ab needs at least four, and this name
        // has two.
        row("literal ends overlap", QStringLiteral("ab"), "ab*ab", false);
        // The literals are split after the escapes because B and b are hex digits and would
        // otherwise be read as part of the escape.
        row("non-ASCII caseless",
            QString::fromUtf8("\xC3\x84"
                              "B_1.mp4"),
            "\xC3\xA4"
            "b_?.MP4",
            true);
        // The Kelvin sign, U+212A, case-folds to k, so it matches the k and the question mark
        // takes the 1. The split keeps that digit out of the hex escape.
        row("Kelvin sign folds to k",
            QString::fromUtf8("\xE2\x84\xAA"
                              "1.mp4"),
            "k?.mp4", true);
        // An encrypted channel video is matched as if its suffix were .mp4, so a template needs no
        // separate .enc pattern for it.
        row("encrypted channel as mp4", QStringLiteral("ch0_video.enc"), "ch0_video.mp4", true);
        row("encrypted upper-case suffix", QStringLiteral("ch0_video.ENC"), "ch0_video.mp4", true);
        row("encrypted segment", QStringLiteral("ch3_video_part2.enc"), "*.mp4", true);
        // The .mp4 reading is limited to channel names: lidar.enc fails *.mp4 but still matches
        // *.enc under its real name.
        row("encrypted, not a channel", QStringLiteral("lidar.enc"), "*.mp4", false);
        row("encrypted, own pattern", QStringLiteral("lidar.enc"), "*.enc", true);
    }

    void templatePattern()
    {
        QFETCH(QString, filename);
        QFETCH(QString, pattern);
        QFETCH(bool, matches);
        QCOMPARE(ondrel::templatePattern(filename, pattern), matches);
    }

    // All rows are looked up in the one template defined in the test slot. imu.csv and notes.txt
    // match none of its rules, so their roles come from the fallback: a built-in role for the
    // first, attachment for the second.
    void templateRole_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<QString>("role");

        QTest::newRow("rule") << QStringLiteral("FRONT.MOV") << QStringLiteral("front");
        // The name fits both ch0_video*.mp4 and *ch0*.mp4, but both rules name video_ch0, so this
        // is not an ambiguity.
        QTest::newRow("same role twice") << QStringLiteral("ch0_video.mp4") << QStringLiteral("video_ch0");
        QTest::newRow("built-in") << QStringLiteral("imu.csv") << QStringLiteral("imu");
        QTest::newRow("attachment") << QStringLiteral("notes.txt") << QStringLiteral("attachment");
        QTest::newRow("encrypted channel") << QStringLiteral("ch0_video_part1.enc") << QStringLiteral("video_ch0");
    }

    void templateRole()
    {
        QFETCH(QString, filename);
        QFETCH(QString, role);
        const Json dataFormat = Json::parse(R"({"config": {"rules": [
            {"role": "front", "patterns": ["front.mov"]},
            {"role": "video_ch0", "patterns": ["ch0_video*.mp4"]},
            {"role": "video_ch0", "patterns": ["*ch0*.mp4"]},
            {"role": "empty", "patterns": []}
        ]}})");
        QCOMPARE(ondrel::templateRole(filename, dataFormat), role);
    }

    // A name that fits rules with different roles must raise FormatError rather than take the
    // first match. Here ch0_video.mp4 fits *.mp4 for video and ch0_* for video_ch0.
    void templateRoleFailsOnAmbiguity()
    {
        const Json dataFormat = Json::parse(R"({"config": {"rules": [
            {"role": "video", "patterns": ["*.mp4"]},
            {"role": "video_ch0", "patterns": ["ch0_*"]}
        ]}})");
        try {
            ondrel::templateRole(QStringLiteral("ch0_video.mp4"), dataFormat);
            QFAIL("ambiguous");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("文件 ch0_video.mp4 匹配多个模板角色"));
        }
        QCOMPARE(ondrel::templateRole(QStringLiteral("ch1_video.mp4"), dataFormat), QStringLiteral("video"));
    }

    // The problems column is compared as a whole list, so both the texts and their order are
    // fixed. Where a row has several problems, naming comes before counts.
    void templateProblems_data()
    {
        QTest::addColumn<QByteArray>("dataFormat");
        QTest::addColumn<NameRoles>("files");
        QTest::addColumn<QStringList>("problems");

        using Files = NameRoles;
        const QByteArray twoChannels = R"({"config": {"rules": [
            {"role": "video_ch0", "patterns": ["ch0_video.mp4"], "required": true},
            {"role": "video_ch1", "patterns": ["ch1_video.mp4"], "required": true}]}})";

        QTest::newRow("complete") << twoChannels
                                  << Files{{QStringLiteral("ch0_video.mp4"), QStringLiteral("video_ch0")},
                                           {QStringLiteral("ch1_video.mp4"), QStringLiteral("video_ch1")}}
                                  << QStringList();
        QTest::newRow("encrypted without key") << twoChannels
                                               << Files{{QStringLiteral("ch0_video.enc"), QStringLiteral("video_ch0")},
                                                        {QStringLiteral("ch1_video.enc"), QStringLiteral("video_ch1")}}
                                               << QStringList{QStringLiteral("加密视频必须包含唯一的 batch.key")};
        // Two files with the key role break the demand for a single key. The template has no rule
        // for that role, yet they are not reported as extra files.
        QTest::newRow("two keys, never extra") << twoChannels
                                               << Files{{QStringLiteral("BATCH.KEY"), QStringLiteral("encryption_key")},
                                                        {QStringLiteral("batch.key"), QStringLiteral("encryption_key")},
                                                        {QStringLiteral("ch0_video.enc"), QStringLiteral("video_ch0")},
                                                        {QStringLiteral("ch1_video.enc"), QStringLiteral("video_ch1")}}
                                               << QStringList{QStringLiteral("加密视频必须包含唯一的 batch.key")};
        QTest::newRow("extra file") << twoChannels
                                    << Files{{QStringLiteral("ch0_video.mp4"), QStringLiteral("video_ch0")},
                                             {QStringLiteral("ch1_video.mp4"), QStringLiteral("video_ch1")},
                                             {QStringLiteral("notes.txt"), QStringLiteral("attachment")}}
                                    << QStringList{QStringLiteral("模板不允许额外文件: notes.txt")};
        QTest::newRow("extra files allowed")
            << QByteArray(R"({"config": {"allow_extra_files": true, "rules": []}})")
            << Files{{QStringLiteral("notes.txt"), QStringLiteral("attachment")}} << QStringList();
        // Only the JSON value true admits extra files; the string leaves the template closed.
        QTest::newRow("allowed only by true") << QByteArray(R"({"config": {"allow_extra_files": "yes", "rules": []}})")
                                              << Files{{QStringLiteral("notes.txt"), QStringLiteral("attachment")}}
                                              << QStringList{QStringLiteral("模板不允许额外文件: notes.txt")};
        // A badly named file still counts towards its role: front.mp4 gives a naming problem for
        // video_ch0 but no message that the role is short. For video_ch1, required without
        // min_count means a minimum of 1.
        QTest::newRow("naming rule and missing role")
            << twoChannels << Files{{QStringLiteral("front.mp4"), QStringLiteral("video_ch0")}}
            << QStringList{QStringLiteral("文件 front.mp4 不符合 video_ch0 命名规则"),
                           QStringLiteral("video_ch1 至少1个，当前0个")};
        // The third rule replaces the first one entirely, so x1 is tested against y* and the
        // minimum is 2 instead of 1. It keeps the first rule's position, which is why both
        // messages for a precede the one for b.
        QTest::newRow("later rule replaces, keeps place")
            << QByteArray(R"({"config": {"rules": [
                {"role": "a", "patterns": ["x*"], "required": true},
                {"role": "b", "patterns": ["b*"], "required": true},
                {"role": "a", "patterns": ["y*"], "min_count": 2}]}})")
            << Files{{QStringLiteral("x1"), QStringLiteral("a")}}
            << QStringList{QStringLiteral("文件 x1 不符合 a 命名规则"), QStringLiteral("a 至少2个，当前1个"),
                           QStringLiteral("b 至少1个，当前0个")};
        // An optional role may be absent altogether, but once a file is present min_count applies:
        // 0 files pass, 1 of 2 fails. The empty pattern list puts no naming demand on r1.
        const QByteArray optionalTwo =
            R"({"config": {"rules": [{"role": "r", "patterns": [], "required": false, "min_count": 2}]}})";
        QTest::newRow("optional, none present") << optionalTwo << Files{} << QStringList();
        QTest::newRow("optional, too few") << optionalTwo << Files{{QStringLiteral("r1"), QStringLiteral("r")}}
                                           << QStringList{QStringLiteral("r 至少2个，当前1个")};
        QTest::newRow("required only by true")
            << QByteArray(R"({"config": {"rules": [{"role": "r", "patterns": [], "required": 1}]}})") << Files{}
            << QStringList();
        // A null min_count reads as if it were not given, leaving only the maximum: 2 files
        // against 1.
        QTest::newRow("too many, null minimum")
            << QByteArray(
                   R"({"config": {"rules": [{"role": "r", "patterns": ["r*"], "min_count": null, "max_count": 1}]}})")
            << Files{{QStringLiteral("r1"), QStringLiteral("r")}, {QStringLiteral("r2"), QStringLiteral("r")}}
            << QStringList{QStringLiteral("r 最多1个，当前2个")};
        // This maximum is the largest unsigned 64-bit value. Read as signed it would become -1 and
        // two files would exceed it, whereas the row expects no problem.
        QTest::newRow("maximum above the signed range")
            << QByteArray(
                   R"({"config": {"rules": [{"role": "r", "patterns": ["r*"], "max_count": 18446744073709551615}]}})")
            << Files{{QStringLiteral("r1"), QStringLiteral("r")}, {QStringLiteral("r2"), QStringLiteral("r")}}
            << QStringList();
        QTest::newRow("rule without patterns, built-in name")
            << QByteArray(R"({"config": {"rules": [{"role": "imu", "patterns": [], "required": true}]}})")
            << Files{{QStringLiteral("imu.csv"), QStringLiteral("imu")}} << QStringList();
        QTest::newRow("encrypted channel under mp4 pattern")
            << twoChannels
            << Files{{QStringLiteral("batch.key"), QStringLiteral("encryption_key")},
                     {QStringLiteral("ch0_video.enc"), QStringLiteral("video_ch0")},
                     {QStringLiteral("ch1_video.mp4"), QStringLiteral("video_ch1")}}
            << QStringList();
    }

    void templateProblems()
    {
        QFETCH(QByteArray, dataFormat);
        QFETCH(NameRoles, files);
        QFETCH(QStringList, problems);
        QCOMPARE(ondrel::templateProblems(filesOf(files), Json::parse(dataFormat.toStdString())), problems);
    }

    // Each row is valid JSON with a defect in structure or type, so parsing succeeds and the error
    // has to come from reading the template.
    void malformedTemplateFails_data()
    {
        QTest::addColumn<QByteArray>("dataFormat");

        QTest::newRow("not an object") << QByteArray("null");
        QTest::newRow("no config") << QByteArray(R"({"template_id": 1})");
        QTest::newRow("no rules") << QByteArray(R"({"config": {}})");
        QTest::newRow("rules not an array") << QByteArray(R"({"config": {"rules": {}}})");
        QTest::newRow("role not a string") << QByteArray(R"({"config": {"rules": [{"role": 3, "patterns": []}]}})");
        QTest::newRow("no patterns") << QByteArray(R"({"config": {"rules": [{"role": "r"}]}})");
        QTest::newRow("pattern not a string")
            << QByteArray(R"({"config": {"rules": [{"role": "r", "patterns": [1]}]}})");
        QTest::newRow("count not a number")
            << QByteArray(R"({"config": {"rules": [{"role": "r", "patterns": [], "min_count": "2"}]}})");
        QTest::newRow("count not whole") << QByteArray(
            R"({"config": {"rules": [{"role": "r", "patterns": [], "max_count": 1.5}]}})");
    }

    void malformedTemplateFails()
    {
        QFETCH(QByteArray, dataFormat);
        const Json parsed = Json::parse(dataFormat.toStdString());
        // The file list is empty, so a malformed template must fail even when there is nothing to
        // match against it.
        QVERIFY_THROWS_EXCEPTION(FormatError, ondrel::templateProblems({}, parsed));
    }
};

int runFormatTemplateTest(int argc, char **argv)
{
    FormatTemplateTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_format_template.moc"
