#pragma once

// What the decryption benchmarks share: their command line, medians, memory figures from /proc and child processes
// timed to their end.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace ondrel::bench {

constexpr std::int64_t mib = 1024 * 1024;

// "--name value" pairs: integers for the names in `numbers`, text for the names in `texts`; anything else ends the
// program with usage.
class Arguments final
{
public:
    Arguments(int argc, char **argv, std::map<std::string, long long> numbers, std::map<std::string, std::string> texts,
              std::string usage)
        : values(std::move(numbers)), strings(std::move(texts))
    {
        for (int i = 1; i < argc; ++i) {
            const std::string name = argv[i];
            if (name == "--help" || name == "-h") exitWithUsage(usage, 0);
            if (name.rfind("--", 0) != 0 || i + 1 >= argc) exitWithUsage(usage, 2);
            const std::string key = name.substr(2);
            if (const auto text = strings.find(key); text != strings.end()) {
                text->second = argv[++i];
                continue;
            }
            const auto known = values.find(key);
            if (known == values.end()) exitWithUsage(usage, 2);
            char *end = nullptr;
            known->second = std::strtoll(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || known->second < 0) exitWithUsage(usage, 2);
        }
    }

    long long operator[](const std::string &name) const { return values.at(name); }
    const std::string &text(const std::string &name) const { return strings.at(name); }

private:
    [[noreturn]] static void exitWithUsage(const std::string &usage, int code)
    {
        std::fprintf(code == 0 ? stdout : stderr, "%s\n", usage.c_str());
        std::exit(code);
    }

    std::map<std::string, long long> values;
    std::map<std::string, std::string> strings;
};

inline double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline std::span<const std::uint8_t> bytesOf(const QByteArray &bytes)
{
    return {reinterpret_cast<const std::uint8_t *>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// One "Vm…:" figure of /proc/self/status in KiB; -1 when it cannot be read.
inline std::int64_t procStatusKiB(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The 1-minute load average: figures taken while other work runs on the machine are not comparable.
inline QByteArray loadAverage()
{
    QFile loads(QStringLiteral("/proc/loadavg"));
    return loads.open(QIODevice::ReadOnly) ? loads.readAll().split(' ').value(0) : QByteArrayLiteral("?");
}

struct ChildRun
{
    int exitCode = -1; // -1 when it did not exit normally
    double seconds = 0;
    std::int64_t peakRssKiB = -1; // the last VmHWM seen while it ran; -1 when not sampled
};

// VmHWM of a running process in KiB; -1 once it is gone.
inline std::int64_t processPeakKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Runs a program (looked up on PATH) to its end, its standard output going to `outputFile` if one is named: wall
// time from spawn to reap and, with `sampleMemory`, its peak resident set read from /proc every millisecond (which
// disturbs the timing a little). The ru_maxrss of wait4 is no use here: Linux carries the high-water mark of the
// spawning process over the exec, so every child would seem at least as large as this benchmark.
inline ChildRun runChild(const std::vector<std::string> &arguments, const std::string &outputFile = {},
                         bool sampleMemory = false)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + arguments.front() + ": " + std::to_string(error));

    ChildRun run;
    int status = 0;
    for (;;) {
        const pid_t reaped = waitpid(pid, &status, sampleMemory ? WNOHANG : 0);
        if (reaped == pid) break;
        if (reaped < 0 && errno != EINTR) throw std::runtime_error("waitpid failed for " + arguments.front());
        if (reaped == 0) {
            run.peakRssKiB = std::max(run.peakRssKiB, processPeakKiB(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace ondrel::bench
