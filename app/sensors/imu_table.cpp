#include "sensors/sensor_preview.h"

#include "core/errors.h"

#include <QChar>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

namespace ondrel {

namespace {

constexpr std::array<QLatin1StringView, 7> requiredColumns{
    QLatin1StringView("timestamp"), QLatin1StringView("acc_x"),  QLatin1StringView("acc_y"), QLatin1StringView("acc_z"),
    QLatin1StringView("gyro_x"),    QLatin1StringView("gyro_y"), QLatin1StringView("gyro_z")};

constexpr std::size_t noColumn = std::numeric_limits<std::size_t>::max();

const char *const malformedText = "IMU 文件不是有效的 UTF-8 文本";

bool isAsciiSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Checks strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) and returns how many bytes form
// complete sequences: a sequence cut off by the end of `text` is left for the caller to check with more bytes.
// Nothing when a byte is malformed.
std::optional<std::size_t> checkUtf8(std::string_view text)
{
    const auto *const begin = reinterpret_cast<const unsigned char *>(text.data());
    const auto *p = begin;
    const auto *const end = p + text.size();
    while (p < end) {
        // Sixteen ASCII bytes at a time: the common case.
        while (end - p >= 16) {
            std::uint64_t low, high;
            std::memcpy(&low, p, 8);
            std::memcpy(&high, p + 8, 8);
            if ((low | high) & 0x8080808080808080ULL) break;
            p += 16;
        }
        if (p == end) break;
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return std::nullopt;
        }
        for (int i = 1; i < length; ++i) {
            if (p + i == end) return static_cast<std::size_t>(p - begin);
            const unsigned char next = p[i];
            if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return std::nullopt;
        }
        p += length;
    }
    return text.size();
}

