/*
 * Builds a made-up recording session on disk: videos with frame timestamps, motion data, a sound
 * track, calibration and metadata. makeCapture checks the request, fetches the device key if a
 * callback is given, claims a new folder and lets writeCapture fill it. Without a key the videos
 * are repeatable filler bytes sized by the request; with one they are built-in sample clips,
 * encrypted, plus a batch.key. The files go through CaptureWriter, which turns write errors into
 * exceptions, and a failure while filling removes the folder. The start time in the folder name
 * also drives the timestamps, so the parts agree.
 */
#include "capture_maker.h"

#include "capture_encryption.h"
#include "core/errors.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace ondrel::dev {

namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 blockBytes = 1 << 20;
constexpr qint64 videoBytesPerChannelSecond = 250'000; // about 2 Mbit/s, to give the recording a plausible length
constexpr qint64 maxDurationSec = 600;
constexpr int imuRateHz = 200;
constexpr int frameRateHz = 30;
constexpr quint32 audioRateHz = 16000;
constexpr qint64 nsPerSecond = 1'000'000'000;

// xorshift64*: fast, repeatable filler for video bytes.
class FillerBytes final
{
public:
    // A zero state would stay zero through the shifts and xors, so seed 0 is swapped for a fixed
    // nonzero constant.
    explicit FillerBytes(quint64 seed) : state(seed == 0 ? 0x9E3779B97F4A7C15ULL : seed) {}

    void fill(char *data, qint64 size)
    {
        qint64 offset = 0;
        while (offset < size) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            const quint64 value = state * 0x2545F4914F6CDD1DULL;
            // The last step copies fewer than 8 bytes and drops the rest of the value. The stream
            // therefore depends on how calls are split; blocks of 1 MiB are multiples of 8, so
            // bytes are dropped only at the end of a file.
            const auto n = static_cast<std::size_t>(std::min<qint64>(8, size - offset));
            std::memcpy(data + offset, &value, n);
            offset += static_cast<qint64>(n);
        }
    }

private:
    quint64 state;
};

// Creates files in one folder, which must already exist. Each public method truncates and writes a
// whole file, then returns its path, so callers can collect the paths directly. An open, short
// write or failed flush throws FormatError and may leave a partial file for the caller to remove.
class CaptureWriter final
{
public:
    explicit CaptureWriter(QString folderPath) : folder(std::move(folderPath)) {}

    QString write(const QString &name, const QByteArray &content)
    {
        QFile file(pathOf(name));
        open(file);
        append(file, content);
        return close(file);
    }

    // ordered_json keeps keys in the order they were inserted, so the files read in the order the
    // code lists them.
    QString writeJson(const QString &name, const Json &content)
    {
        return write(name, QByteArray::fromStdString(content.dump(2)) + '\n');
    }

    // Content made block by block, so large files are never held in memory.
    template <typename Producer> QString writeBlocks(const QString &name, qint64 size, Producer produce)
    {
        QFile file(pathOf(name));
        open(file);
        QByteArray block;
        // produce is called in file order and must fill all n bytes, since the buffer is reused. A
        // size of 2.5 MiB gives calls of 1, 1 and 0.5 MiB; size 0 gives none and leaves an empty
        // file.
        for (qint64 written = 0; written < size;) {
            const qint64 n = std::min(blockBytes, size - written);
            block.resize(n);
            produce(block.data(), n);
            append(file, block);
            written += n;
        }
        return close(file);
    }

    // Text made line by line and flushed in blocks.
    template <typename LineMaker>
    QString writeLines(const QString &name, const QByteArray &header, qint64 lines, LineMaker line)
    {
        QFile file(pathOf(name));
        open(file);
        QByteArray buffer = header;
        for (qint64 i = 0; i < lines; ++i) {
            buffer += line(i);
            // Tested after a whole line is added, so a flush never splits a line and the buffer
            // may run slightly past 1 MiB.
            if (buffer.size() >= blockBytes) {
                append(file, buffer);
                buffer.clear();
            }
        }
        // Writes what is left since the last flush; with zero lines that is just the header.
        append(file, buffer);
        return close(file);
    }

private:
    QString pathOf(const QString &name) const { return folder + QLatin1Char('/') + name; }

    static void open(QFile &file)
    {
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw FormatError(QStringLiteral("cannot write ") + file.fileName() + QStringLiteral(": ") +
                              file.errorString());
    }

