/*
 * Generates result-set replies of a chosen size and parses XML text with a plain Xerces-C DOM
 * parser, with or without a schema. A SAXParseException leaves bareDomParse as std::runtime_error,
 * so that callers need no Xerces types.
 */
#include "XmlReference.h"

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include <stdexcept>

namespace tolv::bench {

using namespace xercesc;

std::string resultSetReply(std::size_t rows) {
  std::string xml =
      "<reply xmlns=\"urn:tolv:reply\"><resultSet><rowMetaData><column>id</column><column>name</column>"
      "<column>value</column><column>time</column></rowMetaData>";
  // A row takes 94 characters plus its number three times: 97 for row 1, 109 for row 10000.
  // Reserving 110 spares regrowth up to five-digit row numbers.
  xml.reserve(xml.size() + rows * 110);
  for (std::size_t i = 0; i < rows; ++i) {
    std::string n = std::to_string(i + 1);
    xml += "<row><cell>" + n + "</cell><cell>counter-" + n + "</cell><cell>value of row " + n +
           "</cell><cell>1700000000</cell></row>";
  }
  return xml + "</resultSet></reply>";
}

std::string replySchemaPath() { return TOLV_REPLY_SCHEMA; }

namespace {

// Owns the XMLCh copy of a string, which Xerces allocates and must release itself.
class Transcoded {
 public:
  explicit Transcoded(const char* text) : text_(XMLString::transcode(text)) {}
  ~Transcoded() { XMLString::release(&text_); }
  const XMLCh* get() const { return text_; }

 private:
  XMLCh* text_;
};

}  // namespace

std::size_t bareDomParse(const std::string& text, bool validating, const std::string& schemaPath) {
  // Has to come before any other use of Xerces, the parser's construction included.
  XMLPlatformUtils::Initialize();
  MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "bench");
  XercesDOMParser parser;
  HandlerBase errors;  // throws on error and fatal error
  parser.setDoNamespaces(true);
  if (validating) {
    Transcoded location(("urn:tolv:reply " + schemaPath).c_str());
    parser.setExternalSchemaLocation(location.get());
    parser.setDoSchema(true);
    parser.setValidationScheme(XercesDOMParser::Val_Always);
  } else {
    parser.setValidationScheme(XercesDOMParser::Val_Never);
  }
  parser.setIncludeIgnorableWhitespace(false);
  parser.setErrorHandler(&errors);
  try {
    parser.parse(source);
  } catch (const SAXParseException& e) {
    // The message is copied into a std::string so that the transcoded buffer can be released
    // before the throw.
    char* message = XMLString::transcode(e.getMessage());
    std::string what = message;
    XMLString::release(&message);
    throw std::runtime_error("bare parse: " + what);
  }
  DOMDocument* document = parser.getDocument();
  if (!document || !document->getDocumentElement()) throw std::runtime_error("bare parse: no document");
  // The parser owns the document, so the count is taken while it lives. For a resultSetReply text
  // it is 1, the resultSet element, whatever the number of rows.
  return document->getDocumentElement()->getChildNodes()->getLength();
}

}  // namespace tolv::bench
