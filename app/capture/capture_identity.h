#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace ondrel {

// The capture session identifier: the session folder's own name. FormatError "请选择采集文件夹" when empty.
QString captureSessionId(const QString &folder);

// True for serials of the quad-camera "Vav 4" family ("SE4" anywhere, ignoring case and surrounding blanks).
bool isVav4Serial(const QString &serial);

// The "name" of the one registered model that fits a Vav 4 serial; none when the serial is of another family or
// when no model, or more than one, fits. `deviceNames` are the service's model records.
std::optional<QString> modelForSerial(const QString &serial, const std::vector<nlohmann::ordered_json> &deviceNames);

} // namespace ondrel
