/*
 * An exception whose cause is flattened into its own message when it is built. The constructors
 * that take a cause all delegate to one that joins the two texts with a separator. A cause that
 * already carries causes brings its whole chain along, and the cause object need not outlive the
 * construction.
 */
#include "info/TolvException"

#include <utility>

namespace vrk {
namespace info {

namespace {
const char* const separatorA = "\n   Caused by:\n   ";
const char* const separatorB = "   \nCaused by:\n   ";
} // namespace

TolvException::TolvException() : m_hascause(false), m_recoverable(false) {}

TolvException::TolvException(std::string msg)
    : m_message(std::move(msg)), m_hascause(false), m_recoverable(false) {}

TolvException::TolvException(std::string msg, const TolvException* e)
    : TolvException(std::move(msg), separatorA, e, std::string(), std::string(), false) {}

TolvException::TolvException(const TolvException* e)
    : TolvException(std::string(), separatorA, e, std::string(), std::string(), false) {}

TolvException::TolvException(std::string msg, std::string type, std::string source)
    : TolvException(std::move(msg), std::move(type), std::move(source), false) {}

TolvException::TolvException(std::string msg, std::string type, std::string source,
                             bool recoverable)
    : m_message(std::move(msg)), m_hascause(false), m_recoverable(recoverable),
      m_type(std::move(type)), m_source(std::move(source)) {}

// The one overload that joins with separatorB, whose blanks come before the line break; code that
// matches on the joined text has to expect both forms.
TolvException::TolvException(std::string msg, const TolvException* e, std::string type,
                             std::string source)
    : TolvException(std::move(msg), separatorB, e, std::move(type), std::move(source), false) {}

TolvException::TolvException(std::string msg, const TolvException* e, std::string type,
                             std::string source, bool recoverable)
    : TolvException(std::move(msg), separatorA, e, std::move(type), std::move(source),
                    recoverable) {}

// Appends the separator and the cause's complete text, read through the
// virtual what() at this moment; nothing else of the cause is kept.
TolvException::TolvException(std::string msg, const char* separator, const TolvException* e,
                             std::string type, std::string source, bool recoverable)
    : m_message(std::move(msg)), m_hascause(true), m_recoverable(recoverable),
      m_type(std::move(type)), m_source(std::move(source)) {
    // Message "A" with cause "B" becomes "A", a line break, "   Caused by:", a line break and "
    // B". A null cause still adds the separator and leaves m_hascause true, with nothing after it.
    m_message += separator;
    m_message += e != nullptr ? e->what() : "";
}

// The pointer refers to this object's own text, so it must not be used after the exception is
// destroyed.
const char* TolvException::what() const noexcept { return m_message.c_str(); }

std::string TolvException::getType() const { return m_type; }

std::string TolvException::getSource() const { return m_source; }

bool TolvException::isRecoverable() const { return m_recoverable; }

} // namespace info
} // namespace vrk
