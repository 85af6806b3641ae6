// Hand-written readers for the SQL pieces producers send. A small lexer cuts
// the text into words, quoted texts, numbers and punctuation; each reader then
// walks the tokens of its one accepted form.
#include "store/SqlText.h"

#include <algorithm>

namespace vrk {
namespace servlet {
namespace {

// Every token list closes with one End token, so the Reader can look at the next token without
// checking a bound first.
enum class TokenKind { Word, Text, Number, Punct, End };

struct Token {
    TokenKind kind;
    std::string text; // word as written, unquoted text, number as written, or the punctuation
    // Where the token begins in the source text; for End it is the text's length, so an error
    // about missing text points just past the last character.
    std::size_t offset;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isWordStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isWordChar(char c) {
    return isWordStart(c) || isDigit(c);
}

class Lexer {
public:
    // Keeps a reference to the text, so the text must outlive the Lexer. With allowComments false
    // a "--" is not skipped: its first "-" starts no number, and next() refuses it as an
    // unexpected character.
    Lexer(const std::string& text, bool allowComments)
        : text_(text), allowComments_(allowComments) {}

    std::vector<Token> tokens() {
        std::vector<Token> result;
        result.reserve(32); // a row of a job table takes about 20
        for (;;) {
            skipBlanksAndComments();
            if (pos_ >= text_.size()) {
                result.push_back({TokenKind::End, "", pos_});
                return result;
            }
            result.push_back(next());
        }
    }

private:
    void skipBlanksAndComments() {
        while (pos_ < text_.size()) {
            if (isBlank(text_[pos_])) {
                ++pos_;
            } else if (allowComments_ && text_.compare(pos_, 2, "--") == 0) {
                // Stops at the newline itself, which the next round then skips as a blank.
                while (pos_ < text_.size() && text_[pos_] != '\n')
                    ++pos_;
            } else {
                return;
            }
        }
    }

    // Needs at least one character left; tokens() makes sure of it by skipping blanks and testing
    // for the end before each call. The first character alone decides the token's kind, except
    // that a sign also needs a look at the one after it.
    Token next() {
        const std::size_t start = pos_;
        const char c = text_[pos_];
        if (isWordStart(c)) {
            while (pos_ < text_.size() && isWordChar(text_[pos_]))
                ++pos_;
            return {TokenKind::Word, text_.substr(start, pos_ - start), start};
        }
        if (c == '\'')
            return quotedText();
        // A sign belongs to a number only when a digit or a point follows at once, so "-5" is one
        // token while "- 5" is refused.
        if (isDigit(c) || c == '.' || ((c == '-' || c == '+') && startsNumberAt(pos_ + 1)))
            return number();
        if (c == '(' || c == ')' || c == ',' || c == '=' || c == ';') {
            ++pos_;
            return {TokenKind::Punct, std::string(1, c), start};
        }
        throw SqlTextError("unexpected character at offset " + std::to_string(start), start);
    }

    bool startsNumberAt(std::size_t at) const {
        return at < text_.size() && (isDigit(text_[at]) || text_[at] == '.');
    }

    // Reads up to the closing apostrophe and undoubles those inside. For 'it''s' the first
    // apostrophe found ends "it"; another follows at once, so one is added and reading goes on;
    // the next one found ends "s" and stands alone, which gives it's. The text '' gives an empty
    // value, not NULL.
    Token quotedText() {
        const std::size_t start = pos_++;
        std::string value;
        for (;;) {
            const std::size_t quote = text_.find('\'', pos_);
            if (quote == std::string::npos)
                throw SqlTextError("unterminated quoted text at offset " + std::to_string(start), start);
            value.append(text_, pos_, quote - pos_);
            pos_ = quote + 1;
            if (pos_ < text_.size() && text_[pos_] == '\'') {
                value += '\'';
                ++pos_;
            } else {
                return {TokenKind::Text, std::move(value), start};
            }
        }
    }

    // [sign] digits [. digits] [e [sign] digits], or [sign] . digits [...]
    Token number() {
        const std::size_t start = pos_;
        if (text_[pos_] == '-' || text_[pos_] == '+')
            ++pos_;
        const std::size_t integerDigits = digits();
        std::size_t fractionDigits = 0;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            fractionDigits = digits();
        }
        // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "-."
        // are refused.
        if (integerDigits + fractionDigits == 0)
            throw SqlTextError("malformed number at offset " + std::to_string(start), start);
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+'))
                ++pos_;
            // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
            if (digits() == 0)
                throw SqlTextError("malformed number at offset " + std::to_string(start), start);
        }
        // Without this check "12abc" would be cut into the number 12 and the word abc instead of
        // being refused as one malformed number.
        if (pos_ < text_.size() && isWordChar(text_[pos_])) {
            throw SqlTextError("malformed number at offset " + std::to_string(start), start);
        }
        return {TokenKind::Number, text_.substr(start, pos_ - start), start};
    }

