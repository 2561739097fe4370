/*
 * Maps file names of a capture folder to roles, and roles to content types. roleForFilename
 * lower-cases the name, then tries the exact names, the channel patterns and the suffix rules, and
 * stops at the first hit. mimeForRole looks at the name for a few special cases before it lets the
 * role decide. channelIndex and isChannelVideoRole read the "video_ch" roles that roleForFilename
 * builds. The tables and patterns are function-local statics, built on first use and constant
 * afterwards.
 */
#include "capture/file_roles.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace ondrel {

namespace {

// A pattern ending in "$" can only match a name that ends in one of `tails` (before one trailing newline, which "$"
// also accepts); checking the tails first spares most regular-expression runs. The pattern alone decides.
struct SuffixRule
{
    QRegularExpression pattern;
    QString role;
    // Must cover each ending the pattern accepts: when no tail fits, the pattern is not run, so a
    // forgotten tail would silently lose names. A tail that is too wide only costs an extra run.
    QList<QLatin1String> tails;

    bool mayMatch(QStringView beforeEnd) const
    {
        return std::any_of(tails.cbegin(), tails.cend(), [&](QLatin1String tail) { return beforeEnd.endsWith(tail); });
    }
};

// Keys must be in lower case, because the lookup uses the lower-cased name. Some entries have no
// counterpart among the suffix rules: "left.mp4" is recognised here, while "rec_left.mp4" gets no
// role.
const QHash<QString, QString> &exactNames()
{
    static const QHash<QString, QString> names{
        {QStringLiteral("batch.key"), QStringLiteral("encryption_key")},
        {QStringLiteral("camera_left.mp4"), QStringLiteral("video_left")},
        {QStringLiteral("left.mp4"), QStringLiteral("video_left")},
        {QStringLiteral("camera_right.mp4"), QStringLiteral("video_right")},
        {QStringLiteral("right.mp4"), QStringLiteral("video_right")},
        {QStringLiteral("camera.mp4"), QStringLiteral("video_main")},
        {QStringLiteral("video.mp4"), QStringLiteral("video_main")},
        {QStringLiteral("imu.csv"), QStringLiteral("imu")},
        {QStringLiteral("imu.json"), QStringLiteral("imu")},
        {QStringLiteral("imu.txt"), QStringLiteral("imu")},
        {QStringLiteral("audio.wav"), QStringLiteral("audio")},
        {QStringLiteral("audio.m4a"), QStringLiteral("audio")},
        {QStringLiteral("mic.wav"), QStringLiteral("audio")},
        {QStringLiteral("meta.json"), QStringLiteral("meta")},
        {QStringLiteral("calibration.json"), QStringLiteral("calibration")},
        {QStringLiteral("lidar.pcd"), QStringLiteral("lidar")},
        {QStringLiteral("lidar.bag"), QStringLiteral("lidar")},
    };
    return names;
}

// Tried in order; the first pattern found anywhere in the lower-cased name wins.
const std::array<SuffixRule, 16> &suffixRules()
{
    const auto rule = [](const char *pattern, const char *role, QList<QLatin1String> tails) {
        return SuffixRule{QRegularExpression(QString::fromLatin1(pattern)), QString::fromLatin1(role),
                          std::move(tails)};
    };
    // Order matters where rules overlap: "meta_imu.json" fits both the imu and the meta rule and
    // becomes imu because that rule stands first. Patterns are searched, not matched whole, so
    // "rec7_camera_left_part2.mp4" is video_left. Where a pattern starts with "(^|_)", the word
    // must open the name or follow an underscore: "mycamera.mp4" has no role.
    static const std::array<SuffixRule, 16> rules{
        rule(R"(camera_left(_part\d+)?_pts\.csv$)", "video_left_pts", {QLatin1String("_pts.csv")}),
        rule(R"(camera_right(_part\d+)?_pts\.csv$)", "video_right_pts", {QLatin1String("_pts.csv")}),
        rule(R"((^|_)(camera|video)(_part\d+)?_pts\.csv$)", "video_main_pts", {QLatin1String("_pts.csv")}),
        rule(R"((audio|mic)(_part\d+)?_pts\.csv$)", "audio_pts", {QLatin1String("_pts.csv")}),
        rule(R"(imu(_part\d+)?_pts\.csv$)", "imu_pts", {QLatin1String("_pts.csv")}),
        rule(R"(calibration_camera\.ya?ml$)", "calibration_camera", {QLatin1String(".yml"), QLatin1String(".yaml")}),
        rule(R"(calibration_imu\.ya?ml$)", "calibration_imu", {QLatin1String(".yml"), QLatin1String(".yaml")}),
        rule(R"((^|_)task_overview\.(txt|json)$)", "meta",
             {QLatin1String("task_overview.txt"), QLatin1String("task_overview.json")}),
        rule(R"((^|_)calibration\.json$)", "calibration", {QLatin1String("calibration.json")}),
        rule(R"(camera_left(_part\d+)?\.mp4$)", "video_left", {QLatin1String(".mp4")}),
        rule(R"(camera_right(_part\d+)?\.mp4$)", "video_right", {QLatin1String(".mp4")}),
        rule(R"((^|_)(camera|video)(_part\d+)?\.mp4$)", "video_main", {QLatin1String(".mp4")}),
        rule(R"(imu(_part\d+)?\.(csv|json|txt)$)", "imu",
             {QLatin1String(".csv"), QLatin1String(".json"), QLatin1String(".txt")}),
        rule(R"((audio|mic)(_part\d+)?\.(wav|m4a)$)", "audio", {QLatin1String(".wav"), QLatin1String(".m4a")}),
        // The second alternative is not anchored: any name ending in "meta.json" is meta.
        rule(R"((^meta_.*|meta)\.json$)", "meta", {QLatin1String(".json")}),
        rule(R"(lidar(_part\d+)?\.(pcd|bag)$)", "lidar", {QLatin1String(".pcd"), QLatin1String(".bag")}),
    };
    return rules;
}

// Shared by isChannelVideoRole and channelIndex so that they agree on what a channel role is. The
// end anchor keeps out "video_ch0_pts".
const QRegularExpression &channelRolePattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(^video_ch(\d+)$)"));
    return pattern;
}

} // namespace

