#pragma once

// What the upload benchmarks share: their command-line sizes, scratch space on the disk they run from, memory
// figures of this process, an event-loop stall probe and a bounded wait that keeps the loop running.
#include "capture_maker.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTimer>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ondrel::bench {

// Awaits the end of a state's shutdown (or any void future) from a coroutine the benchmark drives.
inline QCoro::Task<> awaitFuture(QFuture<void> future)
{
    co_await future;
}

// A finished job in the persisted form, with `files` video files of `fileBytes` each, as large as a real one.
inline nlohmann::ordered_json finishedJob(int index, int files, long long fileBytes)
{
    using Json = nlohmann::ordered_json;
    Json list = Json::array();
    const std::string folder = "/data/captures/S_20241217_" + std::to_string(index);
    for (int f = 0; f < files; ++f) {
        const std::string name = "ch" + std::to_string(f % 4) + "_part" + std::to_string(f) + ".mp4";
        list.push_back(Json{{"label_id", nullptr},
                            {"path", folder + "/" + name},
                            {"role", "video_ch" + std::to_string(f % 4)},
                            {"filename", name},
                            {"size_bytes", fileBytes + f},
                            {"mime", "video/mp4"},
                            {"remote_id", 900000000000LL + static_cast<long long>(index) * files + f},
                            {"complete", true},
                            {"bytes_sent", fileBytes + f}});
    }
    return Json{{"id", std::to_string(1734400000000LL + index)},
                {"upload_id", 500000 + index},
                {"validate_after_upload", false},
                {"session_id", "S_20241217_" + std::to_string(index)},
                {"label_id", 31},
                {"label_title", "走廊 / 夜间"},
                {"collector_name", "13800138000"},
                {"serial", "QX" + std::to_string(100000 + index)},
                {"operator_name", "王五"},
                {"folder", folder},
                {"status", "submitted"},
                {"progress", 1.0},
                {"bytes_done", fileBytes * files + files * (files - 1) / 2},
                {"phase", "done"},
                {"missing", Json::array()},
                {"required_roles", Json::array({"video_ch0", "video_ch1", "video_ch2", "video_ch3", "imu"})},
                {"data_format", nullptr},
                {"error", nullptr},
                {"from_sd", false},
                {"files", list}};
}

constexpr qint64 mib = 1024 * 1024;

// "--name value" pairs with integer values; anything else, or a name not in `defaults`, ends the program with usage.
class Arguments final
{
public:
    Arguments(int argc, char **argv, std::map<std::string, long long> defaults, std::string usage)
        : values(std::move(defaults))
    {
        for (int i = 1; i < argc; ++i) {
            const std::string name = argv[i];
            if (name == "--help" || name == "-h") exitWithUsage(usage, 0);
            if (name == "--dir" && i + 1 < argc) {
                folder = QString::fromLocal8Bit(argv[++i]);
                continue;
            }
            const auto known = name.size() > 2 ? values.find(name.substr(2)) : values.end();
            if (name.rfind("--", 0) != 0 || known == values.end() || i + 1 >= argc) exitWithUsage(usage, 2);
            char *end = nullptr;
            known->second = std::strtoll(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || known->second < 0) exitWithUsage(usage, 2);
        }
    }

    long long operator[](const std::string &name) const { return values.at(name); }
    // Where scratch folders go: --dir, else the current folder (a temporary folder may be in memory).
    QString scratchParent() const { return folder.isEmpty() ? QDir::currentPath() : folder; }

private:
    [[noreturn]] static void exitWithUsage(const std::string &usage, int code)
    {
        std::fprintf(code == 0 ? stdout : stderr, "%s\n", usage.c_str());
        std::exit(code);
    }

    std::map<std::string, long long> values;
    QString folder;
};

// Refuses to start when the disk cannot hold what the run will write, rather than failing half way.
inline bool enoughDisk(const QString &folder, qint64 needed)
{
    const qint64 available = QStorageInfo(folder).bytesAvailable();
    if (available >= needed) return true;
    std::fprintf(stderr, "%s has %lld MiB free, the run needs about %lld MiB: pass a smaller size\n",
                 qPrintable(folder), available / mib, needed / mib);
    return false;
}

// One "Vm…:" figure of /proc/PROCESS/status, in KiB; -1 when it cannot be read.
inline qint64 procStatusKiB(const QByteArray &field, const QString &process = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

inline qint64 peakRssKiB(const QString &process = QStringLiteral("self"))
{
    return procStatusKiB(QByteArrayLiteral("VmHWM:"), process);
}

inline qint64 currentRssKiB()
{
    return procStatusKiB(QByteArrayLiteral("VmRSS:"));
}

// Returns freed heap to the system first, so that every run starts its high-water mark from a comparable base.
inline qint64 resetPeakRss()
{
    malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
    return currentRssKiB();
}

// A 10 ms timer on this thread's event loop that records how late it fires: the longest time the loop was busy.
class StallProbe final
{
public:
    StallProbe()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(period);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            worstNs = std::max(worstNs, now - lastNs - period.count() * 1'000'000);
            lastNs = now;
        });
    }

    void start()
    {
        worstNs = 0;
        clock.start();
        lastNs = 0;
        timer.start();
    }
    void stop() { timer.stop(); }
    double worstMs() const { return double(worstNs) / 1e6; }

private:
    static constexpr std::chrono::milliseconds period{10};
    QTimer timer;
    QElapsedTimer clock;
    qint64 lastNs = 0;
    qint64 worstNs = 0;
};

// Runs the event loop until `done` holds or `limit` passed; false on the limit.
inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done() || std::chrono::milliseconds(clock.elapsed()) >= limit) loop.quit();
    });
    poll.start();
    if (!done()) loop.exec();
    return done();
}

// Reads the files once, so that both sides of a comparison start from a warm page cache.
inline void warmPageCache(const QStringList &files)
{
    std::vector<char> block(static_cast<std::size_t>(8 * mib));
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        while (file.read(block.data(), qint64(block.size())) > 0) {
        }
    }
}

inline qint64 totalSize(const QStringList &files)
{
    qint64 total = 0;
    for (const QString &path : files)
        total += QFileInfo(path).size();
    return total;
}

inline double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace ondrel::bench
