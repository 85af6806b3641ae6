#include "info/XMLConverter"

#include "MarkupWalk.h"
#include "info/LogText"
#include "info/MsgCat"
#include "info/PropertyGetter"
#include "info/ServletConnection"

#include <log4cpp/Category.hh>
#include <propertyutil/Properties>

#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/dom/DOMNode.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <utility>
#include <vector>

namespace vrk {
namespace info {

using namespace xercesc;

namespace {

const char* const memBufId = "memBufId";
const XercesDOMParser::ValSchemes valScheme = XercesDOMParser::Val_Always;
const char16_t* const schemaNamespace = u"urn:tolv:reply";
const char* const converterException = "XMLConverterException";
const char* const apiSource = "API";
/// What TolvException writes between a message and the text of its cause.
const char* const causeSeparator = "\n   Caused by:\n   ";

log4cpp::Category& logger() { return log4cpp::Category::getInstance("XMLConverter"); }

TolvException converterFailure(const std::string& message) {
    return TolvException(message, converterException, apiSource);
}

/// UTF-16 from the parser to UTF-8 bytes; a lone surrogate becomes U+FFFD.
void appendUtf8(std::string& out, const XMLCh* text) {
    for (const XMLCh* p = text; *p != 0; ++p) {
        unsigned long code = *p;
        if (code >= 0xD800 && code <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
}

std::string utf8(const XMLCh* text) {
    std::string out;
    if (text != nullptr) appendUtf8(out, text);
    return out;
}

/// The parser's text for a UTF-8 string; owned by the returned object.
TranscodeFromStr parserText(const std::string& text) {
    return TranscodeFromStr(reinterpret_cast<const XMLByte*>(text.c_str()), text.size(), "UTF-8");
}

/// The local name of an element (whatever its namespace), the node name of
/// any other node.
std::string nameOf(const DOMNode* node) {
    const XMLCh* local = node->getLocalName();
    return utf8(local != nullptr ? local : node->getNodeName());
}

bool hasLocalName(const DOMNode* node, const XMLCh* name) {
    const XMLCh* local = node->getLocalName();
    return XMLString::equals(local != nullptr ? local : node->getNodeName(), name);
}

/// The value of the node's first child; the empty text when there is no
/// child or the child has no value (an empty element, a nested element).
std::string firstChildText(const DOMNode* node) {
    const DOMNode* child = node != nullptr ? node->getFirstChild() : nullptr;
    return child != nullptr ? utf8(child->getNodeValue()) : std::string();
}

std::string attributeOf(const DOMNode* node, const XMLCh* name) {
    if (node->getNodeType() != DOMNode::ELEMENT_NODE) return std::string();
    return utf8(static_cast<const DOMElement*>(node)->getAttribute(name));
}

/// Calls visit for every element under and including root, in document order,
/// without recursion (replies may nest deeply).
template <typename Visit>
void forEachElement(const DOMNode* root, Visit visit) {
    const DOMNode* node = root;
    while (node != nullptr) {
        if (node->getNodeType() == DOMNode::ELEMENT_NODE) visit(node);
        if (const DOMNode* child = node->getFirstChild()) {
            node = child;
            continue;
        }
        while (node != root && node->getNextSibling() == nullptr) node = node->getParentNode();
        node = node == root ? nullptr : node->getNextSibling();
    }
}

std::size_t childCount(const DOMNode* node) {
    std::size_t count = 0;
    for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
        ++count;
    }
    return count;
}

/// The name under which the parser asks for the configured schema; the
/// resolver maps it to the schema's file, so that the file's path never has to
/// pass through the parser's URI handling (blanks, "%", "file:" and the like).
const char16_t* const schemaToken = u"tolv-reply-schema";

/// Lets the parser read the configured schema and nothing else: no external
/// entity, no external DTD, no schema a reply names itself. With default
/// resolution disabled, a null answer leaves the resource unread.
class SchemaOnlyResolver : public XMLEntityResolver {
public:
    explicit SchemaOnlyResolver(const XMLCh* schemaFile) : schemaFile(schemaFile) {}

    InputSource* resolveEntity(XMLResourceIdentifier* resource) override {
        const bool isSchema = resource->getResourceIdentifierType() == XMLResourceIdentifier::SchemaGrammar;
        if (!isSchema || !XMLString::equals(resource->getSystemId(), schemaToken)) return nullptr;
        return new LocalFileInputSource(schemaFile);
    }

private:
    const XMLCh* schemaFile;
};

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

/// The length of the URI scheme that `text` begins with ("file" for
/// "file:///x"), or 0 when it begins with none and is a plain path.
std::size_t schemeLength(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isSchemeCharacter(text[i], i == 0)) ++i;
    return i > 0 && i < text.size() && text[i] == ':' ? i : 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// The path of a file URI's path part with its %XX escapes decoded; empty
/// when an escape is malformed or stands for a NUL byte.
std::string decodedPath(const std::string& path) {
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded += path[i];
            continue;
        }
        const int high = i + 2 < path.size() ? hexValue(path[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(path[i + 2]) : -1;
        if (low < 0 || (high == 0 && low == 0)) return std::string();
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

TolvException unusableSchemaLocation(const std::string& location) {
    return converterFailure("Cannot use schemaLocation " + location +
                            ": it must name a regular local file, by a path or a file: URI");
}

/// The path that a plain path or a local file URI names (see schemaFileOf).
std::string localPathOf(const std::string& location) {
    const std::size_t scheme = schemeLength(location);
    if (scheme == 0) return location;
    if (cmp_nocase(location.substr(0, scheme), "file") != 0) throw unusableSchemaLocation(location);
    std::string rest = location.substr(scheme + 1);
    if (rest.compare(0, 2, "//") == 0) {
        const std::size_t pathStart = rest.find('/', 2);
        const std::string host = rest.substr(2, pathStart == std::string::npos ? std::string::npos : pathStart - 2);
        if (pathStart == std::string::npos || (!host.empty() && cmp_nocase(host, "localhost") != 0)) {
            throw unusableSchemaLocation(location);
        }
        rest = rest.substr(pathStart);
    }
    const std::string path = rest.empty() || rest[0] != '/' ? std::string() : decodedPath(rest);
    if (path.empty()) throw unusableSchemaLocation(location);
    return path;
}

/// The local file that a "schemaLocation" names: a plain path as it stands
/// (relative to the working directory), or the path of a file URI
/// ("file:///path", "file://localhost/path" or "file:/path", %XX escapes
/// decoded). Any other scheme, and a file URI naming another host, is refused:
/// the schema is only ever read from a local file, never over the network. So
/// is an existing file that is not a regular one (a FIFO would hold every
/// parse, a device feed it without end); a missing file is left to the
/// parser, which reports it.
std::string schemaFileOf(const std::string& location) {
    const std::string path = localPathOf(location);
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) throw unusableSchemaLocation(location);
    return path;
}

/// The "schemaLocation" of XMLConverter.props. A file that cannot be loaded,
/// no store at all and a missing key all end in the same exception.
std::string readSchemaLocation(log4cpp::Category& log) {
    std::string reason;
    try {
        PropertyGetter getter("XMLConverter");
        const Properties* properties = getter.getProperties();
        const char* value = properties != nullptr ? Properties_getProperty(properties, "schemaLocation") : nullptr;
        if (value != nullptr) return value;
        reason = properties == nullptr ? "no properties directory, neither HEAD_PATH nor HOME is set"
                                       : "no schemaLocation in the properties";
    } catch (const std::exception& e) {
        reason = e.what();
    }
    log.info("%s %s", "cpp error loading props  for XMLConverter", LogText::printable(reason).c_str());
    throw TolvException(MsgCat::MSG11 + "XMLConverter", converterException, apiSource);
}

void writeReport(const char* heading, const SAXParseException& e) {
    std::cerr << heading << ", line " << e.getLineNumber() << ", char " << e.getColumnNumber()
              << "\n  Exception message:" << LogText::printable(utf8(e.getMessage())) << std::endl;
}

} // namespace

int cmp_nocase(const std::string& s, const std::string& s2) { return compare_nocase(s, s2); }

XMLConverter::Helper::Helper(std::string type, std::string message, bool isRecoverable, std::string source)
    : message(std::move(message)), isRecoverable(isRecoverable), source(std::move(source)),
      type(std::move(type)) {}

void XMLConverter::DocumentRelease::operator()(DOMDocument* document) const { document->release(); }

XMLConverter::XMLConverter() {
    log4cpp::Category& log = logger();
    log.info("cpp entering XMLConverter::XMLConverter ");
    schemaLocation = readSchemaLocation(log);
    log.info("cpp schemaLocation " + LogText::url(schemaLocation));
    schemaFile = schemaFileOf(schemaLocation);
    log.info("cpp exiting XMLConverter::XMLConverter ");
}

XMLConverter::~XMLConverter() = default;

void XMLConverter::warning(const SAXParseException& e) { writeReport("\nWarning in parsing \n", e); }

void XMLConverter::error(const SAXParseException& e) { writeReport("\nError in parsing \n", e); }

void XMLConverter::fatalError(const SAXParseException& e) {
    writeReport("\nFatal Error in parsing \n", e);
    if (parseFailure.empty()) {
        parseFailure = "Problem parsing reply, line " + std::to_string(e.getLineNumber()) + ", char " +
                       std::to_string(e.getColumnNumber()) + ": " + utf8(e.getMessage());
    }
}

void XMLConverter::resetErrors() {}

XMLConverter::Document XMLConverter::DOMParse(const std::string& q) {
    log4cpp::Category& log = logger();
    log.info("cpp entering XMLConverter::DOMParse ");
    parseFailure.clear();
    try {
        XMLPlatformUtils::Initialize();
    } catch (const XMLException& e) {
        std::cerr << "Error during initialization! Message:\n" << utf8(e.getMessage()) << std::endl;
        // Without a platform the parser cannot even be built.
        parseFailure = "Problem parsing reply: the XML platform cannot be initialised: " + utf8(e.getMessage());
        return nullptr;
    }

    const std::size_t length = std::min(q.find('\0'), q.size());
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(q.data()), length, memBufId, false);
    Document document;
    bool threw = true;
    try {
        const TranscodeFromStr schema = parserText(schemaFile);
        const std::u16string schemaPair = std::u16string(schemaNamespace) + u" " + schemaToken;
        SchemaOnlyResolver resolver(schema.str());
        SecurityManager limits;

        XercesDOMParser parser;
        parser.setExternalSchemaLocation(schemaPair.c_str());
        parser.setDoNamespaces(true);
        parser.setDoSchema(true);
        parser.setValidationScheme(valScheme);
        parser.setIncludeIgnorableWhitespace(false);
        parser.setErrorHandler(this);
        parser.setValidationSchemaFullChecking(false);
        parser.useCachedGrammarInParse(false);
        parser.cacheGrammarFromParse(false);
        parser.setLoadExternalDTD(false);
        parser.setDisableDefaultEntityResolution(true);
        parser.setXMLEntityResolver(&resolver);
        parser.setCreateEntityReferenceNodes(false);
        parser.setSecurityManager(&limits);
        parser.parse(source);
        threw = false;
        document.reset(parser.adoptDocument());
    } catch (const XMLException& e) {
        std::cerr << "\nError during parsing memory stream: Message: " << LogText::printable(utf8(e.getMessage()))
                  << std::endl;
        parseFailure = "Problem parsing reply: " + utf8(e.getMessage());
    } catch (const DOMException& e) {
        std::cerr << "\n DOM error occured during parsing memory stream: DOMException code: " << e.code
                  << std::endl;
        parseFailure = "Problem parsing reply: DOMException code " + std::to_string(e.code);
    } catch (...) {
        std::cerr << "\nSome Error during parsing memory stream:\n" << std::endl;
        parseFailure = "Problem parsing reply: unknown parser failure";
    }
    if (threw) log.info("cpp exiting XMLConverter::DOMParse");
    return document;
}

bool XMLConverter::isExceptionReply(const std::string& reply) {
    return cmp_nocase(MarkupWalk(reply).firstChildName(), "XMLException") == 0;
}

bool XMLConverter::isReplyDocument(const std::string& reply) { return MarkupWalk(reply).rootName() == "reply"; }

ResultSet XMLConverter::convertXMLResponse(std::string xml) {
    log4cpp::Category& log = logger();
    log.info("%s %s", "cpp entering XMLConverter::convertXMLResponse for :", LogText::printable(xml).c_str());
    if (xml.empty() || cmp_nocase(xml, "no text") == 0 || xml == "\n") throw converterFailure(MsgCat::MSG8);
    if (xml.size() > maxReplyBytes) {
        throw converterFailure("Reply of " + std::to_string(xml.size()) + " bytes refused, the limit is " +
                               std::to_string(maxReplyBytes) + " bytes");
    }

    const std::string refusal = MarkupWalk(xml).refusal();
    if (!refusal.empty()) throw converterFailure(refusal);

    log.debug("cpp before DOMParse");
    const Document document = DOMParse(xml);
    const DOMElement* root = document != nullptr ? document->getDocumentElement() : nullptr;
    if (!parseFailure.empty() || root == nullptr) {
        throw converterFailure(parseFailure.empty() ? "Problem parsing reply: no document" : parseFailure);
    }
    log.debug("cpp XML has been parsed");

    const DOMNode* first = root->getFirstChild();
    if (first != nullptr && cmp_nocase(nameOf(first), "XMLException") == 0) throwException(first);
    return readResultSet(*document);
}

void XMLConverter::throwException(const DOMNode* level) {
    log4cpp::Category& log = logger();
    log.debug("cpp This is an XMLException");
    std::vector<Helper> hlpstack;
    while (level != nullptr) {
        const std::string type = attributeOf(level, u"type");
        log.debug("cpp type is " + LogText::printable(type));
        const std::string source = attributeOf(level, u"source");
        log.debug("cpp Source is " + LogText::printable(source));
        const std::string recoverableText = attributeOf(level, u"isRecoverable");
        log.debug("cpp isRecoverableString is " + LogText::printable(recoverableText));
        const bool isRecoverable = cmp_nocase(recoverableText, "true") == 0;
        log.debug(std::string("cpp isRecoverable is ") + (isRecoverable ? "true" : "false"));
        const DOMNode* messageNode = level->getFirstChild();
        // Escaped as it enters: the chain's own separators stay the only line breaks in it.
        std::string message = LogText::inert(firstChildText(messageNode));
        log.debug("cpp message is " + LogText::printable(message));
        hlpstack.emplace_back(type, std::move(message), isRecoverable, source);
        level = messageNode != nullptr ? messageNode->getNextSibling() : nullptr;
    }

    for (auto inner = hlpstack.rbegin(); inner != hlpstack.rend(); ++inner) {
        std::cout << "toped:" << LogText::printable(inner->message) << '\n';
    }
    std::cout.flush();

    // The causes' texts are joined in one pass, as nesting one exception per
    // level would give them, so that a deeply nested reply costs linear time.
    const Helper& outer = hlpstack.front();
    if (hlpstack.size() == 1) throw TolvException(outer.message, outer.type, outer.source, outer.isRecoverable);
    std::string causes = hlpstack[1].message;
    for (std::size_t i = 2; i < hlpstack.size(); ++i) {
        causes += causeSeparator;
        causes += hlpstack[i].message;
    }
    const TolvException cause(std::move(causes));
    throw TolvException(outer.message, &cause, outer.type, outer.source, outer.isRecoverable);
}

ResultSet XMLConverter::readResultSet(const DOMDocument& document) {
    log4cpp::Category& log = logger();
    log.debug("cpp This is an XMLResultSet");
    const DOMNode* metaData = nullptr;
    int metaDataCount = 0;
    std::vector<const DOMNode*> rows;
    forEachElement(document.getDocumentElement(), [&](const DOMNode* element) {
        if (hasLocalName(element, u"rowMetaData")) {
            if (metaData == nullptr) metaData = element;
            ++metaDataCount;
        } else if (hasLocalName(element, u"row")) {
            rows.push_back(element);
        }
    });
    log.debug("cpp got tempNodeList");
    log.debug("%s %i", "cpp getLength of list:", metaDataCount);
    if (metaData == nullptr) {
        log.debug("cpp found an empty result set");
        return ResultSet();
    }

    log.debug("cpp got colHeaders");
    log.debug("cpp got ChildNodes");
    const std::size_t colCount = childCount(metaData);
    log.debug("%s %i", "cpp colCount = ", static_cast<int>(colCount));
    std::vector<std::string> metaDataStrings;
    metaDataStrings.reserve(colCount);
    int i = 0;
    for (const DOMNode* column = metaData->getFirstChild(); column != nullptr; column = column->getNextSibling()) {
        log.debug("%s %i", "cpp got colNd for i = ", i++);
        log.debug("cpp got item(0)");
        metaDataStrings.push_back(firstChildText(column));
        log.debug("cpp got node value");
    }

    // A row holds the cells the reply gives, up to the column count, and no more: missing ones
    // read as empty texts, so memory follows the reply's size, not columns times rows.
    ResultSet result(std::move(metaDataStrings));
    for (const DOMNode* row : rows) {
        std::vector<std::string> cells;
        for (const DOMNode* cell = row->getFirstChild(); cell != nullptr && cells.size() < colCount;
             cell = cell->getNextSibling()) {
            cells.push_back(firstChildText(cell));
        }
        result.addRow(std::move(cells));
    }
    if (log.isDebugEnabled()) log.debug("cpp resultset : " + LogText::printable(result.toString()));
    log.info("cpp exiting XMLConverter::convertXMLResponse");
    return result;
}

} // namespace info
} // namespace vrk
