/*
 * Parses a command line that names one folder, scans that folder and prints the findings as a
 * table or as JSON. The basis of the check is settled first: either a template file, which is read
 * and compiled before the folder is touched, or the roles and kit given as options. The helpers
 * report bad input by throwing, and runScanCommand turns the exceptions it knows into text on the
 * error stream and the error status. Problems found in the folder are a normal result with a
 * status of their own.
 */
#include "scan_command.h"

#include "capture/capture_identity.h"
#include "capture/scan.h"
#include "core/bilingual.h"
#include "core/errors.h"
#include "scan_report.h"
#include "terminal_text.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ondrel::cli {

namespace {

using Json = nlohmann::ordered_json;

constexpr int exitComplete = 0;
// For a scan that ran to its end and listed at least one problem; a bad command line or template
// ends with exitError instead.
constexpr int exitProblems = 1;
constexpr int exitError = 2;

// Template files are small JSON documents; anything larger is not a template.
constexpr qint64 maxTemplateBytes = 4 * 1024 * 1024;

// A wrong command line: the message is followed by the usage.
struct UsageError
{
    QString message;
};

// A bad input named on a correct command line (the template file): the message alone says what to fix.
struct InputError
{
    QString message;
};

// The device's "data_format" object, read from a file that holds it, or a device record that carries it.
Json readTemplateFile(const QString &path, bool zh)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw InputError{tr2(zh, "无法读取模板文件 ", "Cannot read the template file ") + path + QStringLiteral(": ") +
                         file.errorString()};
    // Asks for one byte more than the limit, so a file of exactly 4194304 bytes passes while a
    // longer one is noticed without being read whole.
    const QByteArray data = file.read(maxTemplateBytes + 1);
    if (data.size() > maxTemplateBytes)
        throw InputError{tr2(zh, "模板文件过大: ", "The template file is too large: ") + path};
    Json parsed;
    try {
        parsed = Json::parse(data.cbegin(), data.cend());
    } catch (const Json::parse_error &e) {
        throw InputError{tr2(zh, "模板文件不是有效的 JSON: ", "The template file is not valid JSON: ") + path +
                         tr2(zh, "（第 ", " (at byte ") + QString::number(e.byte) + tr2(zh, " 字节）", ")")};
    }
    if (!parsed.is_object())
        throw InputError{tr2(zh, "模板文件不是 JSON 对象: ", "The template file is not a JSON object: ") + path};
    // Unwraps a device record: {"data_format": {...}} yields the inner object. A document with
    // "config" at its top level is taken as the template itself, even if it also has
    // "data_format". When "data_format" is not an object the whole document is returned, and
    // compiling it decides whether it will do.
    if (!parsed.contains("config") && parsed.contains("data_format") && parsed["data_format"].is_object())
        return parsed["data_format"];
    return parsed;
}

// The template read once: a malformed one is reported before any scanning, as a fault of the named file.
FormatTemplate compiledTemplate(const Json &dataFormat, const QString &path, bool zh)
{
    try {
        // A FormatError is turned into an InputError here so that the message carries the path of
        // the file, which the template class is not given.
        return FormatTemplate(dataFormat);
    } catch (const FormatError &e) {
        throw InputError{tr2(zh, "模板文件不是有效的格式模板 ", "The template file is not a valid format template ") +
                         path + QStringLiteral(": ") + e.message()};
    }
}

// An empty result means the option was absent, which leaves the kit to be guessed from the files.
// The comparison is case-sensitive, so "Quad" is refused.
std::optional<QString> kitOption(const QCommandLineParser &parser, bool zh)
{
    if (!parser.isSet(QStringLiteral("kit"))) return std::nullopt;
    const QString kit = parser.value(QStringLiteral("kit"));
    if (kit != QLatin1String("stereo") && kit != QLatin1String("quad"))
        throw UsageError{tr2(zh, "--kit 只能是 stereo 或 quad", "--kit must be stereo or quad")};
    return kit;
}

