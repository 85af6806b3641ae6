#ifndef TOLV_CLI_TABLE_H_
#define TOLV_CLI_TABLE_H_

#include <ostream>
#include <string>
#include <vector>

/// A table of texts and how it is written.
///
/// On a terminal the columns are padded to their widths, and when the table is wider than the
/// terminal the widest columns are cut (ending in "…") until it fits, and the last columns left
/// out when even cut they would not; a cell may carry a colour.
/// The header names the columns in capitals on a terminal and as they are given elsewhere.
/// Elsewhere (a pipe, a file) it is tab-separated with a header line and nothing is cut or
/// coloured, so that scripts read every value whole. Widths count characters of UTF-8, not bytes;
/// control characters in a cell (tabs, line breaks) are shown as blanks.
struct Table {
    enum class Colour { None, Green, Red, Yellow, Blue, Dim };

    struct Cell {
        std::string text;
        Colour colour = Colour::None;
    };

    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;

    void add(std::vector<Cell> row) { rows.push_back(std::move(row)); }
};

struct TableStyle {
    bool terminal = false; // padded and cut to `width`, else tab-separated
    bool colour = false;   // on a terminal only
    std::size_t width = 80;
};

void writeTable(std::ostream& out, const Table& table, const TableStyle& style);

/// The number of characters of the UTF-8 text (continuation bytes not counted).
std::size_t displayWidth(const std::string& text);

/// `text` cut to at most `width` characters, ending in "…" when cut.
std::string cutToWidth(const std::string& text, std::size_t width);

#endif // TOLV_CLI_TABLE_H_