    static void append(QFile &file, const QByteArray &data)
    {
        // write returns -1 on error or the count accepted, so one comparison covers both failure
        // and a short write.
        if (file.write(data) != data.size())
            throw FormatError(QStringLiteral("cannot write ") + file.fileName() + QStringLiteral(": ") +
                              file.errorString());
    }

    static QString close(QFile &file)
    {
        // QFile buffers writes, so a full disk may show up only here. Flushing explicitly lets the
        // error be thrown, as close returns nothing.
        if (!file.flush())
            throw FormatError(QStringLiteral("cannot write ") + file.fileName() + QStringLiteral(": ") +
                              file.errorString());
        file.close();
        return file.fileName();
    }

    QString folder;
};

// The serial becomes part of folder and file names, so the pattern leaves out separators, dots and
// spaces. \A and \z match the true ends of the text, so a trailing newline is refused as well.
QString checkedSerial(const CaptureRequest &request)
{
    static const QRegularExpression serialPattern(QStringLiteral(R"(\A[A-Za-z0-9]{1,64}\z)"));
    if (request.serial.isEmpty())
        // The demo seed's devices of the "collector" account, so a default sample can be uploaded as it is.
        return request.kit == QLatin1String("quad") ? QStringLiteral("VSE4A0001") : QStringLiteral("ST2A0001");
    if (!serialPattern.match(request.serial).hasMatch())
        throw ArgumentError(QStringLiteral("the serial must be 1 to 64 letters and digits: ") + request.serial);
    return request.serial;
}

// Claims a new folder named as the devices name theirs; a later second is taken when the name is in use.
QPair<QString, QDateTime> claimSessionFolder(const QString &parentDir, const QString &serial)
{
    if (parentDir.isEmpty()) throw ArgumentError(QStringLiteral("no parent folder given"));
    QDir parent(parentDir);
    if (!parent.mkpath(QStringLiteral(".")))
        throw ArgumentError(QStringLiteral("cannot create the parent folder ") + parentDir);
    // UTC keeps the name, the metadata and the nanosecond timestamps on one clock whatever the
    // local time zone.
    QDateTime start = QDateTime::currentDateTimeUtc();
    for (int attempt = 0; attempt < 1000; ++attempt, start = start.addSecs(1)) {
        const QString name =
            QStringLiteral("ego_") + serial + QLatin1Char('_') + start.toString(QStringLiteral("yyyyMMdd_HHmmss"));
        // mkdir fails on an existing name, so creating the folder is itself the claim and two runs
        // cannot share one. If 12:00:00 and 12:00:01 are taken, the third attempt gets 12:00:02,
        // and that shifted time is returned as the start. Other mkdir failures look the same here,
        // which is why the attempts are bounded.
        if (parent.mkdir(name)) return {parent.filePath(name), start};
    }
    throw ArgumentError(QStringLiteral("no free session folder name under ") + parentDir);
}

// Builds the 44-byte header of a mono 16-bit PCM file, with numbers stored low byte first. One
// second is 16000 frames, so 32000 data bytes and a RIFF size of 32036.
QByteArray waveHeader(quint32 frames)
{
    const quint32 dataBytes = frames * 2;
    QByteArray header;
    const auto u32 = [&](quint32 v) {
        for (int i = 0; i < 4; ++i)
            header.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&](quint16 v) {
        header.append(static_cast<char>(v & 0xFF));
        header.append(static_cast<char>(v >> 8));
    };
    header.append("RIFF");
    // The RIFF size leaves out its own tag and size field, 8 of the 44 header bytes, hence 36.
    u32(36 + dataBytes);
    header.append("WAVEfmt ");
    // Length of the format chunk: the fields from here to the "data" tag.
    u32(16);
    u16(1); // integer PCM
    u16(1); // mono
    u32(audioRateHz);
    // Bytes per second: 16000 frames of 2 bytes, 32000. The next two fields, bytes per frame and
    // bits per sample, must agree with it.
    u32(audioRateHz * 2);
    u16(2);
    u16(16);
    header.append("data");
    u32(dataBytes);
    return header;
}

