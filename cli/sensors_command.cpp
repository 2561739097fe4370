/*
 * Loads the sensor preview of one capture folder and prints it as JSON or as a short summary. The
 * arguments are checked first, then the loading task is run to its end, and only then is a result
 * written. Errors tied to the IMU table or the audio can travel inside the loaded data and leave
 * the status at success, while an exception or an empty result counts as failure. The JSON is
 * assembled by hand so that the text of each number can be controlled.
 */
#include "sensors_command.h"

#include "cli_run.h"
#include "core/bilingual.h"
#include "core/errors.h"
#include "sensors/sensor_preview.h"
#include "terminal_text.h"

#include <QCommandLineParser>
#include <QDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <string>

namespace ondrel::cli {
namespace {

// Also the status of --help.
constexpr int exitLoaded = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

QString sensorsUsage(bool zh)
{
    return tr2(
        zh,
        "用法: ondrel sensors 文件夹 [--json]\n"
        "\n"
        "读取采集文件夹中的 IMU 表（*imu.csv）和音频（*audio.wav），输出预览图所用的数据：\n"
        "最多 4096 行 IMU 数据（时间为距第一个样本的秒数）和最多 1600 个音频峰值。只读本机文件，不需要登录。\n"
        "\n"
        "  --json   输出一个 JSON 对象: imu_rows（每行 7 个数: 秒, acc_x, acc_y, acc_z, gyro_x, gyro_y, gyro_z）,\n"
        "           audio_peaks, audio_seconds, imu_error, audio_error（无错误时为 null）\n"
        "\n"
        "退出码: 0 已读取（某个文件有错时也是 0，错误写在结果里），1 文件夹无法列出或音频无法打开，2 用法错误。\n"
        "示例: ondrel sensors ~/captures/ego_SE4A0001_20240102_030405 --json\n",
        "Usage: ondrel sensors FOLDER [--json]\n"
        "\n"
        "Reads the IMU table (*imu.csv) and the audio (*audio.wav) of a capture folder and prints what the\n"
        "preview plots draw: at most 4096 IMU rows (time in seconds since the first sample) and at most 1600\n"
        "audio peaks. Reads local files only; no sign-in needed.\n"
        "\n"
        "  --json   print one JSON object: imu_rows (7 numbers each: seconds, acc_x, acc_y, acc_z, gyro_x,\n"
        "           gyro_y, gyro_z), audio_peaks, audio_seconds, imu_error, audio_error (null when none)\n"
        "\n"
        "Exit status: 0 loaded (also when one file has an error; it is part of the result), 1 the folder\n"
        "cannot be listed or the audio cannot be opened, 2 usage error.\n"
        "Example: ondrel sensors ~/captures/ego_SE4A0001_20240102_030405 --json\n");
}

struct UsageError
{
    QString message;
};

// The shortest text that reads back as exactly `value`. nlohmann's own output always reads back but now and then
// carries one digit more than needed, and scripts diffing two runs should see the same text for the same value.
void appendNumber(std::string &json, double value)
{
    // The shortest form of a finite double needs at most 24 characters, as in
    // -2.2250738585072014e-308, so the buffer cannot run out and the error code is not looked at.
    char text[32];
    const auto written = std::to_chars(std::begin(text), std::end(text), value);
    // to_chars writes no terminating zero, so the end pointer it returns sets the length.
    json.append(text, written.ptr);
}

void appendText(std::string &json, const std::optional<QString> &text)
{
    // dump() adds the quotes and escapes what JSON requires. An absent text becomes null, an empty
    // one "".
    json += text ? nlohmann::json(text->toStdString()).dump() : std::string("null");
}

// Commas are written before each item except the first, which makes empty lists come out as [].
// Rows of (0, 1) and (0.5, 2) give [[0,1],[0.5,2]]. The order of the keys is simply the order of
// the appends.
std::string sensorsJson(const SensorPreviewData &data)
{
    std::string json = "{\"imu_rows\":[";
    for (std::size_t row = 0; row < data.imuRows.size(); ++row) {
        json += row ? ",[" : "[";
        for (std::size_t column = 0; column < data.imuRows[row].size(); ++column) {
            if (column) json += ',';
            appendNumber(json, data.imuRows[row][column]);
        }
        json += ']';
    }
    json += "],\"audio_peaks\":[";
    for (std::size_t peak = 0; peak < data.audioPeaks.size(); ++peak) {
        if (peak) json += ',';
        appendNumber(json, data.audioPeaks[peak]);
    }
    json += "],\"audio_seconds\":";
    appendNumber(json, data.audioSeconds);
    json += ",\"imu_error\":";
    appendText(json, data.imuError);
    json += ",\"audio_error\":";
    appendText(json, data.audioError);
    json += "}\n";
    return json;
}

// How the table's timestamps were read: the unit the loader inferred.
QString timeUnitName(double ticksPerSecond, bool zh)
{
    // The tests must run from the largest threshold down, since a high tick rate passes the lower
    // ones as well: 1e6 fails the first test and gives microseconds, and anything below 1000 reads
    // as seconds.
    if (ticksPerSecond >= 1e9) return tr2(zh, "纳秒", "nanoseconds");
    if (ticksPerSecond >= 1e6) return tr2(zh, "微秒", "microseconds");
    if (ticksPerSecond >= 1e3) return tr2(zh, "毫秒", "milliseconds");
    return tr2(zh, "秒", "seconds");
}

QString sensorsSummary(const QString &folder, const SensorPreviewData &data, bool zh)
{
    const QString none = tr2(zh, "无", "none");
    QString text = tr2(zh, "文件夹: ", "Folder: ") + QDir::toNativeSeparators(folder) + u'\n';

    text += tr2(zh, "IMU: ", "IMU: ");
    // Rows are looked at before the error, so a table that has both shows its rows here and its
    // error further down. Having neither is what counts as no IMU file.
    if (!data.imuRows.empty()) {
        // Column 0 is the time in seconds since the first sample, so the last row's value is the
        // whole span.
        const double span = data.imuRows.back()[0];
        text += tr2(zh, "%1 行，时长 %2 秒", "%1 rows over %2 s")
                    .arg(data.imuRows.size())
                    .arg(QString::number(span, 'f', 3));
        if (data.imuTickScale)
            text += tr2(zh, "（时间戳单位：%1）", " (timestamps in %1)").arg(timeUnitName(*data.imuTickScale, zh));
    } else if (data.imuError) {
        text += tr2(zh, "无数据", "no rows");
    } else {
        text += tr2(zh, "没有 IMU 文件", "no IMU file");
    }
    text += u'\n';

    text += tr2(zh, "音频: ", "Audio: ");
    if (!data.audioPeaks.empty()) {
        // Taking the value of max_element needs at least one peak, which the test above ensures.
        const double highest = *std::max_element(data.audioPeaks.cbegin(), data.audioPeaks.cend());
        // The count fills %1 first; the call with two strings then fills %2 and %3 together, so
        // the text of one is not searched for the marker of the other.
        text += tr2(zh, "%1 个峰值（最大 %2），时长 %3 秒", "%1 peaks (highest %2) over %3 s")
                    .arg(data.audioPeaks.size())
                    .arg(QString::number(highest, 'f', 3), QString::number(data.audioSeconds, 'f', 3));
    } else if (data.audioError) {
        // The length is still printed here, because the data carries it separately from the peaks.
        text += tr2(zh, "无数据，时长 %1 秒", "no peaks, %1 s").arg(QString::number(data.audioSeconds, 'f', 3));
    } else {
        text += tr2(zh, "没有音频文件", "no audio file");
    }
    text += u'\n';

    // The loader's messages exist in Chinese only and are shown unchanged.
    text += tr2(zh, "IMU 错误: ", "IMU error: ") + data.imuError.value_or(none) + u'\n';
    // Both error lines are printed in each case, with the word for none when there is no error, so
    // the summary keeps its shape.
    text += tr2(zh, "音频错误: ", "Audio error: ") + data.audioError.value_or(none) + u'\n';
    return text;
}

} // namespace

int runSensorsCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const bool zh = terminalIsChinese();
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("folder"), QString());
    const QCommandLineOption jsonOption(QStringLiteral("json"), QString());
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")}, QString());
    parser.addOptions({jsonOption, helpOption});

    // Declared outside the try block because the loading and the summary further down both need
    // it.
    QString folder;
    try {
        if (!parser.parse(QStringList{QStringLiteral("ondrel sensors")} + arguments))
            throw UsageError{parser.errorText()};
        if (parser.isSet(helpOption)) {
            out << sensorsUsage(zh);
            return exitLoaded;
        }
        const QStringList positional = parser.positionalArguments();
        // An empty argument is refused as well: made absolute, it would stand for the working
        // directory.
        if (positional.size() != 1 || positional.first().isEmpty())
            throw UsageError{tr2(zh, "需要且只需要一个文件夹", "Give exactly one folder")};
        folder = QDir::cleanPath(QDir::current().absoluteFilePath(positional.first()));
    } catch (const UsageError &e) {
        err << e.message << QStringLiteral("\n\n") << sensorsUsage(zh);
        return exitUsage;
    }

    SharedSensorData data;
    try {
        QCoro::Task<SharedSensorData> load = loadSensorPreview(folder);
        data = runToEnd(std::move(load));
    } catch (...) {
        // The exception is fetched inside the handler, the only place where current_exception()
        // still refers to it. Catching everything turns a failure of any type into a message and a
        // status.
        err << describe(std::current_exception()) << u'\n';
        return exitFailed;
    }
    // The result is a pointer and may be empty, so this test has to come before it is dereferenced
    // below.
    if (!data) {
        err << tr2(zh, "读取失败", "The load returned nothing") << u'\n';
        return exitFailed;
    }

    if (parser.isSet(jsonOption)) {
        // The text already ends with a line break, so none is added.
        out << QString::fromStdString(sensorsJson(*data));
    } else {
        out << sensorsSummary(folder, *data, zh);
    }
    // Errors carried in the data do not change the status, as the usage text promises; scripts
    // have to look at the error fields.
    return exitLoaded;
}

} // namespace ondrel::cli