std::optional<QString> roleForFilename(const QString &name)
{
    // Group 1 is the channel number, copied into the role as written: "ch01_video_pts.csv" gives
    // "video_ch01_pts". The part number is dropped, so the parts of one recording share a role.
    static const QRegularExpression channelTimestamps(QStringLiteral(R"(ch(\d+)_video(_part\d+)?_pts\.csv$)"));
    // Encrypted files are recognised only here: "ch2_video_part3.enc" becomes "video_ch2", but
    // "camera_left.enc" fits no rule and has no role.
    static const QRegularExpression channelVideo(QStringLiteral(R"(ch(\d+)_video(_part\d+)?\.(mp4|enc)$)"));

    const QString lower = name.toLower();
    if (const auto exact = exactNames().constFind(lower); exact != exactNames().constEnd()) return exact.value();

    // A view into lower, used only for the cheap ending tests; the patterns run on lower itself,
    // which must stay unchanged while the view is in use.
    QStringView beforeEnd(lower);
    if (beforeEnd.endsWith(QLatin1Char('\n'))) beforeEnd.chop(1);

    // Timestamp tables come before videos of the same stem, channels before the main camera.
    if (beforeEnd.endsWith(QLatin1String("_pts.csv"))) {
        // Without this earlier test "ch0_video_pts.csv" would fall to the main camera rule, which
        // accepts "_video_pts.csv", and lose its channel.
        if (const auto m = channelTimestamps.match(lower); m.hasMatch())
            return QStringLiteral("video_ch") + m.captured(1) + QStringLiteral("_pts");
    } else if (beforeEnd.endsWith(QLatin1String(".mp4")) || beforeEnd.endsWith(QLatin1String(".enc"))) {
        if (const auto m = channelVideo.match(lower); m.hasMatch()) return QStringLiteral("video_ch") + m.captured(1);
    }

    // Names that failed a channel pattern above still arrive here: "video_part2.mp4" has no
    // channel and becomes video_main.
    for (const SuffixRule &rule : suffixRules()) {
        if (rule.mayMatch(beforeEnd) && rule.pattern.match(lower).hasMatch()) return rule.role;
    }
    return std::nullopt;
}

