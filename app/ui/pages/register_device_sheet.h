#pragma once

#include "ui/ui_services.h"

#include <nlohmann/json.hpp>

#include <QCoroTask>
#include <QString>

#include <optional>
#include <vector>

class QWidget;

namespace ondrel {

struct RegisterSheetOptions
{
    QString initialSerial;
    // The service's model records; missing or empty: fetched when the sheet opens.
    std::optional<std::vector<nlohmann::ordered_json>> names;
    std::optional<QString> suggestedKit; // "stereo", "quad" or none
};

// Opens the device registration form as a modal sheet at the bottom of `anchor`'s window. True only when a device
// was registered.
QCoro::Task<bool> showRegisterDeviceSheet(QWidget *anchor, UiServices &ui, RegisterSheetOptions options = {});

} // namespace ondrel
