// The servlet's readers of producer SQL (INSERT rows, predicates, column lists, table files) on any
// text: a parsed value or SqlTextError, nothing else. What they parse, written back in the accepted
// form, must parse to the same value again.
#include "store/SqlText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace vrk::servlet;

// Doubles each quote inside the text, so that it does not end the literal: it's becomes 'it''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? "''" : std::string(1, c);
  return out + "'";
}

std::string written(const InsertStatement& insert) {
  std::string text = "INSERT into " + insert.table + " VALUES (";
  for (size_t i = 0; i < insert.values.size(); ++i) {
    const SqlValue& value = insert.values[i];
    text += i ? "," : "";
    // A value without text is NULL, which differs from the empty string ''. Numbers go out bare,
    // so that they can be read back as numbers and compare equal to the first parse.
    text += !value.text ? "NULL" : value.isNumber ? *value.text : quoted(*value.text);
  }
  return text + ");";
}

// Two terms give WHERE (a='1' AND b='2'); no terms give the empty text, not an empty pair of
// parentheses. Values are quoted even when they look like numbers.
std::string written(const std::vector<PredicateTerm>& terms) {
  if (terms.empty()) return "";
  std::string text = "WHERE (";
  for (size_t i = 0; i < terms.size(); ++i) text += (i ? " AND " : "") + terms[i].column + "=" + quoted(terms[i].value);
  return text + ")";
}

bool sameTerms(const std::vector<PredicateTerm>& a, const std::vector<PredicateTerm>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].column != b[i].column || a[i].value != b[i].value) return false;
  return true;
}

bool sameColumns(const std::vector<ColumnDeclaration>& a, const std::vector<ColumnDeclaration>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].type != b[i].type) return false;
  return true;
}

// Swallows SqlTextError only. Another exception type leaves the fuzz target and so counts as a
// failure.
template <typename Check>
void ifParsed(Check check) {
  try {
    check();
  } catch (const SqlTextError&) {
  }
}

}  // namespace

// Each reader has its own ifParsed() block, so text that one refuses still reaches the others.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ifParsed([&] {
    InsertStatement insert = parseInsert(text);
    InsertStatement again = parseInsert(written(insert));
    if (again.table != insert.table || again.values != insert.values) std::abort();
  });
  ifParsed([&] {
    std::vector<PredicateTerm> terms = parsePredicate(text);
    if (!sameTerms(parsePredicate(written(terms)), terms)) std::abort();
  });
  ifParsed([&] {
    std::vector<ColumnDeclaration> columns = parseColumnList(text);
    if (!sameColumns(parseColumnList(canonicalColumnList(columns)), columns)) std::abort();
  });
  ifParsed([&] {
    // Table files are not written back; what is checked is that each declared table has a valid
    // identifier as its name and at least one column.
    for (const TableDeclaration& table : parseTableFile(text))
      if (!isIdentifier(table.name) || table.columns.empty()) std::abort();
  });
  return 0;
}
