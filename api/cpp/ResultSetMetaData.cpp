/*
 * Maps column numbers to names and back for a result set. Slot 0 of the number list holds a
 * placeholder, so that real columns sit at their 1-based number and 0 is free to mean an unknown
 * name.
 */
#include "info/ResultSetMetaData"

#include <log4cpp/Category.hh>

#include <utility>

namespace vrk {
namespace info {

namespace {
const char* const noHeader = "No Header";

log4cpp::Category& logger() { return log4cpp::Category::getInstance("ResultSetMetaData"); }
} // namespace

ResultSetMetaData::ResultSetMetaData() : columnCount(0) {
    logger().info("Entering Default Constuctor");
    columnsByNumber.emplace_back(noHeader);
    logger().info("Exiting Default Constuctor");
}

ResultSetMetaData::ResultSetMetaData(std::vector<std::string> columnHeaders) : columnCount(0) {
    logger().info("Entering Constuctor");
    columnCount = static_cast<int>(columnHeaders.size());
    columnsByNumber.reserve(columnHeaders.size() + 1);
    columnsByNumber.emplace_back(noHeader);
    for (int i = 1; i <= columnCount; ++i) {
        std::string& header = columnHeaders[i - 1];
        // The name is copied as the key before the move below empties it. With headers A, B, A,
        // the name A ends up at 3, while numbers 1 and 3 both give A.
        columnsByName[header] = i;
        columnsByNumber.push_back(std::move(header));
    }
    logger().info("Exiting Constuctor");
}

int ResultSetMetaData::getColumnCount() const { return columnCount; }

std::string ResultSetMetaData::getColumnName(int columnNumber) const {
    // 0 passes this check and gives the placeholder, even without columns.
    if (columnNumber < 0 || columnNumber > columnCount) {
        return std::string();
    }
    return columnsByNumber[columnNumber];
}

int ResultSetMetaData::getColumnNumber(const std::string& columnName) const {
    auto found = columnsByName.find(columnName);
    return found == columnsByName.end() ? 0 : found->second;
}

} // namespace info
} // namespace vrk
