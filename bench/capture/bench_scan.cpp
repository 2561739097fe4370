// Scanning a capture folder of 10,000 files, without and with a 20-rule format template, against a plain listing
// of the same folder.
#include "capture/scan.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <map>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

constexpr int fileCount = 10'000;

// One name per naming rule (and a few without a role); %1 is the file number, %2 a channel.
const char *const namePatterns[] = {
    "ch%2_video_part%1.mp4",
    "ch%2_video_part%1_pts.csv",
    "ch%2_video_part%1.enc",
    "camera_left_part%1.mp4",
    "camera_right_part%1.mp4",
    "camera_left_part%1_pts.csv",
    "camera_right_part%1_pts.csv",
    "camera_part%1_pts.csv",
    "s%1_video.mp4",
    "audio_part%1.wav",
    "mic_part%1_pts.csv",
    "imu_part%1.csv",
    "imu_part%1_pts.csv",
    "s%1_calibration_camera.yaml",
    "s%1_calibration_imu.yml",
    "s%1_task_overview.txt",
    "s%1_calibration.json",
    "meta_%1.json",
    "s%1_meta.json",
    "lidar_part%1.pcd",
    "notes_%1.txt",
    ".hidden_%1.mp4",
};

// Seven of the rules are required. Some names in the folder fit no pattern here, such as
// camera_right_part28_pts.csv, and the template sets allow_extra_files. Read as a glob,
// imu_part*.csv also takes imu_part34_pts.csv, because * can stand for 34_pts.
const char *const twentyRules = R"({"template_id": 20, "config": {"allow_extra_files": true, "rules": [
    {"role": "video_ch0", "patterns": ["ch0_video_part*.mp4"], "required": true},
    {"role": "video_ch1", "patterns": ["ch1_video_part*.mp4"], "required": true},
    {"role": "video_ch2", "patterns": ["ch2_video_part*.mp4"], "required": true},
    {"role": "video_ch3", "patterns": ["ch3_video_part*.mp4"], "required": true},
    {"role": "video_ch0_pts", "patterns": ["ch0_video_part*_pts.csv"]},
    {"role": "video_ch1_pts", "patterns": ["ch1_video_part*_pts.csv"]},
    {"role": "video_ch2_pts", "patterns": ["ch2_video_part*_pts.csv"]},
    {"role": "video_ch3_pts", "patterns": ["ch3_video_part*_pts.csv"]},
    {"role": "video_left", "patterns": ["camera_left_part*.mp4"]},
    {"role": "video_right", "patterns": ["camera_right_part*.mp4"]},
    {"role": "video_left_pts", "patterns": ["camera_left_part*_pts.csv"]},
    {"role": "video_main_pts", "patterns": ["camera_part*_pts.csv"]},
    {"role": "audio", "patterns": ["audio_part*.wav"], "required": true},
    {"role": "audio_pts", "patterns": ["mic_part*_pts.csv"]},
    {"role": "imu", "patterns": ["imu_part*.csv"], "required": true},
    {"role": "calibration_camera", "patterns": ["*calibration_camera.y*ml"]},
    {"role": "calibration_imu", "patterns": ["*calibration_imu.y*ml"]},
    {"role": "meta", "patterns": ["meta_*.json", "*_task_overview.txt"], "required": true},
    {"role": "lidar", "patterns": ["lidar_part*.pcd"]},
    {"role": "calibration", "patterns": ["*_calibration.json"]}
]}})";

// The names that the exact-name step recognises; the folder holds each once, in place of numbered names.
const char *const exactNames[] = {
    "batch.key", "camera_left.mp4", "left.mp4",         "camera_right.mp4", "right.mp4", "camera.mp4",
    "video.mp4", "imu.csv",         "imu.json",         "imu.txt",          "audio.wav", "audio.m4a",
    "mic.wav",   "meta.json",       "calibration.json", "lidar.pcd",        "lidar.bag",
};

