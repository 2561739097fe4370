// A client process for the kill-and-restart test: restores the application state from a profile folder, signs in,
// queues the given capture folder when its queue is empty, and exits once the job has ended. Prints the job's end.
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "support/coro_wait.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QTimer>

#include <cstdio>

using namespace ondrel;
using ondrel::testing::await;

namespace {

bool ended(const AppState &state)
{
    if (state.jobs().empty()) return false;
    const JobStatusUi status = state.jobs().front().status;
    return status == JobStatusUi::submitted || status == JobStatusUi::failed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 5) {
        std::fprintf(stderr, "usage: upload_child SERVICE PROFILE FOLDER PASSWORD\n");
        return 2;
    }
    const QString service = arguments.at(1);
    AppState state(std::make_shared<JsonFilePreferenceStore>(arguments.at(2)), std::make_shared<MemorySecretStore>(),
                   service);
    await(state.restore());
    // The token lived only in the killed process; the same account signs in again and gets its queue back.
    if (const std::optional<QString> refused = await(state.login(QStringLiteral("collector"), arguments.at(4)))) {
        std::fprintf(stderr, "sign-in refused: %s\n", qUtf8Printable(*refused));
        return 1;
    }
    if (state.jobs().empty()) {
        const DevicePreview preview = await(state.previewFolder(arguments.at(3)));
        std::optional<SelectableLabel> label;
        for (const SelectableLabel &each : await(state.loadLabels())) {
            if (each.level >= 2 && !label) label = each;
        }
        if (!preview.ready || !label) {
            std::fprintf(stderr, "cannot queue: %s\n", qUtf8Printable(preview.message.value_or(QString())));
            return 1;
        }
        NewJob job;
        job.collectorName = preview.collectorName.value_or(QString());
        job.folder = arguments.at(3);
        job.labelId = label->id;
        job.requiredRoles = preview.requiredRoles;
        job.serial = preview.serialNumber.value_or(QString());
        job.sessionId = QStringLiteral("kill-restart");
        state.addJob(std::move(job));
    }
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (ended(state)) QCoreApplication::quit();
    });
    poll.start(50);
    QCoreApplication::exec();
    await([](QFuture<void> shutdown) -> QCoro::Task<void> { co_await shutdown; }(state.shutdown()));
    const UploadJob &job = state.jobs().front();
    std::printf("%s\n", qUtf8Printable(jobStatusName(job.status)));
    return job.status == JobStatusUi::submitted ? 0 : 1;
}