// Streams header and samples through one producer. frame and headerLeft live outside the lambda
// because it is called once per block: the tone then carries on across block borders and the
// header is written once.
QString writeAudio(CaptureWriter &writer, qint64 durationSec)
{
    const auto frames = static_cast<quint32>(durationSec * audioRateHz);
    const QByteArray header = waveHeader(frames);
    qint64 frame = 0;
    qint64 headerLeft = header.size();
    return writer.writeBlocks(
        QStringLiteral("audio.wav"), header.size() + qint64(frames) * 2, [&](char *data, qint64 size) {
            qint64 offset = 0;
            // The first block always holds the whole header, since it is the smaller of 1 MiB and
            // the file size, and the file is never shorter than its header. The header and the
            // blocks have even lengths, so no sample is split between two calls.
            if (headerLeft > 0) {
                std::memcpy(data, header.constData(), static_cast<std::size_t>(headerLeft));
                offset = headerLeft;
                headerLeft = 0;
            }
            // A 440 Hz tone that swells once a second; little-endian 16-bit samples.
            for (; offset + 1 < size; offset += 2, ++frame) {
                const double t = static_cast<double>(frame) / audioRateHz;
                // Ranges from 0.2 to 0.8, so samples peak near 0.8 * 32767 = 26213 and fit 16
                // bits. The absolute sine repeats every second, which gives the swell.
                const double level = 0.2 + 0.6 * std::fabs(std::sin(std::numbers::pi * t));
                const auto sample =
                    static_cast<qint16>(std::lround(level * 32767.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t)));
                // Going through unsigned makes the bytes plain two's complement: -2 becomes 0xFFFE
                // and is stored as FE FF.
                const auto bits = static_cast<quint16>(sample);
                data[offset] = static_cast<char>(bits & 0xFF);
                data[offset + 1] = static_cast<char>(bits >> 8);
            }
        });
}

// Samples are 1000000000 / 200 = 5000000 ns apart. The extra row covers both ends of the
// recording: one second gives 201 rows, the last exactly one second after startNs.
QString writeImu(CaptureWriter &writer, qint64 durationSec, qint64 startNs)
{
    const qint64 intervalNs = nsPerSecond / imuRateHz;
    return writer.writeLines(QStringLiteral("imu.csv"), "timestamp,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z\n",
                             durationSec * imuRateHz + 1, [&](qint64 i) {
                                 // Slow sines of differing rates stand in for motion; acc_z swings
                                 // by 0.05 around 9.80665, standard gravity in m/s².
                                 const double t = static_cast<double>(i) / imuRateHz;
                                 return QByteArray::number(startNs + i * intervalNs) + ',' +
                                        QByteArray::number(0.3 * std::sin(t), 'f', 5) + ',' +
                                        QByteArray::number(0.2 * std::cos(0.7 * t), 'f', 5) + ',' +
                                        QByteArray::number(9.80665 + 0.05 * std::sin(3.0 * t), 'f', 5) + ',' +
                                        QByteArray::number(0.01 * std::cos(t), 'f', 5) + ',' +
                                        QByteArray::number(0.02 * std::sin(0.5 * t), 'f', 5) + ',' +
                                        QByteArray::number(0.015 * std::sin(1.3 * t), 'f', 5) + '\n';
                             });
}

// Multiplies before dividing, so rounding does not pile up: at 30 Hz frame 1 is at 33333333 ns and
// frame 3 at exactly 100000000, where adding a rounded interval would give 99999999.
QString writeFrameTimestamps(CaptureWriter &writer, const QString &name, qint64 frames, qint64 rateHz, qint64 startNs)
{
    return writer.writeLines(name, "frame_index,timestamp_ns\n", frames, [&](qint64 i) {
        return QByteArray::number(i) + ',' + QByteArray::number(startNs + i * nsPerSecond / rateHz) + '\n';
    });
}

// Shared by the encrypted files, their timestamp tables and the built-in clips, for example
// ch0_video_part1. A change here also changes which resources sampleClip looks for.
QString clipStem(qint64 channel, int segment)
{
    return QStringLiteral("ch%1_video_part%2").arg(channel).arg(segment);
}

