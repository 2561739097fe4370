#pragma once

// A job for a capture folder, filed as the wizard files one: the service's preview of the folder's device and the
// first label of level 2 or 3.
#include "capture_maker.h"
#include "core/state.h"
#include "support/coro_wait.h"

#include <stdexcept>
#include <string>

namespace ondrel::testing {

// Throws std::runtime_error with the reason when the folder cannot be queued.
inline NewJob captureJob(AppState &state, const dev::MadeCapture &made, bool validate = false)
{
    const DevicePreview preview = await(state.previewFolder(made.folder));
    if (!preview.ready)
        throw std::runtime_error("the device preview is not ready: " +
                                 preview.message.value_or(QStringLiteral("no message")).toStdString());
    std::optional<SelectableLabel> label;
    for (const SelectableLabel &each : await(state.loadLabels()))
        if (!label && each.level >= 2) label = each;
    if (!label) throw std::runtime_error("no label of level 2 or 3");
    NewJob job;
    job.collectorName = preview.collectorName.value_or(QString());
    job.dataFormat = preview.dataFormat;
    job.folder = made.folder;
    job.labelId = label->id;
    job.labelTitle = label->title;
    job.requiredRoles = preview.requiredRoles;
    job.serial = preview.serialNumber.value_or(made.serial);
    job.sessionId = made.sessionId;
    job.validateAfterUpload = validate;
    return job;
}

// Queues the folder; the new job's id.
inline QString queueCapture(AppState &state, const dev::MadeCapture &made, bool validate = false)
{
    state.addJob(captureJob(state, made, validate));
    return state.jobs().front().id;
}

} // namespace ondrel::testing
