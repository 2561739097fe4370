#pragma once

#include "capture/folder_scan.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace ondrel::cli {

// What `ondrel scan` found, ready to print.
struct ScanReport
{
    QString folder;
    enum class FolderState { Folder, Missing, NotAFolder } folderState = FolderState::Folder;
    FolderScan scan;
    QString sessionId;
    QStringList problems;
    bool problemsAreMissingRoles = true; // kit/required check; false: template problems
    QString checkedAgainst;              // what the folder was checked against, for the table
};

// The stable machine form: "files", "serial", "duration_sec", "session_id", "problems", in that order.
nlohmann::ordered_json reportJson(const ScanReport &report);

// A readable table in the user's language.
QString reportTable(const ScanReport &report, bool zh);

} // namespace ondrel::cli
