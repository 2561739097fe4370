/*
 * Renders a finished ScanReport in two forms, without looking at the disk again. The JSON form has
 * fixed keys, the same in either language, and puts null where the scan found no value. The table
 * form is built top to bottom as folder facts, files and problems, with its labels in the chosen
 * language. Its alignment rests on display width and not on character count, because Chinese
 * characters take two terminal columns.
 */
#include "scan_report.h"

#include "core/bilingual.h"
#include "terminal_text.h"

namespace ondrel::cli {

namespace {

using Json = nlohmann::ordered_json;

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// Null means that nothing was found; a value that is present but empty is written as "".
Json optionalString(const std::optional<QString> &value)
{
    return value ? Json(utf8(*value)) : Json();
}

// The last cell is not padded, so rows carry no trailing blanks from alignment. Widths of 6 and 5
// put the second cell at column 10: two for the indent, six for the first cell and two for the
// gap. Each cell but the last needs an entry in the widths.
QString row(const QStringList &cells, const QList<int> &widths)
{
    QString line = QStringLiteral("  ");
    for (qsizetype i = 0; i < cells.size(); ++i)
        line += i + 1 < cells.size() ? padToWidth(cells[i], widths[i]) + QStringLiteral("  ") : cells[i];
    return line + QLatin1Char('\n');
}

} // namespace

Json reportJson(const ScanReport &report)
{
    // Created as an array explicitly, so that a folder without recognised files gives [] and not
    // null.
    Json files = Json::array();
    for (const ScannedFile &file : report.scan.files) {
        files.push_back(Json{{"path", utf8(file.path)},
                             {"role", utf8(file.role)},
                             {"filename", utf8(file.filename)},
                             {"size_bytes", file.sizeBytes},
                             {"mime", utf8(file.mime)}});
    }
    Json problems = Json::array();
    for (const QString &problem : report.problems)
        problems.push_back(utf8(problem));
    // The folder path, its state and the basis of the check are left to the table.
    return Json{{"files", std::move(files)},
                {"serial", optionalString(report.scan.serial)},
                {"duration_sec", report.scan.durationSec ? Json(*report.scan.durationSec) : Json()},
                {"session_id", utf8(report.sessionId)},
                {"problems", std::move(problems)}};
}

QString reportTable(const ScanReport &report, bool zh)
{
    // The field() calls below pick these by position, so a label inserted in the middle shifts the
    // numbers they must use.
    const QStringList labels{tr2(zh, "文件夹", "Folder"), tr2(zh, "会话", "Session"), tr2(zh, "序列号", "Serial"),
                             tr2(zh, "时长", "Duration"), tr2(zh, "检查依据", "Checked against")};
    int labelWidth = 0;
    for (const QString &label : labels)
        labelWidth = std::max(labelWidth, displayWidth(label));
    const auto field = [&](qsizetype index, const QString &value) {
        // The two extra columns hold the colon and at least one blank: the widest English label,
        // "Checked against", takes 15, so values start after 17.
        return padToWidth(labels[index] + QLatin1Char(':'), labelWidth + 2) + value + QLatin1Char('\n');
    };

    QString text;
    text += field(0, report.folder);
    if (report.folderState == ScanReport::FolderState::Missing)
        text += QStringLiteral("  ") + tr2(zh, "（文件夹不存在）", "(the folder does not exist)") + QLatin1Char('\n');
    else if (report.folderState == ScanReport::FolderState::NotAFolder)
        text += QStringLiteral("  ") + tr2(zh, "（这不是文件夹）", "(this is not a folder)") + QLatin1Char('\n');
    text += field(1, report.sessionId);
    text += field(2, report.scan.serial.value_or(tr2(zh, "未识别", "not found")));
    text += field(3, report.scan.durationSec ? QString::number(*report.scan.durationSec) + tr2(zh, " 秒", " s")
                                             : tr2(zh, "未知", "unknown"));
    text += field(4, report.checkedAgainst);
    text += QLatin1Char('\n');

    if (report.scan.files.empty()) {
        text += tr2(zh, "没有识别到文件。", "No files recognised.") + QLatin1Char('\n');
    } else {
        text += tr2(zh, "文件", "Files") + QStringLiteral(" (") + QString::number(report.scan.files.size()) +
                QStringLiteral("):\n");
        const QStringList header{tr2(zh, "角色", "Role"), tr2(zh, "文件名", "File"), tr2(zh, "大小", "Size"),
                                 tr2(zh, "类型", "Type")};
        QList<QStringList> rows;
        // Each row must have as many cells as the header, because the width loop indexes the rows
        // by header column.
        for (const ScannedFile &file : report.scan.files)
            rows.append({file.role, file.filename, humanSize(file.sizeBytes), file.mime});
        QList<int> widths;
        for (qsizetype column = 0; column < header.size(); ++column) {
            // Starts from the header's own width, so a column is never narrower than its title: a
            // title of 4 with cells of 3 and 7 gives 7.
            int width = displayWidth(header[column]);
            for (const QStringList &cells : std::as_const(rows))
                width = std::max(width, displayWidth(cells[column]));
            widths.append(width);
        }
        text += row(header, widths);
        for (const QStringList &cells : std::as_const(rows))
            text += row(cells, widths);
    }
    text += QLatin1Char('\n');

    if (report.problems.isEmpty()) {
        text += tr2(zh, "齐套：没有发现问题。", "Complete: no problems found.") + QLatin1Char('\n');
        return text;
    }
    text += tr2(zh, "问题", "Problems") + QStringLiteral(" (") + QString::number(report.problems.size()) +
            QStringLiteral("):\n");
    for (const QString &problem : report.problems) {
        // Template problems exist in Chinese only and are shown as they are.
        const QString shown =
            report.problemsAreMissingRoles ? tr2(zh, "缺少角色: ", "Missing role: ") + problem : problem;
        text += QStringLiteral("  - ") + shown + QLatin1Char('\n');
    }
    return text;
}

} // namespace ondrel::cli