// The sample clips of every channel, each segment encrypted under its own IV, with timestamp tables that follow
// the clips' frames, and the batch.key listing them all.
QStringList writeEncryptedVideos(CaptureWriter &writer, qint64 channels, qint64 startNs, const QByteArray &publicKeyPem)
{
    QByteArray contentKey = newContentKey();
    // Runs on return and on exceptions alike. The key is handed on only as views, so this array
    // stays its sole owner and the wipe reaches the real bytes.
    const auto wipe = qScopeGuard([&contentKey] { wipeBytes(contentKey); });
    // Wrapped first: a key the service gave wrongly fails before any video is written.
    const QByteArray wrappedKey = wrapContentKey(contentKey, publicKeyPem);

    QStringList files;
    QList<BatchEntry> entries;
    // Spans channels and segments, because the single content key does too and IV prefixes must
    // differ across the whole batch.
    QList<QByteArray> ivs;
    for (qint64 channel = 0; channel < channels; ++channel) {
        for (int segment = 1; segment <= sampleClipSegments; ++segment) {
            const QString stem = clipStem(channel, segment);
            const QByteArray iv = newFileIv(ivs);
            ivs.append(iv);
            // The recorded name must match the file written next, since batch.key links a file to
            // its IV by name alone.
            entries.append({stem + QStringLiteral(".enc"), iv});
            files << writer.write(stem + QStringLiteral(".enc"),
                                  encryptBlocks(sampleClip(static_cast<int>(channel), segment), contentKey, iv));
            // Segments follow each other without a gap: segment 1 starts at startNs, segment 2 one
            // clip length later.
            const qint64 segmentStartNs = startNs + qint64(segment - 1) * sampleClipSeconds * nsPerSecond;
            files << writeFrameTimestamps(writer, stem + QStringLiteral("_pts.csv"),
                                          qint64(sampleClipSeconds) * sampleClipFrameRate, sampleClipFrameRate,
                                          segmentStartNs);
        }
    }
    // Written after the loops, when entries holds every segment's IV.
    files << writer.write(QStringLiteral("batch.key"), batchKeyFile(wrappedKey, entries));
    return files;
}

// The values are placeholders with a plausible shape: the principal point 960, 540 is the middle
// of a 1920 x 1080 image, and the focal length grows by 1 per camera, so ch3 has 1053 and cameras
// can be told apart.
Json calibration(const QStringList &cameras)
{
    Json cams = Json::array();
    for (qsizetype k = 0; k < cameras.size(); ++k) {
        cams.push_back(Json{{"name", cameras[k].toStdString()},
                            {"width", 1920},
                            {"height", 1080},
                            {"fx", 1050.0 + static_cast<double>(k)},
                            {"fy", 1050.0 + static_cast<double>(k)},
                            {"cx", 960.0},
                            {"cy", 540.0},
                            {"distortion", Json::array({-0.12, 0.03, 0.0, 0.0})}});
    }
    return Json{{"version", 1}, {"cameras", std::move(cams)}, {"imu_to_camera", Json::array({0, 0, 0, 1})}};
}

