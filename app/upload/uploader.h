#pragma once

// The `uploader` module: the upload engine that runs one job to its end.
#include "api/api_errors.h"
#include "api/api_types.h"
#include "upload/models.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace ondrel {

class OndrelApi;
class WorkerPools;

// Runs `job` to its end: checks the folder again, hashes its files when it is to be validated, creates or resumes
// the service's upload session, uploads every incomplete file in parts, completes each file and commits. It
// mutates the job in place and calls `onProgress` whenever the job's visible state changed. Ends with the job
// submitted, or fails with PauseRequested (a stop was asked for through the job's `pauseRequested` or `status`)
// or with the failure that stopped it; the job then keeps what it reached, so another run resumes from there.
// Part reads run on `workers->diskReads()` and hashing on `workers->hashing()`; one request is in flight at a time.
QCoro::Task<void> runUpload(std::shared_ptr<const OndrelApi> api, std::shared_ptr<UploadJob> job,
                            std::function<void()> onProgress, std::shared_ptr<WorkerPools> workers);

// Every stop check of a run: PauseRequested when the job is asked to stop or is paused or failed.
void _throwIfPaused(const UploadJob &job);

// Counts `bytes` as sent for `file` and the job, records a speed sample and calls `onProgress`.
void _noteBytes(UploadJob &job, LocalAsset &file, qint64 bytes, const std::function<void()> &onProgress);

// The first entry of the service's file list with exactly this name that is not one of the service's "derived"
// products; null when there is none. Points into `remoteFiles`.
const Json *_matchFile(const Json &remoteFiles, const QString &filename);

// Takes each local file's service id and completeness from the session detail; files it does not list keep theirs.
QCoro::Task<void> _refreshRemote(std::shared_ptr<const OndrelApi> api, std::shared_ptr<UploadJob> job);

} // namespace ondrel