// The name tests must come before the table: "ch0_video.enc" has the role video_ch0, which the
// table would label video/mp4 although the file is encrypted.
QString mimeForRole(const QString &role, const QString &name)
{
    // Caseless comparison instead of a lower-cased copy: for these three texts both agree on every name.
    if (name.endsWith(QLatin1String(".enc"), Qt::CaseInsensitive) ||
        name.compare(QLatin1String("batch.key"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("application/octet-stream");
    // The meta role covers text files too: "task_overview.txt" is plain text, whereas the table
    // gives meta the JSON type.
    if (role == QLatin1String("meta") && name.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive))
        return QStringLiteral("text/plain");

    // From here the role alone decides, so "imu.csv" and "imu.json" get the same type.
    static const QHash<QString, QString> byRole{
        {QStringLiteral("video_left"), QStringLiteral("video/mp4")},
        {QStringLiteral("video_right"), QStringLiteral("video/mp4")},
        {QStringLiteral("video_main"), QStringLiteral("video/mp4")},
        {QStringLiteral("video_ch0"), QStringLiteral("video/mp4")},
        {QStringLiteral("video_ch1"), QStringLiteral("video/mp4")},
        {QStringLiteral("video_ch2"), QStringLiteral("video/mp4")},
        {QStringLiteral("video_ch3"), QStringLiteral("video/mp4")},
        {QStringLiteral("encryption_key"), QStringLiteral("application/octet-stream")},
        {QStringLiteral("imu"), QStringLiteral("application/octet-stream")},
        {QStringLiteral("lidar"), QStringLiteral("application/octet-stream")},
        {QStringLiteral("audio"), QStringLiteral("audio/wav")},
        {QStringLiteral("meta"), QStringLiteral("application/json")},
        {QStringLiteral("calibration"), QStringLiteral("application/json")},
        {QStringLiteral("video_left_pts"), QStringLiteral("text/csv")},
        {QStringLiteral("video_right_pts"), QStringLiteral("text/csv")},
        {QStringLiteral("video_main_pts"), QStringLiteral("text/csv")},
        {QStringLiteral("audio_pts"), QStringLiteral("text/csv")},
        {QStringLiteral("imu_pts"), QStringLiteral("text/csv")},
        {QStringLiteral("calibration_camera"), QStringLiteral("application/yaml")},
        {QStringLiteral("calibration_imu"), QStringLiteral("application/yaml")},
    };
    if (const auto known = byRole.constFind(role); known != byRole.constEnd()) return known.value();
    // Further channels and the channel timestamp roles land here, as the service expects.
    if (role.startsWith(QLatin1String("video_"))) return QStringLiteral("video/mp4");
    // Reached by a role that is neither in the table nor starts with "video_", the empty role
    // included.
    return QStringLiteral("application/octet-stream");
}

bool isChannelVideoRole(const QString &role)
{
    return channelRolePattern().match(role).hasMatch();
}

// The number is read as decimal, so "video_ch010" gives 10, and "video_ch1" and "video_ch01" share
// index 1. The pattern admits no sign, so the result is never negative.
std::optional<int> channelIndex(const QString &role)
{
    const auto m = channelRolePattern().match(role);
    if (!m.hasMatch()) return std::nullopt;
    bool ok = false;
    const int index = m.capturedView(1).toInt(&ok);
    // Digits alone do not guarantee a fit: "video_ch2147483648" is one past the largest 32-bit
    // int, so it has no index although isChannelVideoRole accepts it.
    if (!ok) return std::nullopt;
    return index;
}

} // namespace ondrel