// Fills a folder that already exists and leaves cleanup on failure to makeCapture. Duration and
// start time are worked out once, then passed to the parts so that video tables, motion data,
// sound and metadata cover the same span.
MadeCapture writeCapture(const CaptureRequest &request, const QString &serial, const QByteArray &publicKeyPem,
                         const QString &folder, const QDateTime &start)
{
    const bool quad = request.kit == QLatin1String("quad");
    // The presence of the key callback selects encryption; publicKeyPem is used only in that case.
    const bool encrypted = static_cast<bool>(request.devicePublicKey);
    // Encrypted videos are named by channel whatever the kit: only such names are previewed.
    const QStringList cameras =
        quad ? QStringList{QStringLiteral("ch0"), QStringLiteral("ch1"), QStringLiteral("ch2"), QStringLiteral("ch3")}
        : encrypted ? QStringList{QStringLiteral("ch0"), QStringLiteral("ch1")}
                    : QStringList{QStringLiteral("camera_left"), QStringLiteral("camera_right")};
    const qint64 channels = cameras.size();
    // Encrypted sessions last as long as their clips and ignore videoBytes. Otherwise the size
    // sets the length: 5000000 bytes over 2 channels give 5000000 / (2 * 250000) = 10 seconds.
    // Tiny sizes, zero included, are raised to 1 second and large ones capped at 600.
    const qint64 durationSec =
        encrypted ? qint64(sampleClipSegments) * sampleClipSeconds
                  : std::clamp<qint64>(request.videoBytes / (channels * videoBytesPerChannelSecond), 1, maxDurationSec);
    const qint64 startNs = start.toMSecsSinceEpoch() * 1'000'000;
    const QString stamp = start.toString(QStringLiteral("yyyyMMdd_HHmmss"));

    CaptureWriter writer(folder);
    QStringList files;
    if (encrypted) {
        files << writeEncryptedVideos(writer, channels, startNs, publicKeyPem);
    } else {
        for (qint64 k = 0; k < channels; ++k) {
            const QString stem = quad ? cameras[k] + QStringLiteral("_video_part1") : cameras[k];
            // The remainder goes one byte each to the first channels, so the sizes add up to
            // videoBytes: 10 bytes over 4 channels become 3, 3, 2 and 2.
            const qint64 size = request.videoBytes / channels + (k < request.videoBytes % channels ? 1 : 0);
            // The channel number goes into the upper half of the seed, so the channels of one
            // session get different filler.
            FillerBytes filler(qHash(serial) ^ (static_cast<quint64>(k + 1) << 32));
            files << writer.writeBlocks(stem + QStringLiteral(".mp4"), size,
                                        [&](char *data, qint64 n) { filler.fill(data, n); });
            files << writeFrameTimestamps(writer, stem + QStringLiteral("_pts.csv"), durationSec * frameRateHz,
                                          frameRateHz, startNs);
        }
    }
    files << writeImu(writer, durationSec, startNs);
    files << writeAudio(writer, durationSec);
    files << writer.writeJson(QStringLiteral("calibration.json"), calibration(cameras));

    const std::string model = quad ? "Vav 4" : "Duo S2";
    files << writer.writeJson(
        QStringLiteral("meta.json"),
        Json{
            {"session_id", QFileInfo(folder).fileName().toStdString()},
            {"device", {{"serial_number", serial.toStdString()}, {"model", model}, {"kit", request.kit.toStdString()}}},
            {"recording",
             {{"started_at", start.toString(Qt::ISODate).toStdString()},
              {"duration_sec", durationSec},
              {"channels", channels}}}});
    // Uses the same serial and time stamp as the folder name, so the two can be matched.
    const QString overviewName = (quad ? QStringLiteral("vav4") : QStringLiteral("duo2")) + QStringLiteral("_1_") +
                                 serial + QLatin1Char('_') + stamp + QStringLiteral("_task_overview.json");
    files << writer.writeJson(overviewName, Json{{"device_sn", serial.toStdString()},
                                                 {"duration_s", durationSec},
                                                 {"task", "capture"},
                                                 {"segments", encrypted ? sampleClipSegments : 1}});
    // Makes the returned order depend on the paths instead of on the order of writing.
    files.sort();
    return MadeCapture{folder, serial, QFileInfo(folder).fileName(), files};
}

} // namespace

// Whatever can refuse the request runs before the folder is claimed, so a bad kit, size or serial,
// or a key callback that throws, leaves no session folder behind. The callback gets the checked
// serial, which may be the default one.
MadeCapture makeCapture(const CaptureRequest &request)
{
    if (request.kit != QLatin1String("stereo") && request.kit != QLatin1String("quad"))
        throw ArgumentError(QStringLiteral("the kit must be stereo or quad: ") + request.kit);
    if (request.videoBytes < 0) throw ArgumentError(QStringLiteral("the video size cannot be negative"));
    const QString serial = checkedSerial(request);
    const QByteArray publicKeyPem = request.devicePublicKey ? request.devicePublicKey(serial) : QByteArray();
    const auto [folder, start] = claimSessionFolder(request.parentDir, serial);
    try {
        return writeCapture(request, serial, publicKeyPem, folder, start);
    } catch (...) {
        // The folder was newly created by this call, so removing it with its contents touches no
        // earlier session. The exception then goes on to the caller unchanged.
        QDir(folder).removeRecursively(); // no half-made session is left behind
        throw;
    }
}

// Channels count from 0 and segments from 1. The clip comes from the Qt resources compiled into
// the program, so a failed open means the build lacks it and not that the user's disk is at fault.
QByteArray sampleClip(int channel, int segment)
{
    if (channel < 0 || channel > 3 || segment < 1 || segment > sampleClipSegments)
        throw ArgumentError(QStringLiteral("no sample clip for channel %1, segment %2").arg(channel).arg(segment));
    QFile file(QStringLiteral(":/ondrel/capture_clips/") + clipStem(channel, segment) + QStringLiteral(".mp4"));
    if (!file.open(QIODevice::ReadOnly))
        throw FormatError(QStringLiteral("the sample clip ") + file.fileName() + QStringLiteral(" is not built in"));
    return file.readAll();
}

} // namespace ondrel::dev
