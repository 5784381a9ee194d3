#pragma once
// The shape every bounded folder listing shares: keep the `limit` smallest
// names seen (a max-heap, so memory stays bounded whatever the folder
// holds), then add them in name order while the answer's JSON fits its
// budget. Entries are records with a `name`; results have `entries` and
// `truncated`.

#include <algorithm>
#include <cstddef>
#include <queue>
#include <vector>

#include "pemu/record/record.hpp"

namespace pemu::pty {

template <class Entry>
class SmallestNames {
  public:
    explicit SmallestNames(std::size_t limit) : limit_(limit) {}

    // False when an entry had to be left out (this one or a greater one).
    bool add(Entry entry) {
        if (held_.size() < limit_) {
            held_.push(std::move(entry));
            return true;
        }
        if (entry.name < held_.top().name) {
            held_.pop();
            held_.push(std::move(entry));
        }
        return false;
    }

    std::vector<Entry> sorted() && {
        std::vector<Entry> out;
        out.reserve(held_.size());
        while (!held_.empty()) {
            out.push_back(held_.top());
            held_.pop();
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

  private:
    struct ByName {
        bool operator()(const Entry& a, const Entry& b) const { return a.name < b.name; }
    };
    std::size_t limit_;
    std::priority_queue<Entry, std::vector<Entry>, ByName> held_;
};

// The answer measured with no entries and `truncated` true, then each entry
// at its own compact JSON and one byte; the first that would pass the budget
// and all after it are left out.
template <class Result, class Entry>
void add_within_budget(Result& result, std::vector<Entry> sorted, std::size_t budget) {
    const bool was_truncated = result.truncated;
    result.truncated = true;
    std::size_t total = record::write_text(result).size();
    result.truncated = was_truncated;
    for (auto& entry : sorted) {
        const std::size_t cost = record::write_text(entry).size() + 1;
        if (total + cost > budget) {
            result.truncated = true;
            return;
        }
        total += cost;
        result.entries.push_back(std::move(entry));
    }
}

}  // namespace pemu::pty
