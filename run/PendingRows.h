#ifndef TOLV_RUN_PENDINGROWS_H_
#define TOLV_RUN_PENDINGROWS_H_

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

/// The table a row goes to: each has a producer of its own.
enum class RowTable { Info, Messages };

/// The rows the monitor has made and the servlet has not yet taken, oldest first. While the
/// servlet cannot be reached the queue keeps the newest `capacity` rows of those pushed with
/// push(); each older one that falls out is counted. Rows pushed with keep() or pushFront() (the
/// start, the end and what follows it) never fall out and do not count against the capacity.
class PendingRows {
public:
    static constexpr std::size_t defaultCapacity = 1000;

    explicit PendingRows(std::size_t capacity = defaultCapacity);

    /// Adds a row at the end; when `capacity` such rows wait already, the oldest is dropped.
    void push(RowTable table, std::string row);
    /// Adds a row at the end that is never dropped.
    void keep(RowTable table, std::string row);
    /// Adds a row at the front (it is sent before every other) that is never dropped.
    void pushFront(RowTable table, std::string row);

    bool empty() const { return rows_.empty(); }
    std::size_t size() const { return rows_.size(); }
    /// Rows dropped because the queue was full, since the last takeDropped().
    std::size_t takeDropped();

    /// The first rows that one request can carry: at least one, then as many rows of the first
    /// row's table as follow it while they fit in `maxBytes` of request parameters and number at
    /// most `maxRows`.
    RowTable frontTable() const { return rows_.front().table; }
    std::vector<std::string> frontBatch(std::size_t maxBytes, std::size_t maxRows) const;
    /// Removes the first `count` rows (taken or given up).
    void pop(std::size_t count);

private:
    struct Row {
        RowTable table;
        std::string text;
        bool kept;
    };
    void dropOldest();

    const std::size_t capacity_;
    std::size_t droppable_ = 0;
    std::deque<Row> rows_;
    std::size_t dropped_ = 0;
};

/// The bytes a row adds to a request: "&insert=" and the row percent-escaped (every byte but
/// letters, digits and "-._~" is written as three).
std::size_t requestBytes(const std::string& row);

#endif // TOLV_RUN_PENDINGROWS_H_
