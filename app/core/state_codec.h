#pragma once

#include "core/prefs.h"
#include "core/saved_queues.h"
#include "upload/models.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace ondrel {

enum class ThemeMode { light, dark, system };

// What one save writes. Jobs are copies, so that encoding can run off the UI thread while the engine keeps changing
// the live jobs.
struct PrefsSnapshot final
{
    QString server;
    QString customServer;
    QString queueAccount;
    QString username;
    QString displayName;
    bool zh = true;
    ThemeMode themeMode = ThemeMode::dark;
    std::vector<UploadJob> jobs;
    std::vector<std::pair<QString, std::vector<UploadJob>>> savedQueues;
    QString token;
};

// The store's form of a snapshot: the envelope first, then its members in order.
std::vector<PreferenceChange> encodeSnapshot(const PrefsSnapshot &snapshot);

// The store keys that a restore reads.
const QStringList &storedStateKeys();

// Everything a restore takes from the store, decoded (off the UI thread) from the values of storedStateKeys().
struct StoredValues final
{
    std::optional<QString> server;
    std::optional<QString> customServer;
    QString plainToken;
    std::optional<QString> username;
    std::optional<QString> displayName;
    std::optional<QString> queueAccount;
    std::optional<bool> zh;
    std::optional<QString> theme;
    // Absent: the stored form was missing or unreadable, and the current queues stay.
    std::optional<SavedQueues> savedQueues;
    std::optional<JobList> jobs;
    // Stored text that did not load in full, kept aside before the next save replaces it.
    std::optional<QString> unreadableSavedQueues;
    std::optional<QString> unreadableJobs;
};

// Throws FormatError when a member has the wrong type.
StoredValues decodeStoredValues(const PreferenceValues &values);

ThemeMode themeFromName(const QString &name);

} // namespace ondrel
