/*
 * Reduces a WAV file to a peak envelope in two stages. A walk over the chunks first notes the
 * format fields and where the samples lie; only when that combination is accepted are the samples
 * streamed block by block, each frame's loudest channel being folded into its bucket. Memory use
 * is therefore bounded by one block and the peaks, not by the length of the recording.
 */
#include "sensors/sensor_preview.h"

#include "core/errors.h"

#include <QByteArray>
#include <QIODevice>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ondrel {

namespace {

constexpr qint64 framesPerRead = 4096;
// Fewer frames per read when frames are very wide, so that a read stays a few MiB.
constexpr qint64 bytesPerReadLimit = 4 * 1048576;

// Assembles the value byte by byte, so neither host byte order nor alignment matters; the bytes 10
// 27 00 00 (hex) give 10000. Reading through unsigned char keeps bytes above 127 from being
// sign-extended.
std::uint32_t u32At(const char *p)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint16_t u16At(const char *p)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

// A four-byte tag as ASCII text; a byte above 127 cannot be decoded.
std::string_view asciiTag(const char *p)
{
    for (int i = 0; i < 4; ++i)
        if (static_cast<unsigned char>(p[i]) > 127) throw FormatError("WAV 块标识不是 ASCII 文本");
    // The view points into the caller's bytes, so that buffer must outlive it.
    return {p, 4};
}

// Reads exactly `size` bytes at `position`; fewer means the device failed under us, not a format problem.
QByteArray readAt(QIODevice &device, qint64 position, qint64 size)
{
    if (!device.seek(position)) throw FileSystemError(device.errorString());
    QByteArray bytes(size, Qt::Uninitialized);
    const qint64 got = device.read(bytes.data(), size);
    if (got != size) throw FileSystemError(device.errorString());
    return bytes;
}

// The zero defaults fail the checks in readWavPeaks, which must pass before sampleAt may use a
// Format.
struct Format
{
    std::uint16_t code = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
};

// One sample scaled to -1..1 (a float sample as stored).
double sampleAt(const unsigned char *p, const Format &format)
{
    switch (format.bitsPerSample) {
    case 8:
        // 8-bit samples are unsigned with silence at 128: 0 becomes -1.0 and 255 about 0.992.
        return (static_cast<int>(p[0]) - 128) / 128.0;
    case 16:
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8))) / 32768.0;
    case 24: {
        std::int32_t value = p[0] | (p[1] << 8) | (p[2] << 16);
        // Bit 23 is the sign, so it is extended by hand: FFFFFF (hex) becomes 16777215 - 16777216
        // = -1.
        if (value & 0x800000) value -= 0x1000000;
        return value / 8388608.0;
    }
    // Only 32-bit samples get here, since the caller admits no widths but 8, 16, 24 and 32.
    default: {
        std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        if (format.code == 3) {
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        return static_cast<std::int32_t>(bits) / 2147483648.0;
    }
    }
}

} // namespace