    std::size_t digits() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && isDigit(text_[pos_]))
            ++pos_;
        return pos_ - start;
    }

    const std::string& text_;
    const bool allowComments_;
    std::size_t pos_ = 0;
};

// Walks a token list; every expect* either consumes the token it names or throws.
class Reader {
public:
    // The list must end with an End token, as Lexer::tokens() leaves it; peek() indexes without a
    // bound check.
    explicit Reader(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    const Token& peek() const { return tokens_[pos_]; }
    bool atEnd() const { return peek().kind == TokenKind::End; }
    std::size_t offset() const { return peek().offset; }

    // Looks at one character because the lexer makes a Punct token of exactly one.
    bool acceptPunct(char c) {
        if (peek().kind == TokenKind::Punct && peek().text[0] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Matches unquoted words alone: the quoted text 'NULL' is a Text token and never passes for
    // the keyword.
    bool acceptKeyword(const char* keyword) {
        if (peek().kind == TokenKind::Word && equalsNoCase(peek().text, keyword)) {
            ++pos_;
            return true;
        }
        return false;
    }

    void expectPunct(char c) {
        if (!acceptPunct(c))
            fail(std::string("expected \"") + c + "\"");
    }
    void expectKeyword(const char* keyword) {
        if (!acceptKeyword(keyword))
            fail(std::string("expected ") + keyword);
    }
    // Keywords are not set apart from names, so a table may be called VALUES. The length limit of
    // isIdentifier applies here too.
    std::string expectIdentifier(const char* what) {
        if (peek().kind != TokenKind::Word || !isIdentifier(peek().text))
            fail(std::string("expected ") + what);
        return tokens_[pos_++].text;
    }
    // Must not be called on the End token, since peek() would then read past the list; callers
    // check the token's kind first. The reference stays good as long as the Reader, whose list
    // never changes size.
    const Token& take() { return tokens_[pos_++]; }
    // The text of the next token, moved out of the list.
    std::string takeText() { return std::move(tokens_[pos_++].text); }
    // Counts the End token as well.
    std::size_t remaining() const { return tokens_.size() - pos_; }
    void expectEnd() {
        if (!atEnd())
            fail("unexpected text after the end");
    }

    // Blames the next unread token, so a caller must fail before it consumes the token it objects
    // to.
    [[noreturn]] void fail(const std::string& what) const {
        throw SqlTextError(what + " at offset " + std::to_string(peek().offset), peek().offset);
    }

private:
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
};

// A number's text is kept as written and marked by the flag alone, so 1.0 and 1 remain different
// texts. Only an unquoted NULL gives a value without text.
SqlValue readValue(Reader& reader) {
    const Token& token = reader.peek();
    if (token.kind == TokenKind::Text)
        return {reader.takeText(), false};
    if (token.kind == TokenKind::Number)
        return {reader.takeText(), true};
    if (reader.acceptKeyword("NULL"))
        return {std::nullopt, false};
    reader.fail("expected a quoted text, a number or NULL");
}

PredicateTerm readTerm(Reader& reader) {
    PredicateTerm term;
    term.column = reader.expectIdentifier("a column name");
    reader.expectPunct('=');
    const Token& token = reader.peek();
    // NULL arrives as a Word and is refused here, so a term has a text to compare with in every
    // case.
    if (token.kind != TokenKind::Text && token.kind != TokenKind::Number)
        reader.fail("expected a quoted text");
    term.value = reader.take().text;
    return term;
}

std::vector<ColumnDeclaration> readColumnList(Reader& reader) {
    static const char* const types[] = {"TEXT", "INTEGER", "REAL", "NUMERIC"};
    std::vector<ColumnDeclaration> columns;
    do {
        ColumnDeclaration column;
        column.name = reader.expectIdentifier("a column name");
        // Anything but a word becomes an empty string, which matches no type and so fails just
        // below.
        const std::string type = reader.peek().kind == TokenKind::Word ? reader.peek().text : "";
        const auto known = std::find_if(std::begin(types), std::end(types),
                                        [&](const char* t) { return equalsNoCase(type, t); });
        if (known == std::end(types))
            reader.fail("expected a column type (TEXT, INTEGER, REAL or NUMERIC)");
        reader.take();
        // Takes the spelling from the list above, so "text" is stored as TEXT, the upper case that
        // ColumnDeclaration promises.
        column.type = *known;
        // This error and the two below carry no offset; parseTableFile adds the one of the
        // statement they occur in.
        if (isReservedColumnName(column.name))
            throw SqlTextError("reserved column name: " + column.name);
        // Case does not tell columns apart: "a TEXT, A REAL" is refused.
        for (const auto& earlier : columns) {
            if (equalsNoCase(earlier.name, column.name))
                throw SqlTextError("column declared twice: " + column.name);
        }
        columns.push_back(column);
        // Tested after the column is added, so 128 columns pass and the 129th throws.
        if (columns.size() > maxColumns)
            throw SqlTextError("more than " + std::to_string(maxColumns) + " columns");
    } while (reader.acceptPunct(','));
    return columns;
}

} // namespace

namespace {
// ASCII only, as SQL folds the case of names; no locale is consulted.
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

bool equalsNoCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal is given no end for b and would otherwise
    // read past a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

std::string toLower(std::string text) {
    for (char& c : text)
        c = asciiLower(c);
    return text;
}

bool isReservedColumnName(const std::string& name) {
    // PostgreSQL's system columns are on every table it holds.
    for (const char* reserved : {"rowid", "oid", "_rowid_", "tolvProducerId", "xmin", "xmax",
                                 "cmin", "cmax", "ctid", "tableoid"}) {
        if (equalsNoCase(name, reserved))
            return true;
    }
    return false;
}

// The name a"b becomes "a""b".
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

bool isIdentifier(const std::string& name) {
    // The test for an empty name must come before name[0] is looked at.
    return !name.empty() && name.size() <= maxIdentifierLength && isWordStart(name[0]) &&
           std::all_of(name.begin(), name.end(), isWordChar);
}

// The parentheses must hold at least one value, and nothing but a single ";" may follow them.
InsertStatement parseInsert(const std::string& statement) {
    Reader reader(Lexer(statement, false).tokens());
    InsertStatement insert;
    reader.expectKeyword("INSERT");
    reader.expectKeyword("INTO");
    insert.table = reader.expectIdentifier("a table name");
    reader.expectKeyword("VALUES");
    reader.expectPunct('(');
    // Three values leave 3 values, 2 commas, ")" and End, 7 tokens, and 7 / 2 reserves 3; a
    // closing ";" makes it 4.
    insert.values.reserve(reader.remaining() / 2); // a value and a comma each
    do {
        insert.values.push_back(readValue(reader));
    } while (reader.acceptPunct(','));
    reader.expectPunct(')');
    reader.acceptPunct(';');
    reader.expectEnd();
    return insert;
}

std::vector<PredicateTerm> parsePredicate(const std::string& predicate) {
    Reader reader(Lexer(predicate, false).tokens());
    std::vector<PredicateTerm> terms;
    if (reader.atEnd())
        return terms;
    reader.expectKeyword("WHERE");
    // Remembered so that a ")" is demanded exactly when a "(" was opened.
    const bool parenthesised = reader.acceptPunct('(');
    do {
        terms.push_back(readTerm(reader));
    } while (reader.acceptKeyword("AND"));
    if (parenthesised)
        reader.expectPunct(')');
    reader.expectEnd();
    return terms;
}

std::vector<ColumnDeclaration> parseColumnList(const std::string& tableDesc) {
    Reader reader(Lexer(tableDesc, false).tokens());
    auto columns = readColumnList(reader);
    reader.expectEnd();
    return columns;
}

std::vector<TableDeclaration> parseTableFile(const std::string& text) {
    Reader reader(Lexer(text, true).tokens());
    std::vector<TableDeclaration> tables;
    while (!reader.atEnd()) {
        TableDeclaration table;
        // Taken before CREATE is consumed, so it marks the start of the statement.
        table.offset = reader.offset();
        try {
            reader.expectKeyword("CREATE");
            reader.expectKeyword("TABLE");
            table.name = reader.expectIdentifier("a table name");
            reader.expectPunct('(');
            table.columns = readColumnList(reader);
            reader.expectPunct(')');
            reader.expectPunct(';');
        } catch (const SqlTextError& e) {
            // An error that knows its place goes on unchanged; one without, such as a column
            // declared twice, is thrown again with the place of its CREATE.
            if (e.offset() != SqlTextError::noOffset)
                throw;
            throw SqlTextError(e.what(), table.offset);
        }
        tables.push_back(table);
    }
    return tables;
}

// Turns the columns of "a text,b real" into "a TEXT, b REAL".
std::string canonicalColumnList(const std::vector<ColumnDeclaration>& columns) {
    std::string text;
    for (const auto& column : columns) {
        if (!text.empty())
            text += ", ";
        text += column.name + " " + column.type;
    }
    return text;
}

} // namespace servlet
} // namespace vrk
