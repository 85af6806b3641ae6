// Reads the table file whole (so that a pipe works), then parses it; an
// offset into the text becomes a line number for the message.
#include "store/TableFile.h"

#include "store/ShippedTables.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace vrk {
namespace servlet {

namespace {

std::size_t lineAt(const std::string& text, std::size_t offset) {
    const auto end = text.begin() + static_cast<std::ptrdiff_t>(std::min(offset, text.size()));
    return 1 + static_cast<std::size_t>(std::count(text.begin(), end, '\n'));
}

// Folds only the ASCII letters, whatever the locale, and keeps other bytes as they are.
std::string lowerCase(std::string text) {
    for (char& c : text)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

std::string fileText(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot read table file " + path + ": " + std::strerror(errno));
    // An ifstream may open a directory and fail only when it is read, so the directory is refused
    // here, where the reason can still be named.
    if (S_ISDIR(status.st_mode))
        throw std::runtime_error("cannot read table file " + path + ": it is a directory");
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read table file " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    // An empty file sets the fail bit on `text` alone, and the result is then an empty string, not
    // an error.
    text << file.rdbuf();
    if (file.bad())
        throw std::runtime_error("cannot read table file " + path + ": read error");
    return text.str();
}

// Where each table was first declared, for the message about a second one.
struct Origin {
    std::string source;
    std::size_t line;
    bool builtIn;
    // An index rather than a pointer, since the vector may move its elements as it grows.
    std::size_t index; // in the list of tables
};

bool sameColumns(const TableDeclaration& a, const TableDeclaration& b) {
    return lowerCase(canonicalColumnList(a.columns)) == lowerCase(canonicalColumnList(b.columns));
}

// Appends the new tables to `tables` and notes their origin in `seen`, which both calls share. It
// throws at the first error.
void readDeclarations(const std::string& text, const std::string& source, bool builtIn,
                      std::vector<TableDeclaration>& tables, std::map<std::string, Origin>& seen) {
    std::vector<TableDeclaration> read;
    try {
        read = parseTableFile(text);
    } catch (const SqlTextError& e) {
        const std::string where = e.offset() == SqlTextError::noOffset
                                      ? source
                                      : source + ":" + std::to_string(lineAt(text, e.offset()));
        throw std::runtime_error(where + ": " + e.what());
    }
    for (auto& table : read) {
        const std::size_t line = lineAt(text, table.offset);
        // emplace leaves an existing entry alone, so `first` then tells of the earlier
        // declaration. tables.size() is read before the push_back below, so it is the index the
        // new table will get.
        const auto [first, isNew] =
            seen.emplace(lowerCase(table.name), Origin{source, line, builtIn, tables.size()});
        if (isNew) {
            tables.push_back(std::move(table));
            continue;
        }
        // A copy of a built-in table (the installed tables.sql given again) declares nothing new.
        if (first->second.builtIn && sameColumns(tables[first->second.index], table))
            continue;
        // Reached by a built-in table with other columns, and by a repeat of the file's own table
        // even when the columns agree.
        throw std::runtime_error(source + ":" + std::to_string(line) + ": table " + table.name +
                                 " is declared twice (first at " + first->second.source + ":" +
                                 std::to_string(first->second.line) + ")");
    }
}

} // namespace

std::vector<TableDeclaration> readTableDeclarations(const std::string& tablesFile) {
    std::vector<TableDeclaration> tables;
    std::map<std::string, Origin> seen;
    // The built-in tables go first, so that the file's tables are compared with them and follow
    // them in the list.
    readDeclarations(shippedTables, "built-in tables", true, tables, seen);
    if (!tablesFile.empty())
        readDeclarations(fileText(tablesFile), tablesFile, false, tables, seen);
    return tables;
}

} // namespace servlet
} // namespace vrk
