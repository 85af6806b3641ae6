/*
 * Queues rows for sending, with a limit that applies only to the droppable ones among them. A
 * sender copies a batch from the front and removes it with a separate pop, so rows whose request
 * failed stay in place and in order. The droppable count has to follow each insertion, drop and
 * pop, because it alone decides when a push evicts.
 */
#include "PendingRows.h"

#include <utility>

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

} // namespace

// For example "a b" takes 8 + 1 + 3 + 1 = 13 bytes.
std::size_t requestBytes(const std::string& row) {
    std::size_t bytes = 8;
    for (const char c : row) {
        bytes += unreserved(static_cast<unsigned char>(c)) ? 1 : 3;
    }
    return bytes;
}

PendingRows::PendingRows(std::size_t capacity) : capacity_(capacity) {}

void PendingRows::push(RowTable table, std::string row) {
    if (capacity_ == 0) {
        ++dropped_;
        return;
    }
    if (droppable_ >= capacity_) {
        dropOldest();
    }
    rows_.push_back({table, std::move(row), false});
    ++droppable_;
}

void PendingRows::keep(RowTable table, std::string row) {
    rows_.push_back({table, std::move(row), true});
}

// Of two rows pushed here in turn, the second is sent first.
void PendingRows::pushFront(RowTable table, std::string row) {
    rows_.push_front({table, std::move(row), true});
}

void PendingRows::dropOldest() {
    for (auto it = rows_.begin(); it != rows_.end(); ++it) {
        if (!it->kept) {
            rows_.erase(it);
            --droppable_;
            ++dropped_;
            return;
        }
    }
}

std::size_t PendingRows::takeDropped() { return std::exchange(dropped_, 0); }

std::vector<std::string> PendingRows::frontBatch(std::size_t maxBytes, std::size_t maxRows) const {
    std::vector<std::string> batch;
    std::size_t bytes = 0;
    for (const Row& row : rows_) {
        if (row.table != rows_.front().table || batch.size() >= maxRows) {
            break;
        }
        const std::size_t more = requestBytes(row.text);
        // The first row skips this test, so one larger than `maxBytes` goes alone instead of
        // blocking the queue.
        if (!batch.empty() && bytes + more > maxBytes) {
            break;
        }
        bytes += more;
        batch.push_back(row.text);
    }
    return batch;
}

void PendingRows::pop(std::size_t count) {
    for (; count > 0 && !rows_.empty(); --count) {
        droppable_ -= rows_.front().kept ? 0 : 1;
        rows_.pop_front();
    }
}
