// -*- C++ -*-
#ifndef TOLV_SERVLET_REPLY_
#define TOLV_SERVLET_REPLY_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {

/// One level of an exception reply.
struct ReplyLevel {
    std::string type;
    std::string message;
    bool recoverable = false;
};

/// A failure to answer as an exception reply: the levels from the outermost
/// to the innermost cause. Every level names the servlet as its source.
class ServletError : public std::runtime_error {
public:
    ServletError(std::string type, std::string message, bool recoverable = false);
    ServletError(std::string type, std::string message, const ServletError& cause);

    const std::vector<ReplyLevel>& levels() const { return levels_; }

private:
    std::vector<ReplyLevel> levels_;
};

/// A refusal because the request's user may not do what it asks (another
/// user's producer or table, a declaration without the right to declare);
/// answered 403.
class AccessDenied : public ServletError {
public:
    using ServletError::ServletError;
};

/// A table of texts; a missing value (SQL NULL) is written as an empty cell.
struct ResultTable {
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

/// The source named in every exception reply.
extern const char* const replySource;

/// The reply documents, in the namespace urn:tolv:reply, without white space
/// between elements:
///
///   <reply xmlns="urn:tolv:reply"><resultSet><rowMetaData><column>NAME</column>...
///   </rowMetaData><row><cell>VALUE</cell>...</row>...</resultSet></reply>
///
///   <reply xmlns="urn:tolv:reply"><XMLException type="T" source="S"
///   isRecoverable="false"><message>M</message><cause ...>...</cause></XMLException></reply>
///
/// Texts are escaped. Bytes that an XML 1.0 document cannot carry (control
/// characters other than tab, line feed and carriage return, and bytes that are
/// not part of well-formed UTF-8) are written as U+FFFD; the stored data is
/// unchanged.
std::string resultSetReply(const ResultTable& table);
std::string exceptionReply(const ServletError& error);

/// Writes a result-set document a piece at a time within a bound on its size.
/// Every piece is charged its size in the document, escapes included, before
/// anything is copied: a piece that would take the document past `maxBytes` is
/// refused (false) and leaves it as it was. The document's storage grows at
/// most to the bound.
class ResultSetWriter {
public:
    explicit ResultSetWriter(std::size_t maxBytes = SIZE_MAX);

    /// The columns' names, all of them before the first row.
    bool column(const char* name, std::size_t size);
    /// Starts the next row.
    bool row();
    /// The next cell of the current row; a NULL is written as an empty cell.
    bool cell(const char* text, std::size_t size);
    /// The whole document; the writer is spent.
    std::string finish();

private:
    bool charge(std::size_t cost);
    void endMetaData();

    std::size_t maxBytes_;
    std::size_t charged_; // the document's size once finished, as written so far
    std::string out_;
    bool inRow_ = false;
    bool inMetaData_ = true;
};

/// A one-row, one-column result set.
std::string singleValueReply(const std::string& column, const std::string& value);

/// `text` made safe for an XML text node or attribute value.
std::string xmlEscape(const std::string& text);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_REPLY_
