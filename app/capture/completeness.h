#pragma once

#include "capture/folder_scan.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace ondrel {

// Required roles of each camera kit, in the order missing roles are reported.
QStringList quadKitRoles();
QStringList stereoKitRoles();

// The quad list when the present roles hold a channel video, else the stereo list (a guess from the files).
QStringList requiredRolesFor(const QStringList &presentRoles);

// The list of `kit` ("quad" or "stereo"); any other kit, or none, guesses from the present roles.
QStringList rolesForKit(const std::optional<QString> &kit, const QStringList &presentRoles);

// Required roles that no file of the scan has, in the required list's order. An encrypted video makes
// "encryption_key" required as well.
QStringList missingFor(const FolderScan &scan, const std::optional<QStringList> &requiredRoles = std::nullopt,
                       const std::optional<QString> &kit = std::nullopt);

} // namespace ondrel