// The code point of the valid UTF-8 sequence starting at `p`.
char32_t decodeAt(const unsigned char *p, int length)
{
    switch (length) {
    case 2:
        return static_cast<char32_t>(((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu));
    case 3:
        return static_cast<char32_t>(((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
    default:
        return static_cast<char32_t>(((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                                     (p[3] & 0x3Fu));
    }
}

int sequenceLength(unsigned char lead)
{
    return lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Trims white space as QString::trimmed does (Unicode white space included) on valid UTF-8, without a QString.
std::string_view trimmed(std::string_view text)
{
    if (!text.empty() && static_cast<unsigned char>(text.front()) - 0x21u < 0x5Fu &&
        static_cast<unsigned char>(text.back()) - 0x21u < 0x5Fu)
        return text; // printable ASCII at both ends: nothing to trim
    for (;;) {
        if (text.empty()) return text;
        const auto first = static_cast<unsigned char>(text.front());
        if (first < 0x80) {
            if (!isAsciiSpace(first)) break;
            text.remove_prefix(1);
            continue;
        }
        const int length = sequenceLength(first);
        if (!QChar::isSpace(decodeAt(reinterpret_cast<const unsigned char *>(text.data()), length))) break;
        text.remove_prefix(static_cast<std::size_t>(length));
    }
    for (;;) {
        if (text.empty()) return text;
        const auto last = static_cast<unsigned char>(text.back());
        if (last < 0x80) {
            if (!isAsciiSpace(last)) break;
            text.remove_suffix(1);
            continue;
        }
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto *lead = reinterpret_cast<const unsigned char *>(text.data()) + start;
        if (!QChar::isSpace(decodeAt(lead, sequenceLength(*lead)))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// Whether an out-of-range literal is too small (it reads as zero) rather than too large: from the decimal exponent
// of its first significant digit. `text` was accepted by from_chars up to its end.
bool underflows(std::string_view text)
{
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    qint64 magnitude = 0;
    bool significant = false;
    qint64 integerDigits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (significant) {
            ++integerDigits;
        } else if (text[i] != '0') {
            significant = true;
            integerDigits = 0;
        }
    }
    if (significant) magnitude = integerDigits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        qint64 position = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            ++position;
            if (!significant && text[i] != '0') {
                significant = true;
                magnitude = -position;
            }
        }
    }
    qint64 exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            exponent = std::min<qint64>(exponent * 10 + (text[i] - '0'), qint64{1} << 40);
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent < 0;
}

// A decimal floating-point number making up all of `field` (already trimmed): optional sign, digits with an
// optional point, optional exponent. from_chars alone rejects a leading '+', which is taken here as well; a value
// too small for a double reads as zero and one too large as infinity, as a decimal-to-double conversion rounds.
bool parseNumber(std::string_view field, double &value, bool tryInteger)
{
    std::string_view digits = field;
    if (digits.size() >= 2 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
    const char *const end = digits.data() + digits.size();
    // Timestamps are mostly integers, which read far faster as such; converting a 64-bit integer rounds once,
    // exactly as reading the decimal text as a double does.
    std::int64_t whole = 0;
    if (tryInteger) {
        if (const auto [stop, error] = std::from_chars(digits.data(), end, whole);
            stop == end && error == std::errc()) {
            value = whole == 0 && digits.front() == '-' ? -0.0 : static_cast<double>(whole);
            return true;
        }
    }
    const auto [stop, error] = std::from_chars(digits.data(), end, value, std::chars_format::general);
    if (stop != end) return false;
    if (error == std::errc::result_out_of_range) {
        const bool negative = digits.front() == '-';
        if (!underflows(digits)) return false; // infinite: never accepted
        value = negative ? -0.0 : 0.0;
        return true;
    }
    return error == std::errc();
}

// Whether `field` is a plain decimal number ("-12.5", "3", ".25", "7."): a shape that from_chars always reads as a
// finite value. A row that the sampler drops needs no values, only the knowledge that they would be read, and this
// check costs a fraction of reading the number.
bool isPlainDecimal(std::string_view field)
{
    std::size_t i = 0;
    if (i < field.size() && field[i] == '-') ++i;
    const std::size_t integerStart = i;
    while (i < field.size() && field[i] >= '0' && field[i] <= '9')
        ++i;
    const std::size_t integerDigits = i - integerStart;
    std::size_t fractionDigits = 0;
    if (i < field.size() && field[i] == '.') {
        const std::size_t fractionStart = ++i;
        while (i < field.size() && field[i] >= '0' && field[i] <= '9')
            ++i;
        fractionDigits = i - fractionStart;
    }
    // Up to 300 integer digits stays far below the largest double.
    return i == field.size() && integerDigits + fractionDigits > 0 && integerDigits <= 300;
}

// Reads lines split at LF, CR or CR LF into one buffer holding at most the deciding part of a line and one read. A CR
// LF pair is taken as a line end followed by an empty line, which the reader skips like any blank line.
class LineReader final
{
public:
    explicit LineReader(QIODevice &source) : device(source), buffer(chunkBytes) {}

    // Tells, for the start of a line that is longer than a few blocks and has no end yet, how many of its bytes
    // decide everything about it; the rest of that line is then dropped as it is read (still checked as UTF-8).
    // Nothing: keep it all for now.
    using Cutter = std::function<std::optional<std::size_t>(std::string_view)>;
    void setCutter(Cutter decisive) { cutter = std::move(decisive); }

    // The next line, valid until the next call; nothing at the end of the data.
    std::optional<std::string_view> next()
    {
        for (;;) {
            if (const std::size_t end = lineEnd(); end != npos) {
                const std::string_view line(buffer.data() + start, (dropping ? kept : end) - start);
                start = end + 1;
                endLongLine();
                return line;
            }
            if (atEnd) {
                if (start == filled && !pendingLast) return std::nullopt;
                const std::string_view line(buffer.data() + start, (dropping ? kept : filled) - start);
                start = filled;
                pendingLast = false;
                endLongLine();
                return line;
            }
            if (!dropping && cutter && filled - start >= nextCut) {
                if (const auto decisive = cutter(std::string_view(buffer.data() + start, filled - start))) {
                    dropping = true;
                    kept = start + *decisive;
                } else {
                    nextCut *= 2; // asked again once the line is twice as long
                }
            }
            if (dropping) dropTail();
            refill();
        }
    }

private:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
    // States of nextLf and nextCr besides a position: not searched yet, and not before the end of the read data.
    static constexpr std::size_t unknown = npos;
    static constexpr std::size_t absent = npos - 1;

    // The first CR or LF at or after `start`. The next of each is remembered, so that every byte is searched once
    // for each, with memchr (much faster than a loop over the bytes).
    std::size_t lineEnd()
    {
        locate(nextLf, lfSearchedTo, '\n');
        locate(nextCr, crSearchedTo, '\r');
        const std::size_t end = std::min(nextLf, nextCr);
        return end >= absent ? npos : end;
    }

    void locate(std::size_t &next, std::size_t &searchedTo, char c)
    {
        if (next == absent || (next != unknown && next >= start)) return;
        const std::size_t from = std::max(start, searchedTo);
        const void *hit = std::memchr(buffer.data() + from, c, filled - from);
        if (hit) {
            next = static_cast<std::size_t>(static_cast<const char *>(hit) - buffer.data());
        } else {
            next = absent;
            searchedTo = filled;
        }
    }

    void endLongLine()
    {
        dropping = false;
        nextCut = longLineBytes;
    }

    // Drops the checked bytes after the decisive part of a long line (none is a line end), keeping a character
    // that the last read cut off.
    void dropTail()
    {
        const std::size_t carry = filled - checked;
        std::memmove(buffer.data() + kept, buffer.data() + checked, carry);
        filled = kept + carry;
        checked = kept;
        lfSearchedTo = crSearchedTo = filled;
    }

    void refill()
    {
        // Keep the unfinished line at the front, growing the buffer only for a line longer than it.
        if (start > 0) {
            std::memmove(buffer.data(), buffer.data() + start, filled - start);
            filled -= start;
            lfSearchedTo = lfSearchedTo > start ? lfSearchedTo - start : 0;
            crSearchedTo = crSearchedTo > start ? crSearchedTo - start : 0;
            checked -= start;
            kept = kept > start ? kept - start : 0;
            start = 0;
        }
        nextLf = nextCr = unknown;
        if (buffer.size() - filled < chunkBytes) buffer.resize(filled + chunkBytes);
        const qint64 got = device.read(buffer.data() + filled, static_cast<qint64>(chunkBytes));
        if (got < 0) throw FileSystemError(device.errorString());
        if (got == 0) {
            if (checked != filled) throw FormatError(malformedText); // cut off by the end of the file
            atEnd = true;
            // An empty device still has one (empty) first line.
            pendingLast = !sawData;
            return;
        }
        sawData = true;
        filled += static_cast<std::size_t>(got);
        // Checked as read, so that every line handed out is valid text.
        const auto valid = checkUtf8(std::string_view(buffer.data() + checked, filled - checked));
        if (!valid) throw FormatError(malformedText);
        checked += *valid;
    }

    static constexpr std::size_t chunkBytes = 65536;
    static constexpr std::size_t longLineBytes = 16 * chunkBytes;
    QIODevice &device;
    std::vector<char> buffer;
    std::size_t start = 0;
    std::size_t filled = 0;
    std::size_t nextLf = unknown, nextCr = unknown;
    std::size_t lfSearchedTo = 0, crSearchedTo = 0;
    std::size_t checked = 0; // bytes known to be valid UTF-8
    Cutter cutter;
    std::size_t nextCut = longLineBytes;
    bool dropping = false;
    std::size_t kept = 0; // end of the decisive part of the current line, while dropping
    bool atEnd = false;
    bool pendingLast = false;
    bool sawData = false;
};

// The first comma at or after `p`, or `end`; eight bytes at a time, as fields are short but many.
const char *findComma(const char *p, const char *const end)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t x = word ^ (ones * ',');
        // The lowest flagged byte is the first zero byte of x, that is the first comma (little-endian load).
        if (const std::uint64_t zero = (x - ones) & ~x & (ones * 0x80)) {
            if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(zero) / 8;
            break;
        }
        p += 8;
    }
    while (p != end && *p != ',')
        ++p;
    return p;
}

// Where each required column is in the header, or nothing when one is missing.
std::optional<std::array<std::size_t, 7>> locateColumns(std::string_view header)
{
    constexpr std::string_view byteOrderMark("\xEF\xBB\xBF");
    if (header.starts_with(byteOrderMark)) header.remove_prefix(byteOrderMark.size());
    const QStringList names = QString::fromUtf8(header.data(), static_cast<qsizetype>(header.size())).split(u',');
    std::array<std::size_t, 7> columns;
    for (std::size_t required = 0; required < columns.size(); ++required) {
        columns[required] = noColumn;
        for (qsizetype i = 0; i < names.size(); ++i) {
            if (names[i].trimmed().toLower() == requiredColumns[required]) {
                columns[required] = static_cast<std::size_t>(i);
                break;
            }
        }
        if (columns[required] == noColumn) return std::nullopt;
    }
    return columns;
}

// Keeps every stride-th accepted row, halving the list and doubling the stride whenever it outgrows the limit.
class StrideSampler final
{
public:
    StrideSampler() { rows.reserve(imuRowLimit + 1); }

    // Whether the next accepted row will be kept (else its values are never looked at).
    bool keepsNext() const { return (accepted & (stride - 1)) == 0; }

    void offer(const std::array<double, 7> &row)
    {
        if ((accepted++ & (stride - 1)) != 0) return;
        rows.push_back(row);
        if (rows.size() <= imuRowLimit) return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < rows.size(); i += 2)
            rows[kept++] = rows[i];
        rows.resize(kept);
        stride *= 2;
    }

    std::vector<std::array<double, 7>> rows;

private:
    std::uint64_t accepted = 0;
    std::uint64_t stride = 1;
};

} // namespace

double imuTickScale(double span, std::optional<double> referenceDuration, double firstInterval)
{
    if (referenceDuration && *referenceDuration > 0 && span > 0) {
        constexpr std::array<double, 4> candidates{1.0, 1000.0, 1000000.0, 1000000000.0};
        const auto distance = [&](double candidate) {
            return std::fabs(std::log(span / candidate / *referenceDuration));
        };
        double best = candidates[0];
        for (std::size_t i = 1; i < candidates.size(); ++i)
            if (!(distance(best) < distance(candidates[i]))) best = candidates[i];
        return best;
    }
    if (firstInterval >= 100000) return 1000000000.0;
    if (firstInterval >= 100) return 1000000.0;
    if (firstInterval >= 1) return 1000.0;
    return 1.0;
}

std::vector<std::array<double, 7>> readImuTable(QIODevice &device, std::optional<double> referenceDuration,
                                                double *tickScaleOut)
{
    if (!device.isSequential() && device.size() > imuFileMaxBytes) throw FormatError("IMU 文件过大");

    LineReader lines(device);
    // A long header matters only up to the field where the last required name was found.
    lines.setCutter([](std::string_view start) -> std::optional<std::size_t> {
        const std::size_t lastComma = start.rfind(',');
        if (lastComma == std::string_view::npos || !locateColumns(start.substr(0, lastComma))) return std::nullopt;
        return lastComma;
    });
    const auto header = lines.next().value_or(std::string_view());
    const auto columns = locateColumns(header);
    if (!columns) throw FormatError("IMU 列格式不支持");

    // For each field of a data line up to the last one needed: which required value it holds, if any.
    const std::size_t lastColumn = *std::max_element(columns->begin(), columns->end());
    std::vector<int> slotOfField(lastColumn + 1, -1);
    for (std::size_t required = 0; required < columns->size(); ++required)
        slotOfField[(*columns)[required]] = static_cast<int>(required);

    // A long data line matters only up to its last required field.
    lines.setCutter([lastColumn](std::string_view start) -> std::optional<std::size_t> {
        std::size_t position = 0;
        for (std::size_t commas = 0; commas <= lastColumn; ++commas) {
            position = start.find(',', position);
            if (position == std::string_view::npos) return std::nullopt;
            ++position;
        }
        return position - 1;
    });

    StrideSampler sampler;
    std::uint64_t accepted = 0;
    double first = 0.0, previous = 0.0, firstInterval = 0.0;
    std::array<double, 7> row{};
    while (const auto line = lines.next()) {
        // Of a line that will not be kept, only the timestamp is needed: the other fields must only be numbers.
        const bool keep = sampler.keepsNext();
        const char *p = line->data();
        const char *const end = p + line->size();
        bool complete = true;
        std::size_t found = 0;
        for (std::size_t field = 0;; ++field) {
            const char *const stop = findComma(p, end);
            if (const int slot = slotOfField[field]; slot >= 0) {
                double value = 0.0;
                const auto text = trimmed(std::string_view(p, static_cast<std::size_t>(stop - p)));
                const bool unused = slot != 0 && !keep && isPlainDecimal(text);
                if (!unused && (!parseNumber(text, value, slot == 0) || !std::isfinite(value))) {
                    complete = false;
                    break;
                }
                row[static_cast<std::size_t>(slot)] = value;
                ++found;
            }
            if (field == lastColumn || stop == end) break;
            p = stop + 1;
        }
        // A blank line has a single field, which does not parse; so has a line with too few fields.
        if (!complete || found != row.size()) continue;
        const double timestamp = row[0];
        if (accepted > 0 && !(timestamp > previous)) continue;
        if (accepted == 0) first = timestamp;
        if (accepted == 1) firstInterval = timestamp - first;
        previous = timestamp;
        ++accepted;
        sampler.offer(row);
    }
    if (sampler.rows.empty()) throw FormatError("没有有效 IMU 数据");

    const double tickScale = imuTickScale(previous - first, referenceDuration, firstInterval);
    for (auto &retained : sampler.rows)
        retained[0] = (retained[0] - first) / tickScale;
    if (tickScaleOut != nullptr) *tickScaleOut = tickScale;
    return std::move(sampler.rows);
}

} // namespace ondrel
