#pragma once

#include "upload/models.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace ondrel {

// What a folder preview found: whether a job may be added, and what to tell the user.
struct DevicePreview final
{
    bool ready = false;
    std::optional<QString> serialNumber;
    std::optional<QString> name;
    std::optional<QString> kit;
    QStringList requiredRoles;
    std::optional<nlohmann::ordered_json> dataFormat;
    std::optional<QString> collectorName;
    std::optional<QString> message;
    QStringList fileNames;
    QStringList missing;
};

// One label a job can be filed under.
struct SelectableLabel final
{
    qint64 id = 0;
    QString title;
    QString name;
    int level = 1;
    std::optional<qint64> parentId;

    // Throws TypeError when a required member is missing or of the wrong type.
    static SelectableLabel fromJson(const nlohmann::ordered_json &label);
};

// What the wizard hands over to make a job.
struct NewJob final
{
    QString collectorName;
    std::optional<nlohmann::ordered_json> dataFormat;
    std::vector<LocalAsset> files;
    QString folder;
    std::optional<qint64> labelId;
    QString labelTitle;
    QStringList missing;
    QStringList requiredRoles;
    QString serial;
    QString sessionId;
    bool validateAfterUpload = false;
};

} // namespace ondrel
