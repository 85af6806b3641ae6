/*
 * Talks to a producer servlet on behalf of derived producers: it reads the servlet's address and
 * certificate settings from a properties file, sends rows, queries and settings, and turns replies
 * into ResultSets. Each request uses a new connection from servletConnection() and names the
 * producer by conid; where a reply document is expected, the reply passes through replyOf() and
 * convertReply(). conid stays 0 until a derived class registers, so registration has to come
 * before the other requests. Rows given to insert() wait in localBuffer, with localBufferPos as
 * the index of the last one, until transmit() sends them.
 */
#include <info/BaseProducer>

#include <info/LogText>
#include <info/MsgCat>
#include <info/PropertyGetter>
#include <info/ServletConnection>
#include <info/XMLConverter>
#include <propertyutil/Properties>

#include <log4cpp/Category.hh>

#include <cstdint>
#include <cstdlib>
#include <exception>

namespace vrk {
namespace info {

namespace {

log4cpp::Category& category() { return log4cpp::Category::getInstance("BaseProducer"); }

/// `atoi` of the `length` characters from `start` (fewer when the text ends first); a field
/// that starts at or beyond the end of the text gives 0. Fields are at most four characters
/// long, so the conversion cannot overflow.
int intervalField(const std::string& text, std::size_t start, std::size_t length) {
    if (start >= text.size()) {
        return 0;
    }
    return std::atoi(text.substr(start, length).c_str());
}

}  // namespace

int BaseProducer::archive = 1;

BaseProducer::BaseProducer(const std::string& className, const std::string& propertyName)
    : localBufferPos(-1), localBufferSize(0), conid(0), terminationInterval(0), validate(false) {
    // A missing setting does not make construction fail: the reason is kept in settingsProblem,
    // and servletConnection() throws it when a request is attempted.
    getProperties(className, propertyName);
    // Read as 0000 days, 00 hours, 20 minutes and 00 seconds, this default comes to 20 * 60 * 1000
    // = 1200000 ms.
    defaultTerminationInterval = "0000002000";
    terminationInterval = calcTerminationInterval(defaultTerminationInterval);
}

// A derived class whose destructor ends with a request of its own has to flush before it; this
// call then finds localBufferPos at -1 and sends nothing.
BaseProducer::~BaseProducer() { flushLocalBuffer(); }

void BaseProducer::getProperties(const std::string& className, const std::string& propertyName) {
    log4cpp::Category& log = category();
    log.info("entering getProperties");
    try {
        PropertyGetter getter(className);
        // The store belongs to getter, so the strings looked up in it are copied into members
        // before getter goes out of scope. store is null when neither HEAD_PATH nor HOME is set.
        Properties* store = getter.getProperties();
        const char* location = store ? Properties_getProperty(store, propertyName.c_str()) : nullptr;
        if (location) {
            servletName = location;
        } else {
            log.info("%s %s", "missing property", propertyName.c_str());
            settingsProblem = store ? "no " + propertyName + " in " + PropertyGetter::whereLookedFor(className)
                                    : "no " + propertyName + ": " + className + ".props was looked for " +
                                          PropertyGetter::whereLookedFor(className) +
                                          "; set HEAD_PATH to the directory that holds it";
        }
        const char* caFile = store ? Properties_getProperty(store, "producerServletCAFile") : nullptr;
        const char* caPath = store ? Properties_getProperty(store, "producerServletCAPath") : nullptr;
        servletCAFile = caFile ? caFile : "";
        servletCAPath = caPath ? caPath : "";
        const char* keepAlive = store ? Properties_getProperty(store, "producerServletKeepAlive") : nullptr;
        // Only the exact text "true" turns keep-alive on; a missing property, "TRUE" or "1" leaves
        // it off.
        servletKeepAlive = keepAlive != nullptr && std::string(keepAlive) == "true";
    } catch (const std::exception& e) {
        log.info("%s %s", "error loading props ", LogText::printable(e.what()).c_str());
        settingsProblem = "no " + propertyName + ": " + e.what() + "; " + className + ".props was looked for at " +
                          PropertyGetter::whereLookedFor(className) + "; set HEAD_PATH to the directory that holds it";
    }
    log.info("exiting getProperties");
}

long BaseProducer::calcTerminationInterval(std::string intervalString) {
    log4cpp::Category& log = category();
    log.info("Entering calcTerminationInterval");
    log.debug("Calculating Termination Interval String = " + intervalString);
    const int days = intervalField(intervalString, 0, 4);
    const int hours = intervalField(intervalString, 4, 2);
    const int minutes = intervalField(intervalString, 6, 2);
    const int seconds = intervalField(intervalString, 8, 2);
    log.debug("%s %i %s %i %s %i %s %i %s", "This will terminate after ", days, " Days, ", hours,
              " Hours, ", minutes, " Minutes, ", seconds, " seconds of inactivity");
    // The 24LL makes the arithmetic 64-bit from the first multiplication: "0030000000", which is
    // 30 days, gives 2592000000, beyond INT32_MAX (2147483647), and is clamped to it just below.
    const long long total = (((days * 24LL + hours) * 60 + minutes) * 60 + seconds) * 1000;
    long result = static_cast<long>(total);
    if (total > INT32_MAX || total < INT32_MIN) {
        result = total > INT32_MAX ? INT32_MAX : INT32_MIN;
        log.info("%s %lli %s %li", "Termination interval of", total,
                 "ms is beyond the 32-bit range, clamped to", result);
    }
    log.debug("%s %li", "Termination interval in milliseconds", result);
    log.info("Exiting calcTerminationInterval");
    return result;
}

void BaseProducer::setTerminationInterval(std::string intervalString) {
    log4cpp::Category& log = category();
    log.info("Entering setTerminationInterval");
    log.debug("intervalString = " + intervalString);
    // The new value is stored before the request, so it stays in terminationInterval even when the
    // servlet cannot be reached; such a failure is logged and not passed to the caller.
    terminationInterval = calcTerminationInterval(intervalString);
    ResultSet result;
    try {
        ServletConnection connection = servletConnection();
        connection.addParameter("producerId", conid);
        connection.addParameter("terminationInterval", terminationInterval);
        result = convertReply(replyOf(connection, "setTerminationInterval"));
    } catch (const std::exception& e) {
        log.info("%s %s", "setTerminationInterval error: ", LogText::printable(e.what()).c_str());
    }
    log.debug("Response: " + LogText::printable(firstCellText(result)));
    log.info("Exiting setTerminationInterval");
}

ResultSet BaseProducer::getStatus() {
    log4cpp::Category& log = category();
    log.info("entering getStatus");
    ResultSet result;
    try {
        ServletConnection connection = servletConnection();
        connection.addParameter("producerId", conid);
        const std::string reply = replyOf(connection, "getStatus");
        log.info("getStatus response from servlet " + LogText::url(servletName) + " : " + LogText::printable(reply));
        result = convertReply(reply);
    } catch (const std::exception& e) {
        log.info("%s %s", "status error: ", LogText::printable(e.what()).c_str());
    }
    log.info("exiting getStatus");
    return result;
}

void BaseProducer::insert(std::string row) {
    log4cpp::Category& log = category();
    log.info("entering insert");
    // With a size of 3, three rows are stored at 0, 1 and 2, and the fourth goes out together with
    // them in one request. With a size of 0 the test is 0 >= 0, so each row is sent at once.
    if (localBufferPos + 1 >= localBufferSize) {
        transmit(row);
    } else {
        localBuffer[++localBufferPos] = row;
    }
    log.info("exiting insert");
}

void BaseProducer::transmit(std::string row) {
    log4cpp::Category& log = category();
    log.info("entering transmit");
    try {
        ServletConnection connection = servletConnection();
        connection.addParameter("producerId", conid);
        // Buffered rows go first and the new row last, which keeps the order of the insert()
        // calls; an empty row means that only the buffer is to be sent.
        for (int i = 0; i <= localBufferPos; ++i) {
            connection.addParameter("insert", localBuffer[i]);
        }
        if (!row.empty()) {
            connection.addParameter("insert", row);
        }
        // Emptied before the request goes out, so the rows of a failed request are not sent again
        // with the next one; the handler below does the same for a failure before this point.
        localBufferPos = -1;
        const std::string reply = connection.connect("insert");
        const long status = connection.getResponseCode();
        // The status alone does not decide: an exception document under a 2xx status counts as a
        // refusal too.
        if (status >= 200 && status < 300 && !XMLConverter::isExceptionReply(reply)) {
            log.info("%s %s", "transmit response:", LogText::printable(reply).c_str());
        } else {
            // An error page or an exception document is the servlet's refusal: the rows were not stored.
            // The reply is taken in inert, so that it cannot pass for an exception chain's separators.
            const std::string failure = "HTTP status " + std::to_string(status) + ": " + LogText::inert(reply);
            log.info("%s %s", "Insert (transmit) error: ", LogText::printable(failure).c_str());
        }
    } catch (const std::exception& e) {
        localBufferPos = -1;
        log.info("%s %s", "Insert (transmit) error: ", LogText::printable(e.what()).c_str());
    }
    log.info("exiting transmit");
}

void BaseProducer::flushLocalBuffer() {
    if (localBufferPos >= 0) {
        transmit("");
    }
}

void BaseProducer::setLocalBufferSize(int newlocalBufferSize) {
    log4cpp::Category& log = category();
    log.info("entering setLocalBufferSize to:" + std::to_string(newlocalBufferSize));
    // Pending rows are sent while the old array still exists, and transmit() leaves localBufferPos
    // at -1, so the new array starts empty. A size of 0 or less allocates none, and insert() then
    // sends directly.
    if (localBufferSize > 0) {
        transmit("");
        localBuffer.reset();
    }
    localBufferSize = newlocalBufferSize;
    if (localBufferSize > 0) {
        localBuffer = std::make_unique<std::string[]>(localBufferSize);
    }
    log.info("exiting setLocalBufferSize");
}

int BaseProducer::getLocalBufferSize() {
    log4cpp::Category& log = category();
    log.info("entering getLocalBufferSize");
    log.info("exiting getLocalBufferSize");
    return localBufferSize;
}

int BaseProducer::getLocalBufferPos() {
    log4cpp::Category& log = category();
    log.info("entering getLocalBufferPos");
    log.info("exiting getLocalBufferPos");
    return localBufferPos;
}

// Returns the reply text as received, without convertReply(); when the connection throws, the
// error is logged and the empty text is returned.
std::string BaseProducer::execute(std::string query) {
    log4cpp::Category& log = category();
    log.info("entering execute with query " + query);
    std::string response;
    try {
        ServletConnection connection = servletConnection();
        connection.addParameter("producerId", conid);
        connection.addParameter("select", query);
        response = connection.connect("execute");
        log.info("execute servlet response: " + LogText::printable(response));
    } catch (const std::exception& e) {
        log.info("%s %s", "execute error: ", LogText::printable(e.what()).c_str());
    }
    log.info("leaving execute with query: " + query);
    return response;
}

ProducerConnection BaseProducer::getProducerConnection() { return ProducerConnection(servletName, conid); }

void BaseProducer::setValidate(bool validate1) { validate = validate1; }

bool BaseProducer::getValidate() { return validate; }

void BaseProducer::setTimeout(TimeInterval&) {}

TimeInterval BaseProducer::getTimeout() { return timeout; }

ServletConnection BaseProducer::servletConnection() const {
    // The recorded reason is thrown as the cause, so that the caller learns which property or file
    // was missing instead of getting a connection to an empty address.
    if (servletName.empty() && !settingsProblem.empty()) {
        const TolvException cause(settingsProblem);
        throw TolvException("Problem constructing ServletConnection", &cause);
    }
    ServletConnection connection(servletName);
    connection.setCertificateAuthorities(servletCAFile, servletCAPath);
    connection.setKeepAlive(servletKeepAlive);
    return connection;
}

std::string BaseProducer::replyOf(ServletConnection& connection, const std::string& operation) const {
    std::string reply = connection.connect(operation);
    const long status = connection.getResponseCode();
    // A reply document is let through under any status, so that an error the servlet describes in
    // its own format reaches convertReply(). A 404 with an HTML page throws here, while a 2xx body
    // of any kind is returned for the converter to judge.
    if ((status < 200 || status >= 300) && !XMLConverter::isReplyDocument(reply)) {
        const TolvException cause(LogText::url(servletName) + "/" + operation + " answered " + std::to_string(status) +
                                  " with a body that is no reply document: is this a producer servlet?");
        throw TolvException("Problem with request/response in connect", &cause);
    }
    return reply;
}

ResultSet BaseProducer::convertReply(const std::string& reply) {
    XMLConverter converter;
    return converter.convertXMLResponse(reply);
}

bool BaseProducer::toFirstCell(ResultSet& result) {
    // Each call moves result one row on, so the first row is reached only by the first call on a
    // fresh ResultSet. The column count is read only after next() has found a row.
    return result.next() && result.getMetaData().getColumnCount() >= 1;
}

std::string BaseProducer::firstCellText(ResultSet& result) {
    return toFirstCell(result) ? result.getString(1) : MsgCat::MSG19;
}

}  // namespace info
}  // namespace vrk
