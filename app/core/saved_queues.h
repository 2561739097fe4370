/*
 * Holds the job lists of the queues that are not active in one flat vector searched by key, so
 * stored order is simply vector order. The owner puts a list in with insert and moves it out again
 * with take, while readers go through a view that holds just a pointer to the same object. That
 * view must therefore not outlive the queues it was built on.
 */
#pragma once

#include "upload/jobs_view.h"
#include "upload/models.h"

#include <QString>
#include <QStringList>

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
    // Null means the key is absent, while a stored empty list gives a non-null pointer. The
    // pointer is good until the next insert, take or clear, which may move or destroy the entries.
    const JobList *find(const QString &scopeKey) const
    {
        const auto it = findEntry(scopeKey);
        return it == entries.end() ? nullptr : &it->jobs;
    }
    // A key already present keeps its place.
    void insert(const QString &scopeKey, JobList jobs)
    {
        // Searched here rather than through findEntry, whose const iterator would not let the list
        // be replaced.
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
        // Moved out before erase destroys the entry. A key taken and inserted again goes to the
        // end: A, B becomes B, A.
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

    // Keys stay unique because insert, the one place that adds an entry, searches first.
    std::vector<Entry> entries;
};

// A read-only window on the saved queues, for screens listing other accounts' and services' jobs.
class SavedQueuesView final
{
public:
    struct Queue
    {
        QString scopeKey;
        JobsView jobs;
    };

    explicit SavedQueuesView(const SavedQueues &queues) : saved(&queues) {}

    qsizetype size() const { return saved->size(); }
    bool isEmpty() const { return saved->isEmpty(); }
    bool contains(const QString &scopeKey) const { return saved->contains(scopeKey); }
    std::optional<JobsView> find(const QString &scopeKey) const
    {
        // Looked up afresh on each call, so the answer follows changes made after the view was
        // built.
        const JobList *jobs = saved->find(scopeKey);
        return jobs ? std::optional<JobsView>(JobsView(*jobs)) : std::nullopt;
    }
    // In stored order.
    std::vector<Queue> queues() const
    {
        std::vector<Queue> all;
        for (const SavedQueues::Entry &entry : *saved)
            all.push_back(Queue{entry.scopeKey, JobsView(entry.jobs)});
        return all;
    }
    QStringList scopeKeys() const
    {
        QStringList keys;
        for (const SavedQueues::Entry &entry : *saved)
            keys.append(entry.scopeKey);
        return keys;
    }

private:
    const SavedQueues *saved;
};

} // namespace ondrel
