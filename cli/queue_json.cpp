/*
 * Flattens one upload job into an ordered JSON object, whose keys come out in the order they are
 * assigned here.
 */
#include "queue_json.h"

namespace ondrel::cli {

nlohmann::ordered_json jobJson(const UploadJob &job)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = job.id.toStdString();
    json["session_id"] = job.sessionId.toStdString();
    json["folder"] = job.folder.toStdString();
    json["status"] = jobStatusName(job.status).toStdString();
    json["stage"] = job.phase.toStdString();
    json["progress"] = job.progress;
    json["bytes_done"] = job.bytesDone;
    json["bytes_total"] = job.bytesTotal();
    // Any status but uploading reports 0.0, so a rate still held by the job is not printed as a
    // live speed.
    json["speed"] = job.status == JobStatusUi::uploading ? job.currentBps : 0.0;
    json["error"] = job.error ? nlohmann::ordered_json(job.error->toStdString()) : nlohmann::ordered_json(nullptr);
    json["upload_id"] = job.uploadId ? nlohmann::ordered_json(*job.uploadId) : nlohmann::ordered_json(nullptr);
    return json;
}

} // namespace ondrel::cli
