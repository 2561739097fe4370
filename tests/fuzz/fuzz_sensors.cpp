// Sensor readers: any bytes give bounded plot data or a FormatError with one of the readers' messages. Anything
// else escapes and is reported as a crash.
//
// Byte 0 chooses the reader: even for the IMU table, odd for the WAV file. For the IMU table, bit 1 of byte 0 says
// that bytes 1 to 8 are a reference duration (a little-endian double); the rest is the file.

#include "core/errors.h"
#include "sensors/sensor_preview.h"

#include <QBuffer>
#include <QByteArray>
#include <QSet>
#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

void require(bool condition, const char *what)
{
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool isImuRejection(const QString &message)
{
    static const QSet<QString> known{
        QStringLiteral("IMU 列格式不支持"),
        QStringLiteral("没有有效 IMU 数据"),
        QStringLiteral("IMU 文件不是有效的 UTF-8 文本"),
    };
    return known.contains(message);
}

bool isWavRejection(const QString &message)
{
    static const QSet<QString> known{
        QStringLiteral("不支持的 WAV 格式"),
        QStringLiteral("WAV 文件截断"),
        QStringLiteral("WAV 头无效"),
        QStringLiteral("不支持的 WAV 编码"),
        QStringLiteral("WAV 块标识不是 ASCII 文本"),
    };
    return known.contains(message);
}

void fuzzImu(QByteArray bytes, std::optional<double> duration)
{
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    try {
        const auto rows = ondrel::readImuTable(device, duration);
        require(!rows.empty() && rows.size() <= ondrel::imuRowLimit, "1 to 4096 rows");
        require(rows.front()[0] == 0.0, "the first row at time 0");
        for (std::size_t i = 1; i < rows.size(); ++i)
            // Timestamps far apart can round to the same offset from the first, so equal times are possible.
            require(rows[i][0] >= rows[i - 1][0], "times in order");
        for (const auto &row : rows)
            for (std::size_t column = 1; column < row.size(); ++column)
                require(std::isfinite(row[column]), "finite values");
    } catch (const ondrel::FormatError &e) {
        require(isImuRejection(e.message()), "rejected with one of the reader's messages");
    }
}

void fuzzWav(QByteArray bytes)
{
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    double seconds = -1.0;
    try {
        const auto peaks = ondrel::readWavPeaks(device, seconds);
        require(peaks.size() <= ondrel::audioPeakLimit, "at most 1600 peaks");
        for (const double peak : peaks)
            require(peak >= 0.0 && peak <= 1.0, "peaks in 0..1");
        require(peaks.empty() == (seconds == 0.0), "peaks exactly when there are frames");
    } catch (const ondrel::FormatError &e) {
        require(isWavRejection(e.message()), "rejected with one of the reader's messages");
    }
    require(std::isfinite(seconds) && seconds >= 0.0, "a length in seconds");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const auto *text = reinterpret_cast<const char *>(data);
    if ((data[0] & 1) == 0) {
        std::optional<double> duration;
        std::size_t skip = 1;
        if ((data[0] & 2) != 0 && size >= 9) {
            double value;
            std::memcpy(&value, data + 1, sizeof value);
            duration = value;
            skip = 9;
        }
        fuzzImu(QByteArray(text + skip, static_cast<qsizetype>(size - skip)), duration);
    } else {
        fuzzWav(QByteArray(text + 1, static_cast<qsizetype>(size - 1)));
    }
    return 0;
}
