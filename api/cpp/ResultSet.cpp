/*
 * Holds rows of text and a forward cursor over them. The cursor starts before the first row, so
 * next() must return true before a getter can reach a cell. Getters by name look up the 1-based
 * number in the metadata, then follow the getters by number. An unknown name, a short row and a
 * read before the first row all give an empty text, or 0 as an int.
 */
#include "info/ResultSet"

#include <climits>
#include <cstdlib>
#include <utility>

namespace vrk {
namespace info {

namespace {
// Returned by reference, so it has to outlive the calls that hand it out.
const std::string noCell;

// A cell by 1-based column number, or an empty text when the row has no such cell.
const std::string& cellOf(const std::vector<std::string>& row, int columnNumber) {
    if (columnNumber < 1 || static_cast<std::size_t>(columnNumber) > row.size()) {
        return noCell;
    }
    return row[columnNumber - 1];
}

// atoi's reading, without its undefined behaviour on overflow.
int toInt(const std::string& text) {
    // Leading digits count: "12abc" gives 12, "abc" or an empty text 0.
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}
} // namespace

ResultSet::ResultSet() : currentRow(-1) {}

ResultSet::ResultSet(std::vector<std::string> columnHeaders)
    : currentRow(-1), metaData(std::move(columnHeaders)) {}

void ResultSet::addRow(std::vector<std::string> row) { data.push_back(std::move(row)); }

bool ResultSet::next() {
    // With two rows currentRow goes -1, 0, 1 and the third call gives false. The cursor then stays
    // on the last row, which the getters still read.
    if (static_cast<std::size_t>(currentRow + 1) == data.size()) {
        return false;
    }
    ++currentRow;
    return true;
}

const std::string& ResultSet::currentCell(int columnNumber) const {
    if (currentRow < 0) {
        return noCell;
    }
    return cellOf(data[currentRow], columnNumber);
}

std::string ResultSet::getString(int columnNumber) const { return currentCell(columnNumber); }

std::string ResultSet::getString(const std::string& columnName) const {
    return getString(metaData.getColumnNumber(columnName));
}

int ResultSet::getInt(int columnNumber) const { return toInt(currentCell(columnNumber)); }

int ResultSet::getInt(const std::string& columnName) const {
    return getInt(metaData.getColumnNumber(columnName));
}

ResultSetMetaData ResultSet::getMetaData() const { return metaData; }

std::string ResultSet::toString() const {
    const int columns = metaData.getColumnCount();
    std::string sb = "| ";
    for (int i = 1; i <= columns; ++i) {
        sb += metaData.getColumnName(i);
        sb += " | ";
    }
    sb += '\n';
    for (const auto& row : data) {
        sb += "| ";
        for (int i = 1; i <= columns; ++i) {
            sb += cellOf(row, i);
            sb += " | ";
        }
        sb += '\n';
    }
    return sb;
}

} // namespace info
} // namespace vrk
