/*
 * Gathers the preview data of one capture folder on a separate thread and hands it to the awaiting
 * coroutine. The load takes a reference duration from the overview files before it reads the IMU
 * table, because the IMU reader uses it to infer the time unit; the audio comes last. A failed IMU
 * or audio parse ends as text in the record, while an exception from listing the folder or opening
 * the audio travels through the promise.
 */
#include "sensors/sensor_preview.h"

#include "core/errors.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPromise>
#include <QRegularExpression>

#include <algorithm>
#include <exception>
#include <thread>

namespace ondrel {

namespace {

struct FolderFiles
{
    QStringList overviews;
    QString imu;
    QString audio;
};

// Regular files directly in the folder (links and subfolders left out), in full-path order.
FolderFiles listFolder(const QString &folderPath)
{
    const QFileInfo folder(folderPath);
    if (!folder.isDir() || !folder.isReadable())
        throw FileSystemError(QStringLiteral("cannot list %1").arg(QDir::toNativeSeparators(folderPath)));
    QStringList paths;
    const auto entries =
        QDir(folderPath).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries)
        if (entry.isFile() && !entry.isSymLink()) paths << entry.filePath();
    // The order decides which file counts: the first IMU and audio match is kept, while a later
    // overview can override an earlier one. Of a_imu.csv and b_imu.csv, a_imu.csv is read.
    std::sort(paths.begin(), paths.end());

    // The word must be the whole stem or follow an underscore: imu.csv and left_IMU.csv match,
    // gimu.csv does not.
    static const QRegularExpression imuName(QStringLiteral("(?:^|_)imu\\.csv$"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression audioName(QStringLiteral("(?:^|_)audio\\.wav$"),
                                              QRegularExpression::CaseInsensitiveOption);
    FolderFiles files;
    for (const QString &path : std::as_const(paths)) {
        if (path.toLower().endsWith(QLatin1StringView("_task_overview.json"))) files.overviews << path;
        const QString name = QFileInfo(path).fileName();
        if (files.imu.isEmpty() && imuName.match(name).hasMatch()) files.imu = path;
        if (files.audio.isEmpty() && audioName.match(name).hasMatch()) files.audio = path;
    }
    return files;
}

// The recorded length of the capture in seconds. Every overview file is visited and the last usable one decides;
// a file that is too large, unreadable, not a JSON object or with a non-numeric duration changes nothing.
std::optional<double> referenceDuration(const QStringList &overviews)
{
    std::optional<double> duration;
    for (const QString &path : overviews) {
        QFile file(path);
        if (file.size() > overviewFileMaxBytes || !file.open(QIODevice::ReadOnly)) continue;
        // Asking for one byte beyond the limit exposes a file that grew after the size check.
        const QByteArray text = file.read(overviewFileMaxBytes + 1);
        if (text.size() > overviewFileMaxBytes) continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) continue;
        const QJsonValue value = document.object().value(QLatin1StringView("duration_s"));
        // A missing or null duration_s clears what an earlier file gave, whereas a string or
        // boolean leaves it: 12.5 followed by an object without the key ends as no duration.
        if (value.isDouble())
            duration = value.toDouble();
        else if (value.isNull() || value.isUndefined())
            duration.reset();
    }
    return duration;
}

void loadImu(const QString &path, std::optional<double> duration, SensorPreviewData &data)
{
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(file.errorString());
        // A local takes the scale so that the record gets it only after the reader has returned; a
        // throw leaves imuTickScale absent.
        double tickScale = 0.0;
        data.imuRows = readImuTable(file, duration, &tickScale);
        data.imuTickScale = tickScale;
    } catch (const FormatError &error) {
        data.imuRows.clear();
        data.imuError = error.message();
    } catch (...) {
        // A failed open lands here too, so its system error text gives way to the generic message.
        data.imuRows.clear();
        data.imuError = QStringLiteral("IMU 读取失败");
    }
}

void loadAudio(const QString &path, SensorPreviewData &data)
{
    QFile file(path);
    // Unlike a bad file, an audio file that cannot be opened fails the whole load.
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(
            QStringLiteral("cannot open %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
    try {
        data.audioPeaks = readWavPeaks(file, data.audioSeconds);
    } catch (const FormatError &error) {
        data.audioPeaks.clear();
        data.audioError = error.message();
    } catch (...) {
        data.audioPeaks.clear();
        data.audioError = QStringLiteral("音频读取失败");
    }
}

} // namespace

SensorPreviewData _load(const QString &folderPath)
{
    const FolderFiles files = listFolder(folderPath);
    const std::optional<double> duration = referenceDuration(files.overviews);
    SensorPreviewData data;
    if (!files.imu.isEmpty()) loadImu(files.imu, duration, data);
    // If this throws, the IMU rows already read are lost with the record.
    if (!files.audio.isEmpty()) loadAudio(files.audio, data);
    return data;
}

QCoro::Task<SharedSensorData> loadSensorPreview(QString folderPath)
{
    // Declared before the worker, so it is destroyed after the join and the thread's reference to
    // it stays valid.
    QPromise<SensorPreviewData> promise;
    QFuture<SensorPreviewData> future = promise.future();
    promise.start();
    // One thread per load; it ends once the promise is fulfilled, and leaving this frame joins it.
    const std::jthread worker([&promise, folderPath] {
        // An exception leaving the thread function would terminate the process, so it is stored
        // instead; finish() follows on both paths and lets the awaiting coroutine resume.
        try {
            promise.addResult(_load(folderPath));
        } catch (...) {
            promise.setException(std::current_exception());
        }
        promise.finish();
    });
    SensorPreviewData data = co_await future;
    co_return std::make_shared<const SensorPreviewData>(std::move(data));
}

} // namespace ondrel
