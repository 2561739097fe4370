/*
 * Works out which roles a scanned folder still lacks. missingFor gathers the roles of the scan,
 * chooses a required list (the caller's, the kit's, or a guess from the files) and reports what is
 * left over.
 */
#include "capture/completeness.h"

#include "capture/file_roles.h"

#include <QSet>

namespace ondrel {

QStringList quadKitRoles()
{
    return {QStringLiteral("video_ch0"),   QStringLiteral("video_ch1"), QStringLiteral("video_ch2"),
            QStringLiteral("video_ch3"),   QStringLiteral("imu"),       QStringLiteral("audio"),
            QStringLiteral("calibration"), QStringLiteral("meta")};
}

QStringList stereoKitRoles()
{
    return {QStringLiteral("video_left"), QStringLiteral("video_right"), QStringLiteral("imu"), QStringLiteral("audio"),
            QStringLiteral("meta")};
}

QStringList requiredRolesFor(const QStringList &presentRoles)
{
    for (const QString &role : presentRoles) {
        // None of these roles could match the channel pattern; skipping them only saves a regular
        // expression run.
        if (role.isEmpty() || role.endsWith(QLatin1String("_pts")) || role.endsWith(QLatin1String("_proxy")) ||
            role.endsWith(QLatin1String("_poster")))
            continue;
        // One channel video of any number is enough: "video_ch7" alone selects the quad list, so
        // channels 0 to 3 are then required.
        if (isChannelVideoRole(role)) return quadKitRoles();
    }
    return stereoKitRoles();
}

QStringList rolesForKit(const std::optional<QString> &kit, const QStringList &presentRoles)
{
    // An empty optional equals neither text and so falls through to the guess.
    if (kit == QLatin1String("quad")) return quadKitRoles();
    if (kit == QLatin1String("stereo")) return stereoKitRoles();
    return requiredRolesFor(presentRoles);
}

QStringList missingFor(const FolderScan &scan, const std::optional<QStringList> &requiredRoles,
                       const std::optional<QString> &kit)
{
    QStringList presentRoles;
    bool anyEncrypted = false;
    for (const ScannedFile &file : scan.files) {
        presentRoles.append(file.role);
        anyEncrypted = anyEncrypted || file.filename.toLower().endsWith(QLatin1String(".enc"));
    }
    // A list given by the caller wins over the kit, even when it is empty.
    QStringList required = requiredRoles ? *requiredRoles : rolesForKit(kit, presentRoles);
    if (anyEncrypted) required.append(QStringLiteral("encryption_key"));

    const QSet<QString> present(presentRoles.cbegin(), presentRoles.cend());
    QStringList missing;
    for (const QString &role : std::as_const(required)) {
        // With video_left, imu and meta present, the stereo list leaves video_right and audio.
        if (!present.contains(role)) missing.append(role);
    }
    return missing;
}

} // namespace ondrel