std::vector<double> readWavPeaks(QIODevice &device, double &audioSeconds)
{
    audioSeconds = 0.0;
    const qint64 fileSize = device.size();

    // A failed seek yields an empty array and so is reported as an unsupported format. The length
    // test must come first, as the tags are read at bytes 0 and 8.
    const QByteArray riff = device.seek(0) ? device.read(12) : QByteArray();
    if (riff.size() < 12 || asciiTag(riff.constData()) != "RIFF" || asciiTag(riff.constData() + 8) != "WAVE")
        throw FormatError("不支持的 WAV 格式");

    Format format;
    bool haveFormat = false;
    qint64 dataStart = -1;
    qint64 dataSize = 0;
    // Fewer than 8 bytes cannot hold another chunk header and are ignored. Chunks may come in any
    // order, and a repeated one replaces the earlier.
    for (qint64 position = 12; fileSize - position >= 8;) {
        const QByteArray head = readAt(device, position, 8);
        const std::string_view id = asciiTag(head.constData());
        // Widened to 64 bits so that adding a size near 4 GiB to the start cannot overflow.
        const qint64 size = u32At(head.constData() + 4);
        const qint64 start = position + 8;
        if (start + size > fileSize) throw FormatError("WAV 文件截断");
        if (id == "fmt ") {
            if (size < 16) throw FormatError("WAV 头无效");
            const QByteArray fields = readAt(device, start, 16);
            format.code = u16At(fields.constData());
            format.channels = u16At(fields.constData() + 2);
            format.sampleRate = u32At(fields.constData() + 4);
            format.blockAlign = u16At(fields.constData() + 12);
            format.bitsPerSample = u16At(fields.constData() + 14);
            haveFormat = true;
        } else if (id == "data") {
            dataStart = start;
            dataSize = size;
        }
        // Chunks are padded to even length: one of 5 bytes starting at 20 puts the next header at
        // 26.
        position = start + size + (size & 1);
    }

    const auto bits = format.bitsPerSample;
    // The blockAlign equality keeps the sampleAt reads inside their frame; 2 channels of 24 bits
    // need exactly 6 bytes.
    const bool supported = haveFormat && dataStart >= 0 && format.channels >= 1 && format.sampleRate >= 1 &&
                           format.blockAlign >= 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32) &&
                           (format.code == 1 || format.code == 3) && (format.code != 3 || bits == 32) &&
                           format.blockAlign == format.channels * (bits / 8);
    if (!supported) throw FormatError("不支持的 WAV 编码");

    // Integer division drops a trailing partial frame: 10 bytes at 4 per frame make 2 frames.
    // Without frames the result is empty and the read loop never runs.
    const qint64 frames = dataSize / format.blockAlign;
    const qint64 buckets = std::min<qint64>(frames, static_cast<qint64>(audioPeakLimit));
    audioSeconds = static_cast<double>(frames) / format.sampleRate;
    std::vector<double> peaks(static_cast<std::size_t>(buckets), 0.0);

    if (!device.seek(dataStart)) throw FileSystemError(device.errorString());
    // Frames up to 1024 bytes wide get the full 4096 per read; at 65532 bytes the limit leaves 64.
    const qint64 chunkFrames = std::clamp<qint64>(bytesPerReadLimit / format.blockAlign, 1, framesPerRead);
    const qint64 bytesPerSample = bits / 8;
    QByteArray block;
    for (qint64 frame = 0; frame < frames;) {
        const qint64 count = std::min(chunkFrames, frames - frame);
        const qint64 wanted = count * format.blockAlign;
        block.resize(wanted);
        const qint64 got = device.read(block.data(), wanted);
        if (got < 0) throw FileSystemError(device.errorString());
        if (got < wanted) throw FormatError("WAV 文件截断");
        const auto *bytes = reinterpret_cast<const unsigned char *>(block.constData());
        for (qint64 i = 0; i < count; ++i, ++frame) {
            double peak = 0.0;
            const unsigned char *samples = bytes + i * format.blockAlign;
            for (qint64 channel = 0; channel < format.channels; ++channel) {
                const double value = sampleAt(samples + channel * bytesPerSample, format);
                // Float data can hold NaN or infinity, which must not reach the envelope; finite
                // values beyond full scale count as 1.0 below.
                if (!std::isfinite(value)) continue;
                peak = std::max(peak, std::min(std::fabs(value), 1.0));
            }
            // Multiplying before dividing spreads the frames evenly: with 48000 frames and 1600
            // buckets, frame 29 falls in bucket 0, frame 30 in bucket 1 and frame 47999 in bucket
            // 1599.
            const qint64 bucket = std::clamp<qint64>(buckets * frame / frames, 0, buckets - 1);
            auto &slot = peaks[static_cast<std::size_t>(bucket)];
            slot = std::max(slot, peak);
        }
    }
    return peaks;
}

} // namespace ondrel
