#pragma once

// A profile signed in to a service, with a long queue of finished jobs in its stored state, for the benchmarks that
// start from a heavy profile.
#include "core/prefs.h"
#include "core/secrets.h"
#include "core/state.h"
#include "core/task_wait.h"
#include "upload/models.h"
#include "upload_bench_support.h"

#include <QDir>
#include <QFile>

#include <memory>
#include <stdexcept>

namespace ondrel::bench {

// The preference file a JsonFilePreferenceStore keeps in its folder.
inline const QString storeFile = QStringLiteral("preferences.json");

// Signs in once as "collector", then writes `jobCount` finished jobs of `filesPerJob` files of `fileBytes` into that
// account's queue in the stored state, through the model, so the stored text is exactly what the client writes.
inline void seedProfile(const QString &service, const QString &folder,
                        const std::shared_ptr<MemorySecretStore> &secrets, const char *password, int jobCount,
                        int filesPerJob, long long fileBytes)
{
    using Json = nlohmann::ordered_json;
    {
        AppState state(std::make_shared<JsonFilePreferenceStore>(folder), secrets, service);
        waitForTask(state.restore());
        if (const auto refused = waitForTask(state.login(QStringLiteral("collector"), QString::fromLatin1(password))))
            throw std::runtime_error("sign-in refused: " + refused->toStdString());
        waitForTask(awaitFuture(state.shutdown()));
    }
    Json array = Json::array();
    for (int i = 0; i < jobCount; ++i)
        array.push_back(finishedJob(i, filesPerJob, fileBytes));
    const std::string jobs = jobListToJson(jobListFromJson(array)).dump();

    QFile file(QDir(folder).filePath(storeFile));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("no store was written");
    Json store = Json::parse(file.readAll().toStdString());
    file.close();
    Json envelope = Json::parse(store.at("upload_state_v2").get<std::string>());
    envelope["jobs"] = jobs;
    store["upload_state_v2"] = envelope.dump();
    store["jobs"] = jobs;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot seed the store");
    file.write(QByteArray::fromStdString(store.dump()));
}

} // namespace ondrel::bench
