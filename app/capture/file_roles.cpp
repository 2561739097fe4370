#include "capture/file_roles.h"

#include <QHash>
#include <QRegularExpression>

#include <array>

namespace ondrel {

namespace {

struct SuffixRule
{
    QRegularExpression pattern;
    QString role;
};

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
    static const std::array<SuffixRule, 16> rules{{
        {QRegularExpression(QStringLiteral(R"(camera_left(_part\d+)?_pts\.csv$)")), QStringLiteral("video_left_pts")},
        {QRegularExpression(QStringLiteral(R"(camera_right(_part\d+)?_pts\.csv$)")), QStringLiteral("video_right_pts")},
        {QRegularExpression(QStringLiteral(R"((^|_)(camera|video)(_part\d+)?_pts\.csv$)")),
         QStringLiteral("video_main_pts")},
        {QRegularExpression(QStringLiteral(R"((audio|mic)(_part\d+)?_pts\.csv$)")), QStringLiteral("audio_pts")},
        {QRegularExpression(QStringLiteral(R"(imu(_part\d+)?_pts\.csv$)")), QStringLiteral("imu_pts")},
        {QRegularExpression(QStringLiteral(R"(calibration_camera\.ya?ml$)")), QStringLiteral("calibration_camera")},
        {QRegularExpression(QStringLiteral(R"(calibration_imu\.ya?ml$)")), QStringLiteral("calibration_imu")},
        {QRegularExpression(QStringLiteral(R"((^|_)task_overview\.(txt|json)$)")), QStringLiteral("meta")},
        {QRegularExpression(QStringLiteral(R"((^|_)calibration\.json$)")), QStringLiteral("calibration")},
        {QRegularExpression(QStringLiteral(R"(camera_left(_part\d+)?\.mp4$)")), QStringLiteral("video_left")},
        {QRegularExpression(QStringLiteral(R"(camera_right(_part\d+)?\.mp4$)")), QStringLiteral("video_right")},
        {QRegularExpression(QStringLiteral(R"((^|_)(camera|video)(_part\d+)?\.mp4$)")), QStringLiteral("video_main")},
        {QRegularExpression(QStringLiteral(R"(imu(_part\d+)?\.(csv|json|txt)$)")), QStringLiteral("imu")},
        {QRegularExpression(QStringLiteral(R"((audio|mic)(_part\d+)?\.(wav|m4a)$)")), QStringLiteral("audio")},
        // The second alternative is not anchored: any name ending in "meta.json" is meta.
        {QRegularExpression(QStringLiteral(R"((^meta_.*|meta)\.json$)")), QStringLiteral("meta")},
        {QRegularExpression(QStringLiteral(R"(lidar(_part\d+)?\.(pcd|bag)$)")), QStringLiteral("lidar")},
    }};
    return rules;
}

const QRegularExpression &channelRolePattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(^video_ch(\d+)$)"));
    return pattern;
}

} // namespace

std::optional<QString> roleForFilename(const QString &name)
{
    static const QRegularExpression channelTimestamps(QStringLiteral(R"(ch(\d+)_video(_part\d+)?_pts\.csv$)"));
    static const QRegularExpression channelVideo(QStringLiteral(R"(ch(\d+)_video(_part\d+)?\.(mp4|enc)$)"));

    const QString lower = name.toLower();
    if (const auto exact = exactNames().constFind(lower); exact != exactNames().constEnd()) return exact.value();

    // Timestamp tables come before videos of the same stem, channels before the main camera.
    if (const auto m = channelTimestamps.match(lower); m.hasMatch())
        return QStringLiteral("video_ch") + m.captured(1) + QStringLiteral("_pts");
    if (const auto m = channelVideo.match(lower); m.hasMatch()) return QStringLiteral("video_ch") + m.captured(1);

    for (const SuffixRule &rule : suffixRules()) {
        if (rule.pattern.match(lower).hasMatch()) return rule.role;
    }
    return std::nullopt;
}

QString mimeForRole(const QString &role, const QString &name)
{
    const QString lower = name.toLower();
    if (lower.endsWith(QLatin1String(".enc")) || lower == QLatin1String("batch.key"))
        return QStringLiteral("application/octet-stream");
    if (role == QLatin1String("meta") && lower.endsWith(QLatin1String(".txt"))) return QStringLiteral("text/plain");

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
    return QStringLiteral("application/octet-stream");
}

bool isChannelVideoRole(const QString &role)
{
    return channelRolePattern().match(role).hasMatch();
}

std::optional<int> channelIndex(const QString &role)
{
    const auto m = channelRolePattern().match(role);
    if (!m.hasMatch()) return std::nullopt;
    bool ok = false;
    const int index = m.capturedView(1).toInt(&ok);
    if (!ok) return std::nullopt;
    return index;
}

} // namespace ondrel