// Blanks around a role are trimmed and empty entries dropped, so "a, ,b" gives the two roles a and
// b. A list with nothing left, such as ",", is refused, since it would name no role to check
// against. Repeated roles are kept as given.
std::optional<QStringList> requiredOption(const QCommandLineParser &parser, bool zh)
{
    if (!parser.isSet(QStringLiteral("required"))) return std::nullopt;
    QStringList roles;
    for (const QString &role : parser.value(QStringLiteral("required")).split(QLatin1Char(','))) {
        if (!role.trimmed().isEmpty()) roles.append(role.trimmed());
    }
    if (roles.isEmpty()) throw UsageError{tr2(zh, "--required 至少需要一个角色", "--required needs at least one role")};
    return roles;
}

// Describes the basis of the check for the table. The order of the tests is the precedence the
// usage text gives: required roles come before the kit. It has to stay in step with the way the
// problems are computed, or the table would name a basis that was not used.
QString checkedAgainst(const std::optional<Json> &dataFormat, const std::optional<QStringList> &required,
                       const std::optional<QString> &kit, const FolderScan &scan, bool zh)
{
    if (dataFormat) {
        const auto id = dataFormat->find("template_id");
        // The id is written in its JSON form, so a number appears plain and a string keeps its
        // quotes. A null id is treated like a missing one.
        if (id != dataFormat->end() && !id->is_null())
            return tr2(zh, "格式模板 ", "format template ") + QString::fromStdString(id->dump());
        return tr2(zh, "格式模板", "format template");
    }
    if (required) return tr2(zh, "指定角色: ", "required roles: ") + required->join(QStringLiteral(", "));
    // The roles found are passed along with the optional kit, so that without a kit the list can
    // be worked out from the files.
    QStringList present;
    for (const ScannedFile &file : scan.files)
        present.append(file.role);
    const QString roles = rolesForKit(kit, present).join(QStringLiteral(", "));
    if (kit) return tr2(zh, "套件 ", "kit ") + *kit + QStringLiteral(" (") + roles + QLatin1Char(')');
    return tr2(zh, "按文件推断的套件 (", "kit guessed from the files (") + roles + QLatin1Char(')');
}

} // namespace

// The exit statuses written in both texts repeat the constants above; a change to one needs the
// others changed too.
QString scanUsage(bool zh)
{
    return tr2(zh,
               "用法: ondrel scan 文件夹 [--template 文件] [--kit stereo|quad] [--required 角色,角色...] [--json]\n"
               "\n"
               "识别采集文件夹中每个文件的角色，读出设备序列号、时长和会话标识，并检查是否齐套。\n"
               "\n"
               "  --template 文件   按设备的格式模板（\"data_format\" 对象，或带有它的设备记录）识别并检查\n"
               "  --kit stereo|quad 按该套件的角色检查（不指定时按文件推断）\n"
               "  --required 角色,… 按这些角色检查（优先于 --kit）\n"
               "  --json            输出一个 JSON 对象\n"
               "\n"
               "退出码: 0 齐套，1 有问题，2 出错。\n",
               "Usage: ondrel scan FOLDER [--template FILE] [--kit stereo|quad] [--required ROLE,ROLE...] [--json]\n"
               "\n"
               "Recognises the role of every file of a capture folder, reads the device serial, the duration and\n"
               "the session identifier, and checks that the folder is complete.\n"
               "\n"
               "  --template FILE    recognise and check with the device's format template (its \"data_format\"\n"
               "                     object, or a device record that carries one)\n"
               "  --kit stereo|quad  check against the roles of this kit (guessed from the files when absent)\n"
               "  --required ROLES   check against these comma-separated roles (takes precedence over --kit)\n"
               "  --json             print one JSON object\n"
               "\n"
               "Exit status: 0 complete, 1 problems found, 2 error.\n");
}

int runScanCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("folder"), QString());
    parser.addOption({QStringLiteral("template"), QString(), QStringLiteral("file")});
    parser.addOption({QStringLiteral("kit"), QString(), QStringLiteral("kit")});
    parser.addOption({QStringLiteral("required"), QString(), QStringLiteral("roles")});
    parser.addOption({QStringLiteral("json"), QString()});
    parser.addOption({{QStringLiteral("h"), QStringLiteral("help")}, QString()});

    try {
        // The parser takes the first entry for the program name and skips it, so a name is put in
        // front; without it the first real argument would be lost. parse() reports a fault through
        // its result, where process() would end the program itself.
        if (!parser.parse(QStringList{QStringLiteral("ondrel scan")} + arguments)) throw UsageError{parser.errorText()};
        // Handled before the folder is counted, so that --help works with no folder given.
        if (parser.isSet(QStringLiteral("help"))) {
            out << scanUsage(zh);
            return exitComplete;
        }
        const QStringList positional = parser.positionalArguments();
        if (positional.size() != 1) throw UsageError{tr2(zh, "需要且只需要一个文件夹", "Give exactly one folder")};
        const std::optional<QString> kit = kitOption(parser, zh);
        const std::optional<QStringList> required = requiredOption(parser, zh);
        std::optional<Json> dataFormat;
        std::optional<FormatTemplate> formatTemplate;
        if (parser.isSet(QStringLiteral("template"))) {
            // A template brings its own rules, so the combination is refused rather than leaving
            // one of the options without effect.
            if (kit || required)
                throw UsageError{tr2(zh, "--template 不能与 --kit 或 --required 同时使用",
                                     "--template cannot be combined with --kit or --required")};
            const QString path = parser.value(QStringLiteral("template"));
            // The raw JSON is kept next to the compiled template because checkedAgainst() later
            // reads "template_id" from it.
            dataFormat = readTemplateFile(path, zh);
            formatTemplate.emplace(compiledTemplate(*dataFormat, path, zh));
        }

        ScanReport report;
        // A folder given relative to the working directory ("." inside a session folder) is made absolute first:
        // the session identifier and the serial come from the folder's own name, which "." does not carry.
        report.folder = positional.first();
        // An empty argument stays empty: resolving it would give the working directory, and that
        // would be scanned instead.
        if (!report.folder.isEmpty()) report.folder = QDir::cleanPath(QDir::current().absoluteFilePath(report.folder));
        report.sessionId = captureSessionId(report.folder);
        // A missing folder does not end the command here. Its state is noted for the table, and
        // the scan and the check below still run.
        if (!isExistingDirectory(report.folder))
            report.folderState = QFileInfo::exists(report.folder) ? ScanReport::FolderState::NotAFolder
                                                                  : ScanReport::FolderState::Missing;
        if (formatTemplate) {
            // The same template recognises the files and then judges them, so the roles and the
            // rules come from one source.
            report.scan = scanSessionFolder(report.folder, *formatTemplate);
            report.problems = formatTemplate->problems(report.scan.files);
            report.problemsAreMissingRoles = false;
        } else {
            report.scan = scanSessionFolder(report.folder);
            report.problems = missingFor(report.scan, required, kit);
        }
        report.checkedAgainst = checkedAgainst(dataFormat, required, kit, report.scan, zh);

        // The replace handler matters: with the default one, text that is not valid UTF-8 would
        // make dump() throw a JSON exception, which none of the handlers below catches. The false
        // before it leaves non-ASCII characters unescaped.
        if (parser.isSet(QStringLiteral("json")))
            out << QString::fromStdString(reportJson(report).dump(2, ' ', false, Json::error_handler_t::replace))
                << QLatin1Char('\n');
        else
            out << reportTable(report, zh);
        // The status follows the problem list alone, whichever output form was chosen.
        return report.problems.isEmpty() ? exitComplete : exitProblems;
    } catch (const UsageError &e) {
        err << e.message << QLatin1Char('\n') << QLatin1Char('\n') << scanUsage(zh);
    } catch (const InputError &e) {
        err << e.message << QLatin1Char('\n');
    } catch (const OndrelError &e) {
        err << e.message() << QLatin1Char('\n');
    }
    // Reached only through one of the handlers above, as the try block returns on each path that
    // does not throw.
    return exitError;
}

} // namespace ondrel::cli