class BenchFolder final
{
public:
    // Fills the folder with fileCount distinct names. File numbers below 17 take the exact names;
    // a later number i takes pattern i % 22, so 17 gives meta_17.json and 22 gives
    // ch2_video_part22.mp4 (22 % 22 = 0, 22 % 4 = 2). A new pattern must contain %1 too, or its
    // files would overwrite one another and the folder would hold fewer than 10,000.
    BenchFolder()
    {
        const QString folder = path();
        for (int i = 0; i < fileCount; ++i) {
            const QString name = i < int(std::size(exactNames))
                                     ? QString::fromLatin1(exactNames[i])
                                     : QString::fromLatin1(namePatterns[i % std::size(namePatterns)])
                                           .arg(QString::number(i), QString::number(i % 4));
            QFile file(folder + QLatin1Char('/') + name);
            if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(file.fileName()));
            // Only the 454 files made from meta_%1.json get content; meta.json and names like
            // s18_meta.json do not start with meta_ and stay empty like the rest.
            if (name.startsWith(QLatin1String("meta_"))) file.write(R"({"sn": "SE4BENCH", "duration_sec": 60})");
        }
    }

    QString path() const { return dir.path(); }

private:
    QTemporaryDir dir;
};

// The library may call a benchmark function several times while it settles on an iteration count.
// The local static is built on the first call and reused, so the files are written once per
// process; QTemporaryDir deletes them at exit.
const BenchFolder &benchFolder()
{
    static const BenchFolder folder;
    return folder;
}

// The anchor reads names and opens no file. A new QDir per pass has no cached listing,
// QDir::Hidden is needed to include the .hidden_ files, and NoSort keeps sorting out of the time.
void BM_PlainListing(benchmark::State &state)
{
    const QString folder = benchFolder().path();
    for (auto _ : state) {
        const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
        benchmark::DoNotOptimize(names.size());
    }
}

void BM_ScanWithoutTemplate(benchmark::State &state)
{
    const QString folder = benchFolder().path();
    std::size_t files = 0;
    for (auto _ : state) {
        const ondrel::FolderScan scan = ondrel::scanSessionFolder(folder);
        files = scan.files.size();
        benchmark::DoNotOptimize(scan.serial);
    }
    state.counters["files"] = static_cast<double>(files);
}

void BM_ScanWithTemplate(benchmark::State &state)
{
    const QString folder = benchFolder().path();
    // Parsed before the loop, so the timing leaves out reading the JSON text; the scan and the
    // check after it share the parsed template, and both are timed.
    const Json dataFormat = Json::parse(twentyRules);
    std::size_t files = 0;
    for (auto _ : state) {
        const ondrel::FolderScan scan = ondrel::scanSessionFolder(folder, dataFormat);
        files = scan.files.size();
        benchmark::DoNotOptimize(ondrel::templateProblems(scan.files, dataFormat));
    }
    state.counters["files"] = static_cast<double>(files);
}

// All three use milliseconds because RatioReporter stores times in each run's own unit and divides
// them as they are. Adding UseRealTime or Iterations would append a suffix to the name, and
// Finalize would no longer find it.
BENCHMARK(BM_PlainListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanWithoutTemplate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanWithTemplate)->Unit(benchmark::kMillisecond);

// Prints the usual table, then each scan's time beside the plain listing's.
class RatioReporter final : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Leaves out aggregates such as mean and median, and runs with no iterations. The time
            // kept is wall time per iteration; a repeated run of the same name replaces the
            // earlier one.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                millis[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto anchor = millis.find("BM_PlainListing");
        // A filter can leave out the plain listing; then there is nothing to divide by and no
        // ratios are printed.
        if (anchor == millis.end() || anchor->second <= 0) return;
        std::printf("\n%-26s %10s %8s %8s\n", "", "ms", "goal", "x anchor");
        // Skips a benchmark that did not run. A listing of 20 ms and a scan of 60 ms give 3.0 in
        // the last column; the goal is only printed, not compared.
        const auto line = [&](const char *name, const char *goal) {
            const auto it = millis.find(name);
            if (it != millis.end())
                std::printf("%-26s %10.2f %8s %8.1f\n", name, it->second, goal, it->second / anchor->second);
        };
        line("BM_PlainListing", "anchor");
        line("BM_ScanWithoutTemplate", "< 50");
        line("BM_ScanWithTemplate", "< 100");
    }

private:
    std::map<std::string, double> millis;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Builds the folder before the first benchmark, and after Initialize, which exits by itself
    // for options such as --help.
    benchFolder();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
