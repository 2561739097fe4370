// Restoring and saving a preference store that holds 2,000 jobs of 20 files each.
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using Json = nlohmann::ordered_json;
using namespace ondrel;

constexpr int jobCount = 2000;
constexpr int filesPerJob = 20;

// Builds one job whose values follow from index alone, so each run stores the same data. Json{...}
// becomes an object because each entry is a pair that starts with a string.
Json makeJob(int index)
{
    Json files = Json::array();
    const std::string folder = "/data/captures/S_20241217_" + std::to_string(index);
    for (int f = 0; f < filesPerJob; ++f) {
        const std::string name = "ch" + std::to_string(f % 4) + "_part" + std::to_string(f) + ".mp4";
        // The first 10 of the 20 files are complete, in line with the job's progress of 0.5 and
        // its bytes_done of 10 times 1073741824. remote_id stays unique across jobs because f is
        // below filesPerJob: job 3, file 2 gets 900000000000 + 62.
        files.push_back(Json{{"label_id", nullptr},
                             {"path", folder + "/" + name},
                             {"role", "video_ch" + std::to_string(f % 4)},
                             {"filename", name},
                             {"size_bytes", 1073741824LL + f},
                             {"mime", "video/mp4"},
                             {"remote_id", 900000000000LL + index * filesPerJob + f},
                             {"complete", f < 10},
                             {"bytes_sent", f < 10 ? 1073741824LL + f : 0}});
    }
    return Json{{"id", std::to_string(1734400000000LL + index)},
                {"upload_id", 500000 + index},
                {"validate_after_upload", false},
                {"session_id", "S_20241217_" + std::to_string(index)},
                {"label_id", 31},
                {"label_title", "走廊 / 夜间"},
                {"collector_name", "王五"},
                {"serial", "QX" + std::to_string(100000 + index)},
                {"operator_name", "Ann"},
                {"folder", folder},
                {"status", index % 3 == 0 ? "uploading" : "queued"},
                {"progress", 0.5},
                {"bytes_done", 10737418240LL},
                {"phase", "uploading"},
                {"missing", Json::array()},
                {"required_roles", Json::array({"video_ch0", "video_ch1", "video_ch2", "video_ch3", "imu"})},
                {"data_format", nullptr},
                {"error", nullptr},
                {"from_sd", false},
                {"files", files}};
}

// Blocks until the task finishes while a nested event loop runs, so a QCoreApplication must exist.
// A result is dropped.
template <typename T> void run(QCoro::Task<T> task)
{
    QCoro::waitFor(std::move(task));
}

// A store folder holding the full persisted form, written once by the client itself.
const QTemporaryDir &seededStore()
{
    // Runs on the first call only. The unique_ptr lets the lambda hand out a QTemporaryDir, which
    // cannot be copied, and keeps the folder until the process ends.
    static const auto dir = [] {
        auto folder = std::make_unique<QTemporaryDir>();
        Json jobs = Json::array();
        for (int i = 0; i < jobCount; ++i)
            jobs.push_back(makeJob(i));
        {
            // The inner scope lets go of this store before a second one opens the same folder. The
            // whole job list goes in as JSON text under the single key jobs.
            auto prefs = std::make_shared<JsonFilePreferenceStore>(folder->path());
            run(prefs->setString(QStringLiteral("jobs"), QString::fromStdString(jobs.dump())));
        }
        auto prefs = std::make_shared<JsonFilePreferenceStore>(folder->path());
        AppState state(prefs, std::make_shared<MemorySecretStore>());
        run(state.restore());
        return folder;
    }();
    return *dir;
}

// Each pass makes a new store and state, so it does not reuse the objects of the pass before;
// making and destroying them is timed as well.
void BM_Restore(benchmark::State &bench)
{
    const QString folder = seededStore().path();
    for (auto _ : bench) {
        auto prefs = std::make_shared<JsonFilePreferenceStore>(folder);
        AppState state(prefs, std::make_shared<MemorySecretStore>());
        run(state.restore());
        if (state.jobs().size() != jobCount) bench.SkipWithError("jobs not restored");
    }
    bench.counters["file_bytes"] =
        static_cast<double>(QFileInfo(seededStore().path() + QLatin1String("/preferences.json")).size());
}

// Restores once, untimed, then times saves with the jobs loaded. It works in the same folder that
// BM_Restore reads.
void BM_Save(benchmark::State &bench)
{
    const QString folder = seededStore().path();
    auto prefs = std::make_shared<JsonFilePreferenceStore>(folder);
    AppState state(prefs, std::make_shared<MemorySecretStore>());
    run(state.restore());
    bool zh = state.zh();
    for (auto _ : bench) {
        // Flipping the flag gives setZh a different value on each pass.
        zh = !zh;
        state.setZh(zh);
        // Waits for the future from persistChain, so the time runs until it finishes and not just
        // until setZh returns. The small coroutine is there because run takes a QCoro::Task, not a
        // QFuture.
        run([](QFuture<void> chain) -> QCoro::Task<void> { co_await chain; }(state.persistChain()));
    }
    bench.counters["bytes_per_save"] = static_cast<double>(QFileInfo(prefs->filePath()).size());
}

} // namespace

// Real time also counts waiting, which CPU time would miss.
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
