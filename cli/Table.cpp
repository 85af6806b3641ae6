// Writes a table padded and cut to a terminal, or tab-separated for scripts.
#include "Table.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace {

// Lays out a table in one of two ways, chosen by writeTable from the style. For a pipe or file,
// writeSeparated prints each row as it is, with tabs. For a terminal the work runs in order:
// fittingColumns and firstColumns drop columns that cannot fit, fittedWidths shares out the line
// among the rest, and writeTerminalLine cuts, colours and pads each cell. Both ways blank out
// control characters, and terminal widths are counted with displayWidth.
constexpr std::size_t narrowest = 4; // a column is never cut below this many characters
constexpr std::size_t gap = 2;

bool continuation(unsigned char byte) {
    // UTF-8 continuation bytes have the form 10xxxxxx. Of the three bytes of "…", E2 80 A6, the
    // first starts the character and the other two continue it.
    return (byte & 0xC0) == 0x80;
}

// Replaces byte for byte, so the width stays the same. A tab or line break in a cell would
// otherwise break the row apart, and an escape byte could start a terminal sequence.
std::string blanksForControls(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    }
    return out;
}

const char* colourCode(Table::Colour colour) {
    switch (colour) {
    case Table::Colour::Green: return "\033[32m";
    case Table::Colour::Red: return "\033[31m";
    case Table::Colour::Yellow: return "\033[33m";
    case Table::Colour::Blue: return "\033[34m";
    case Table::Colour::Dim: return "\033[2m";
    case Table::Colour::None: break;
    }
    return "";
}

// Natural widths, then the widest column narrowed one character at a time until the line fits.
std::vector<std::size_t> fittedWidths(const Table& table, std::size_t width) {
    std::vector<std::size_t> widths(table.columns.size());
    for (std::size_t i = 0; i < widths.size(); ++i)
        widths[i] = displayWidth(table.columns[i]);
    for (const auto& row : table.rows) {
        // Cells beyond the last column have no width and are not shown on a terminal.
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], displayWidth(blanksForControls(row[i].text)));
    }
    const auto total = [&] {
        // The test for no columns keeps the unsigned size() - 1 from wrapping around.
        return std::accumulate(widths.begin(), widths.end(), std::size_t{0}) +
               gap * (widths.empty() ? 0 : widths.size() - 1);
    };
    // Widths 10 and 6 with the gap take 18; for a line of 15 the first shrinks to 7, and 7 + 2 + 6
    // fits. Among equally wide columns the leftmost gives way first.
    while (total() > width) {
        const auto widest = std::max_element(widths.begin(), widths.end());
        if (widest == widths.end() || *widest <= narrowest)
            break;
        --*widest;
    }
    return widths;
}

void writeTerminalLine(std::ostream& out, const std::vector<Table::Cell>& cells,
                       const std::vector<std::size_t>& widths, bool colour) {
    std::string line;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const Table::Cell empty;
        const Table::Cell& cell = i < cells.size() ? cells[i] : empty;
        const std::string text = cutToWidth(blanksForControls(cell.text), widths[i]);
        const bool last = i + 1 == widths.size();
        // The text was cut to the column's width, so the unsigned subtraction cannot wrap. "abc"
        // in a column of 7 gets 7 - 3 + 2 = 6 blanks. The padding stays outside the colour codes,
        // which themselves must not count as width.
        const std::string padding(last ? 0 : widths[i] - displayWidth(text) + gap, ' ');
        if (colour && cell.colour != Table::Colour::None)
            line += colourCode(cell.colour) + text + "\033[0m" + padding;
        else
            line += text + padding;
    }
    // Removes the padding left behind when the last cells of a row are empty.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    out << line << '\n';
}

void writeSeparated(std::ostream& out, const Table& table) {
    // One lambda serves both header names and cells; textOf hides their different types.
    const auto line = [&](const auto& cells, auto textOf) {
        for (std::size_t i = 0; i < cells.size(); ++i)
            out << (i ? "\t" : "") << blanksForControls(textOf(cells[i]));
        out << '\n';
    };
    line(table.columns, [](const std::string& name) { return name; });
    for (const auto& row : table.rows)
        line(row, [](const Table::Cell& cell) { return cell.text; });
}

} // namespace

std::size_t displayWidth(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return !continuation(static_cast<unsigned char>(c));
    }));
}

std::string cutToWidth(const std::string& text, std::size_t width) {
    if (displayWidth(text) <= width)
        return text;
    // Needed because the counter below starts at 1 and would never equal 0, so the whole text
    // would be copied.
    if (width == 0)
        return "";
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts = !continuation(static_cast<unsigned char>(text[i]));
        // Stops at the first byte of character number width, leaving one place for the ellipsis
        // and no character split. "abcdef" cut to 4 keeps "abc" and becomes "abc…".
        if (starts && ++characters == width)
            break;
        out += text[i];
    }
    return out + "\xE2\x80\xA6";
}

namespace {

// The columns that fit `width` at their narrowest: the last ones are left out first.
std::size_t fittingColumns(const Table& table, std::size_t width) {
    std::size_t count = table.columns.size();
    // Four columns need 4 * 4 + 3 * 2 = 22 characters, three need 16, so a terminal of 20 keeps
    // three. The first column stays however narrow the terminal is.
    while (count > 1 && count * narrowest + (count - 1) * gap > width)
        --count;
    return count;
}

Table firstColumns(const Table& table, std::size_t count) {
    Table out;
    out.columns.assign(table.columns.begin(), table.columns.begin() + static_cast<long>(count));
    // A row may hold fewer cells than there are columns; the minimum keeps the end iterator inside
    // it.
    for (const auto& row : table.rows)
        out.rows.emplace_back(row.begin(), row.begin() + static_cast<long>(std::min(count, row.size())));
    return out;
}

} // namespace

void writeTable(std::ostream& out, const Table& whole, const TableStyle& style) {
    if (!style.terminal) {
        writeSeparated(out, whole);
        return;
    }
    // Columns are dropped before widths are measured, so that the dropped ones take no room from
    // the rest.
    const Table table = firstColumns(whole, fittingColumns(whole, style.width));
    const std::vector<std::size_t> widths = fittedWidths(table, style.width);
    std::vector<Table::Cell> header;
    for (const auto& name : table.columns) {
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        header.push_back({upper, Table::Colour::None});
    }
    writeTerminalLine(out, header, widths, false);
    for (const auto& row : table.rows)
        writeTerminalLine(out, row, widths, style.colour);
}
