#pragma once

#include "upload/models.h"

#include <QString>

#include <algorithm>
#include <optional>
#include <vector>

namespace ondrel {

// Queues that are not active, by scope key, in the order their keys were first stored (the persisted order).
class SavedQueues final
{
public:
    struct Entry
    {
        QString scopeKey;
        JobList jobs;
    };

    bool contains(const QString &scopeKey) const { return findEntry(scopeKey) != entries.end(); }
    const JobList *find(const QString &scopeKey) const
    {
        const auto it = findEntry(scopeKey);
        return it == entries.end() ? nullptr : &it->jobs;
    }
    // A key already present keeps its place.
    void insert(const QString &scopeKey, JobList jobs)
    {
        const auto it =
            std::find_if(entries.begin(), entries.end(), [&](const Entry &e) { return e.scopeKey == scopeKey; });
        if (it != entries.end())
            it->jobs = std::move(jobs);
        else
            entries.push_back(Entry{scopeKey, std::move(jobs)});
    }
    std::optional<JobList> take(const QString &scopeKey)
    {
        const auto it =
            std::find_if(entries.begin(), entries.end(), [&](const Entry &e) { return e.scopeKey == scopeKey; });
        if (it == entries.end()) return std::nullopt;
        JobList jobs = std::move(it->jobs);
        entries.erase(it);
        return jobs;
    }
    void clear() { entries.clear(); }
    bool isEmpty() const { return entries.empty(); }
    qsizetype size() const { return static_cast<qsizetype>(entries.size()); }

    std::vector<Entry>::const_iterator begin() const { return entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries.end(); }

private:
    std::vector<Entry>::const_iterator findEntry(const QString &scopeKey) const
    {
        return std::find_if(entries.begin(), entries.end(), [&](const Entry &e) { return e.scopeKey == scopeKey; });
    }

    std::vector<Entry> entries;
};

} // namespace ondrel
