#pragma once

#include "upload/models.h"

#include <QString>

#include <cstddef>
#include <iterator>
#include <memory>

namespace ondrel {

// A read-only window on a job list: screens and the command line read jobs through it, only the queue's owner
// changes them. It is valid until the list it looks at changes; hold `share(i)` to keep one job across changes.
class JobsView final
{
public:
    class const_iterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = UploadJob;
        using difference_type = std::ptrdiff_t;
        using pointer = const UploadJob *;
        using reference = const UploadJob &;

        const_iterator() = default;
        explicit const_iterator(JobList::const_iterator at) : it(at) {}
        reference operator*() const { return **it; }
        pointer operator->() const { return it->get(); }
        const_iterator &operator++()
        {
            ++it;
            return *this;
        }
        const_iterator operator++(int)
        {
            const const_iterator before = *this;
            ++it;
            return before;
        }
        difference_type operator-(const const_iterator &other) const { return it - other.it; }
        bool operator==(const const_iterator &other) const = default;

    private:
        JobList::const_iterator it;
    };

    JobsView() : list(&emptyList()) {}
    explicit JobsView(const JobList &jobs) : list(&jobs) {}

    std::size_t size() const { return list->size(); }
    bool empty() const { return list->empty(); }
    const UploadJob &operator[](std::size_t index) const { return *(*list)[index]; }
    const UploadJob &at(std::size_t index) const { return *list->at(index); }
    const UploadJob &front() const { return *list->front(); }
    const_iterator begin() const { return const_iterator(list->cbegin()); }
    const_iterator end() const { return const_iterator(list->cend()); }

    // The job itself, read-only, kept alive for the holder even after it leaves the list.
    std::shared_ptr<const UploadJob> share(std::size_t index) const { return list->at(index); }
    // The row of the job with this id, or -1.
    int indexOf(const QString &id) const
    {
        for (std::size_t i = 0; i < list->size(); ++i) {
            if ((*list)[i]->id == id) return static_cast<int>(i);
        }
        return -1;
    }
    const UploadJob *find(const QString &id) const
    {
        const int row = indexOf(id);
        return row < 0 ? nullptr : (*list)[static_cast<std::size_t>(row)].get();
    }

private:
    static const JobList &emptyList()
    {
        static const JobList none;
        return none;
    }

    const JobList *list;
};

} // namespace ondrel
