/*
 * Checks how an upload job is read from and written to JSON, and how its speed, progress and stage
 * text are derived from its members. Small helpers build JSON jobs and in-memory files, and data
 * rows lay changes over a minimal job that loads, so a row differs from a known state in the few
 * members it names. Loading rows go through UploadJob::fromJson and then compare the resulting
 * members, or expect a FormatError. The speed, progress and label tests fill an UploadJob directly
 * and pass their own time points, so no test here waits or touches a network. The slots share no
 * state and may run in any order.
 */
#include "core/errors.h"
#include "core/l10n.h"
#include "upload/models.h"

#include <QTest>

using namespace ondrel;
#ifdef _WIN32
// QDebug declares a stream operator for Windows' MSG without defining the type, and the JSON type's conversion checks
// that QMetaType runs need the whole type.
#include <windows.h>
#endif

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Qt Test keeps column values in QVariant, so addColumn<Json> and QFETCH(Json, ...) compile only
// once the type is declared to QMetaType. The macro must stand at global scope, outside the
// unnamed namespace below.
Q_DECLARE_METATYPE(Json)

namespace {

// A job as it is written, with every member, in the written order, and ids beyond 2^53.
const char *const fullJob = R"({"id":"1734400000123","upload_id":9007199254740993,"validate_after_upload":true,)"
                            R"("session_id":"S_20241217_1","label_id":9223372036854775807,"label_title":"走廊",)"
                            R"("task_id":"t-7","task_title":"Night","collector_name":"王五","serial":"QX-1",)"
                            R"("operator_name":"Ann","folder":"/data/S_20241217_1","status":"paused","progress":0.25,)"
                            R"("bytes_done":1024,"phase":"uploading","missing":["imu"],"required_roles":["video_ch0",)"
                            R"("imu"],"data_format":{"template_id":"t1","config":{"rules":[]}},"error":"断网",)"
                            R"("from_sd":false,"files":[{"label_id":null,"path":"/data/S_20241217_1/a.mp4",)"
                            R"("role":"video_ch0","filename":"a.mp4","size_bytes":8589934592,"mime":"video/mp4",)"
                            R"("remote_id":9007199254740995,"complete":true,"bytes_sent":8589934592}]})";

// A file entry that loads as it stands. It has no label_id or remote_id, so the loading rows also
// rely on those two being optional.
Json file(bool complete, qint64 size = 10, qint64 sent = 0)
{
    return Json{{"path", "/f"}, {"role", "imu"},        {"filename", "f"},   {"size_bytes", size},
                {"mime", "x"},  {"complete", complete}, {"bytes_sent", sent}};
}

// The smallest job that loads: without either member it is refused, as the "no id" and "no session
// id" rows show.
Json baseJob()
{
    return Json{{"id", "1"}, {"session_id", "s"}};
}

// Lays the members of `extra` over a copy of `json`. Only the top level is merged: a new "files"
// list replaces the old one whole, and null is stored as a value instead of removing the member.
Json with(Json json, const Json &extra)
{
    for (const auto &[key, value] : extra.items())
        json[key] = value;
    return json;
}

UploadJob jobWithFiles(std::initializer_list<LocalAsset> files)
{
    UploadJob job;
    job.files = files;
    return job;
}

// Size and sent bytes are set independently, so a test can build states such as 25 bytes sent of
// 10.
LocalAsset asset(qint64 size, bool complete, qint64 sent = 0)
{
    LocalAsset a;
    a.sizeBytes = size;
    a.complete = complete;
    a.bytesSent = sent;
    return a;
}

} // namespace

class ModelsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992. The round trip
    // therefore fails if an id passes through floating point anywhere.
    void writtenFormKeepsOrderAndWideIds()
    {
        const Json stored = Json::parse(fullJob);
        const UploadJob job = UploadJob::fromJson(stored);
        QCOMPARE(*job.uploadId, Q_INT64_C(9007199254740993));
        QCOMPARE(job.files.at(0).sizeBytes, Q_INT64_C(8589934592));
        QCOMPARE(job.labelTitle, QStringLiteral("走廊"));
        // Comparing the dumped text, not the parsed values, also pins the member order and the
        // compact form. A new member in toJson changes this text and needs adding to fullJob.
        QCOMPARE(QString::fromStdString(job.toJson().dump()), QString::fromUtf8(fullJob));
    }

    // Optional members come in two kinds: the task keys are left out when unset, while upload_id,
    // data_format and error stay present as null.
    void nullOptionalsAreWrittenAsNullAndTaskKeysOnlyWhenSet()
    {
        const Json written = UploadJob::fromJson(baseJob()).toJson();
        QVERIFY(!written.contains("task_id"));
        QVERIFY(!written.contains("task_title"));
        QVERIFY(written.at("upload_id").is_null());
        QVERIFY(written.at("data_format").is_null());
        QVERIFY(written.at("error").is_null());
        QVERIFY(written.at("progress").is_number_float());
        // The JSON library prints a floating zero as 0.0 and an integer zero as 0, so the text
        // shows which type was stored.
        QCOMPARE(QString::fromStdString(written.at("progress").dump()), QStringLiteral("0.0"));
    }

    void loading_data()
    {
        QTest::addColumn<Json>("stored");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("error");

        // Loading turns this failed job into a submitted one, because its upload id, full progress
        // and complete files show that only the processing stage was left. The next four rows each
        // break one of these conditions and must keep the failure.
        const Json processing = with(baseJob(), {{"status", "failed"},
                                                 {"phase", "processing"},
                                                 {"upload_id", 5},
                                                 {"progress", 1.0},
                                                 {"error", "timeout"},
                                                 {"files", Json::array({file(true), file(true)})}});
        QTest::newRow("failed while processing, all files complete") << processing << "submitted"
                                                                     << "done" << 1.0 << "";
        QTest::newRow("one file incomplete")
            << with(processing, {{"files", Json::array({file(true), file(false)})}}) << "failed"
            << "processing" << 1.0 << "timeout";
        QTest::newRow("no upload id") << with(processing, {{"upload_id", nullptr}}) << "failed"
                                      << "processing" << 1.0 << "timeout";
        QTest::newRow("progress below one") << with(processing, {{"progress", 0.99}}) << "failed"
                                            << "processing" << 0.99 << "timeout";
        // "All files complete" is also true of an empty list, so loading has to ask for at least
        // one file separately.
        QTest::newRow("no files") << with(processing, {{"files", Json::array()}}) << "failed"
                                  << "processing" << 1.0 << "timeout";
        // A stored status of submitted wins over the other members: phase becomes done, progress
        // 1.0 and the error is dropped, whatever was written.
        QTest::newRow("submitted clears the error")
            << with(baseJob(), {{"status", "submitted"}, {"phase", "uploading"}, {"progress", 0.3}, {"error", "x"}})
            << "submitted"
            << "done" << 1.0 << "";
        QTest::newRow("no status, phase or progress") << baseJob() << "queued"
                                                      << "uploading" << 0.0 << "";
        // An unknown status does not make the job unreadable; it falls back to queued, just as a
        // missing one does.
        QTest::newRow("unknown status") << with(baseJob(), {{"status", "archived"}}) << "queued"
                                        << "uploading" << 0.0 << "";
        QTest::newRow("integer progress") << with(baseJob(), {{"status", "uploading"}, {"progress", 1}}) << "uploading"
                                          << "uploading" << 1.0 << "";
    }

    void loading()
    {
        QFETCH(Json, stored);
        QFETCH(QString, status);
        QFETCH(QString, phase);
        QFETCH(double, progress);
        QFETCH(QString, error);
        const UploadJob job = UploadJob::fromJson(stored);
        QCOMPARE(jobStatusName(job.status), status);
        QCOMPARE(job.phase, phase);
        QCOMPARE(job.progress, progress);
        // value_or makes a missing error and an empty one look alike here, so an empty column
        // means "no error to show".
        QCOMPARE(job.error.value_or(QString()), error);
    }

    // Each row has one fault in an otherwise loadable job, so a FormatError can be traced to that
    // member. Types are strict here: the text "7" is not taken as the number 7.
    void rejectsMalformedJobs_data()
    {
        QTest::addColumn<Json>("stored");
        QTest::newRow("no id") << Json{{"session_id", "s"}};
        QTest::newRow("numeric id") << Json{{"id", 1}, {"session_id", "s"}};
        QTest::newRow("no session id") << Json{{"id", "1"}};
        QTest::newRow("fractional upload id") << with(baseJob(), {{"upload_id", 1.5}});
        QTest::newRow("textual label id") << with(baseJob(), {{"label_id", "7"}});
        QTest::newRow("numeric label title") << with(baseJob(), {{"label_title", 3}});
        QTest::newRow("data format not an object") << with(baseJob(), {{"data_format", "t1"}});
        QTest::newRow("files not a list") << with(baseJob(), {{"files", Json::object()}});
        QTest::newRow("file without mime") << with(
            baseJob(),
            {{"files", Json::array({Json{{"path", "/f"}, {"role", "r"}, {"filename", "f"}, {"size_bytes", 1}}})}});
        QTest::newRow("file size as text")
            << with(baseJob(), {{"files", Json::array({with(file(false), {{"size_bytes", "10"}})})}});
        QTest::newRow("file size fractional")
            << with(baseJob(), {{"files", Json::array({with(file(false), {{"size_bytes", 10.5}})})}});
        // The lambda is needed because `with` can add or replace members but not remove one.
        QTest::newRow("file path missing") << with(baseJob(), {{"files", Json::array({[] {
                                                                    Json f = file(false);
                                                                    f.erase("path");
                                                                    return f;
                                                                }()})}});
        QTest::newRow("not an object") << Json::array();
    }

    void rejectsMalformedJobs()
    {
        QFETCH(Json, stored);
        QVERIFY_THROWS_EXCEPTION(FormatError, UploadJob::fromJson(stored));
    }

    // These members never make loading fail. The text "true" and the number 1 do not count as
    // true, a null byte count becomes 0, and the number 3 in the missing list becomes the text
    // "3".
    void looseMembersLoadLeniently()
    {
        const UploadJob job = UploadJob::fromJson(with(
            baseJob(), {{"validate_after_upload", "true"},
                        {"from_sd", 1},
                        {"missing", Json::array({"imu", 3})},
                        {"files", Json::array({with(file(false), {{"complete", "true"}, {"bytes_sent", nullptr}})})}}));
        QVERIFY(!job.validateAfterUpload);
        QVERIFY(!job.fromSd);
        QCOMPARE(job.missing, (QStringList{QStringLiteral("imu"), QStringLiteral("3")}));
        QVERIFY(!job.files.at(0).complete);
        QCOMPARE(job.files.at(0).bytesSent, 0);
        QVERIFY(!job.pauseRequested);
        QCOMPARE(job.currentBps, 0.0);
    }

    void speedSamples()
    {
        UploadJob job;
        const auto start = UploadJob::Clock::time_point{} + 100s;
        // The first sample only starts the clock. No time has passed since the start, so both
        // speeds stay 0 although the bytes are counted.
        job.markTransferred(1000000, start);
        QCOMPARE(job.currentBps, 0.0);
        QCOMPARE(job.averageBps, 0.0);
        job.markTransferred(1000000, start + 1s);
        // The current speed takes this sample alone, 1,000,000 bytes in 1 s. The average divides
        // all bytes since the start, 2,000,000, by the same second.
        QCOMPARE(job.currentBps, 1000000.0);
        QCOMPARE(job.averageBps, 2000000.0);
        job.markTransferred(2000000, start + 2s);
        // The new sample runs at 2,000,000 bytes per second and is smoothed into the old speed:
        // 0.35 * 2,000,000 + 0.65 * 1,000,000 = 1,650,000. The average is 4,000,000 bytes over 2
        // s.
        QCOMPARE(job.currentBps, 1650000.0);
        QCOMPARE(job.averageBps, 2000000.0);

        // A sample in the same millisecond counts its bytes but leaves the current speed alone.
        job.markTransferred(500000, start + 2s + 400us);
        QCOMPARE(job.currentBps, 1650000.0);
        QCOMPARE(job.speedBytes, 4'500000);
        // Nothing and negative counts are not samples.
        job.markTransferred(0, start + 3s);
        job.markTransferred(-5, start + 3s);
        QCOMPARE(job.speedBytes, 4'500000);
        // The ignored calls at 3 s must not move the last sample time, or the next real sample
        // would be measured over too short a span.
        QCOMPARE(*job.lastSampleAt, start + 2s + 400us);

        job.resetSpeed();
        QVERIFY(!job.speedStartedAt && !job.lastSampleAt);
        QCOMPARE(job.speedBytes, 0);
        QCOMPARE(job.averageBps, 0.0);
        // After a reset the next sample counts as a first one again: it sets a new start and gives
        // no speed, so the gap before it is not averaged in.
        job.markTransferred(300, start + 10s);
        QCOMPARE(job.currentBps, 0.0);
        QCOMPARE(*job.speedStartedAt, start + 10s);
    }

    void fileProgressGetters_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("done");
        QTest::addColumn<int>("number");
        QTest::addColumn<double>("fileProgress");

        // File numbers count from 1, with 0 for a job without files. With all 3 complete the
        // number stays at 3 and does not run on to 4.
        QTest::newRow("no files") << 0 << 0 << 0 << 0.0;
        QTest::newRow("1 of 3 complete, next half sent") << 3 << 1 << 2 << 0.5;
        QTest::newRow("all 3 complete") << 3 << 3 << 3 << 1.0;
    }

    void fileProgressGetters()
    {
        QFETCH(int, files);
        QFETCH(int, done);
        UploadJob job;
        for (int i = 0; i < files; ++i)
            job.files.push_back(asset(100, i < done, i < done ? 100 : 50));
        QCOMPARE(job.fileCount(), files);
        QCOMPARE(job.filesDone(), done);
        QFETCH(int, number);
        QFETCH(double, fileProgress);
        QCOMPARE(job.currentFileNumber(), number);
        QCOMPARE(job.currentFileProgress(), fileProgress);
    }

    void currentFileEdges()
    {
        // An empty file has no size to divide by, so its complete flag alone decides between 0 and
        // 1.
        QCOMPARE(jobWithFiles({asset(0, false)}).currentFileProgress(), 0.0);
        QCOMPARE(jobWithFiles({asset(0, true)}).currentFileProgress(), 1.0);
        // More sent than the size, as a resumed count can show, stays at one.
        QCOMPARE(jobWithFiles({asset(10, true), asset(10, false, 25)}).currentFileProgress(), 1.0);
        // With nothing left to send, the last file remains the current one; only a job without
        // files has none.
        const UploadJob allDone = jobWithFiles({asset(10, true), asset(20, true)});
        QCOMPARE(allDone.currentFile()->sizeBytes, 20);
        QCOMPARE(allDone.bytesTotal(), 30);
        QVERIFY(UploadJob().currentFile() == nullptr);

        UploadJob checking;
        checking.phase = QStringLiteral("checking");
        checking.progress = 0.7;
        // In the checking phase the stage progress comes from the hashed bytes, not from
        // `progress`. A total of 0 gives 0.0, and later 50 of 200 gives 0.25.
        QCOMPARE(checking.stageProgress(), 0.0);
        checking.checkTotalBytes = 200;
        checking.checkedBytes = 50;
        QCOMPARE(checking.stageProgress(), 0.25);
        checking.phase = QStringLiteral("uploading");
        QCOMPARE(checking.stageProgress(), 0.7);
    }

    // The phase chooses the text only while the status is uploading. Queued, paused, failed and
    // submitted jobs carry phases here that would read differently, and the status wins.
    void stageLabels_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("chinese");
        QTest::addColumn<QString>("english");
        QTest::newRow("submitted") << "submitted"
                                   << "uploading"
                                   << "上传完成"
                                   << "Upload complete";
        QTest::newRow("checking") << "uploading"
                                  << "checking"
                                  << "校验文件"
                                  << "Checking files";
        QTest::newRow("verifying") << "uploading"
                                   << "verifying"
                                   << "确认上传"
                                   << "Finalizing upload";
        QTest::newRow("uploading done") << "uploading"
                                        << "done"
                                        << "上传完成"
                                        << "Upload complete";
        QTest::newRow("uploading") << "uploading"
                                   << "uploading"
                                   << "上传中"
                                   << "Uploading";
        QTest::newRow("queued checking") << "queued"
                                         << "checking"
                                         << "排队"
                                         << "Queued";
        QTest::newRow("paused") << "paused"
                                << "done"
                                << "已暂停"
                                << "Paused";
        QTest::newRow("failed") << "failed"
                                << "verifying"
                                << "失败"
                                << "Failed";
    }

    void stageLabels()
    {
        QFETCH(QString, status);
        QFETCH(QString, phase);
        QFETCH(QString, chinese);
        QFETCH(QString, english);
        UploadJob job;
        // The result is dereferenced unchecked, so a status in the rows must be a name that
        // jobStatusFromName knows.
        job.status = *jobStatusFromName(status);
        job.phase = phase;
        QCOMPARE(job.stageLabel(L10n(true)), chinese);
        QCOMPARE(job.stageLabel(L10n(false)), english);
    }
};

// Starts a core application without a GUI. The moc output is included below because the Q_OBJECT
// class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(ModelsTest)
#include "test_models.moc"
