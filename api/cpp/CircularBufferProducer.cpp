/*
 * Registers a circular buffer producer with the servlet on construction and destroys it there on
 * destruction. registerProducer() sends the table, predicate, flags and termination interval and
 * stores the id from the reply's first cell in conid; the remote buffer size calls and the final
 * destroy request name the producer by that id. Rows travel through the base class's insert() and
 * local buffer. Errors during registration reach the caller as TolvException, whereas the later
 * calls log them and carry on.
 */
#include <info/CircularBufferProducer>

#include <info/LogText>
#include <info/MsgCat>
#include <info/ServletConnection>
#include <info/TolvException>

#include <log4cpp/Category.hh>

#include <exception>
#include <iostream>

namespace vrk {
namespace info {

namespace {

log4cpp::Category& category() { return log4cpp::Category::getInstance("CircularBufferProducer"); }

}  // namespace

// An empty tableDesc means none: registerProducer() then leaves the parameter out of the request.
CircularBufferProducer::CircularBufferProducer(const std::string& tableName, const std::string& predicate,
                                               int flags)
    : CircularBufferProducer(tableName, predicate, flags, std::string()) {}

CircularBufferProducer::CircularBufferProducer(const std::string& tableName, const std::string& predicate,
                                               int flags, const std::string& tableDesc)
    : BaseProducer("CircularBufferProducer", "producerServletLocation") {
    // When this throws, the object was never fully built: its own destructor does not run and no
    // destroy request is sent, though the base destructor does run and finds no buffered rows.
    registerProducer(tableName, predicate, flags, tableDesc);
}

CircularBufferProducer::~CircularBufferProducer() {
    log4cpp::Category& log = category();
    log.info("%s %i", "Entering destructor for CircularBufferProducer :", conid);
    // Rows have to go out before the destroy request, while the servlet still has the producer;
    // the flush in the base destructor would come after it.
    flushLocalBuffer();
    try {
        // Failures of this request are caught below, since an exception that leaves a destructor
        // normally ends the program.
        ServletConnection connection = servletConnection();
        log.debug("Connect to Destroy method on Servlet");
        connection.addParameter("producerId", conid);
        ResultSet result = convertReply(replyOf(connection, "destroy"));
        log.info("Response: " + LogText::printable(firstCellText(result)));
    } catch (const std::exception& e) {
        log.info("%s %s", "ConnectException: ", LogText::printable(e.what()).c_str());
    }
    log.info("%s %i", "Exiting destructor for CircularBufferProducer :", conid);
}

void CircularBufferProducer::registerProducer(const std::string& tableName, const std::string& predicate,
                                              int flags, const std::string& tableDesc) {
    log4cpp::Category& log = category();
    log.info("entering registerProducer with tableName: " + tableName);
    try {
        ServletConnection connection = servletConnection();
        connection.addParameter("tableName", tableName);
        connection.addParameter("predicate", predicate);
        connection.addParameter("flags", flags);
        connection.addParameter("terminationInterval", terminationInterval);
        if (!tableDesc.empty()) {
            connection.addParameter("tableDesc", tableDesc);
        }
        const std::string reply = replyOf(connection, "CircularBufferProducer");
        log.debug("CircularBufferProducer response from servlet " + LogText::url(servletName) + " was: " +
                  LogText::printable(reply));
        ResultSet result = convertReply(reply);
        // Id 0 stands for failure: a reply without a cell and one whose first cell is 0 are both
        // refused below.
        conid = toFirstCell(result) ? result.getInt(1) : 0;
        log.debug("%s %s %i", tableName.c_str(), " at id ", conid);
        if (conid == 0) {
            // Thrown inside the try block, so it becomes the cause of the "error in
            // registerproducer" exception, just as a failed connection does.
            throw TolvException(MsgCat::MSG9 + tableName, "CircularBufferProducerException", "API");
        }
    } catch (TolvException& e) {
        throw TolvException("error in registerproducer ", &e);
    } catch (const std::exception& e) {
        // The outer exception takes a TolvException as its cause, so any other exception is first
        // wrapped by its text.
        TolvException cause(e.what());
        throw TolvException("error in registerproducer ", &cause);
    }
    log.info("exiting registerProducer for " + tableName + " on " + LogText::url(servletName));
}

int CircularBufferProducer::getRemoteBufferSize() {
    log4cpp::Category& log = category();
    log.info("entering getRemoteBufferSize for id" + std::to_string(conid));
    // 0 is also what the caller gets when the request fails or the reply has no cell.
    int size = 0;
    try {
        ServletConnection connection = servletConnection();
        connection.addParameter("producerId", conid);
        ResultSet result = convertReply(replyOf(connection, "getBufferSize"));
        if (toFirstCell(result)) {
            size = result.getInt(1);
            log.debug("%s %i %s %i", "Got buffer size for id ", conid, " of ", size);
        } else {
            log.debug("%s %i %s %s", "Got buffer size for id ", conid, " of ",
                      LogText::printable(firstCellText(result)).c_str());
        }
    } catch (const std::exception& e) {
        const std::string text = LogText::printable(e.what());
        // Standard output gets the chain with its line breaks between causes, while the log gets
        // one escaped line.
        std::cout << "getRemoteBufferSize Error " << LogText::chain(e.what()) << std::endl;
        log.debug("%s %s", "getRemoteBufferSize Error ", text.c_str());
    }
    log.info("exiting getRemoteBufferSizefor id " + std::to_string(conid));
    return size;
}

void CircularBufferProducer::setRemoteBufferSize(int newremoteBufferSize) {
    log4cpp::Category& log = category();
    log.info("%s %i %s %i", "entering setRemoteBufferSize", conid, ", remoteBufferSize: ", newremoteBufferSize);
    try {
        ServletConnection connection = servletConnection();
        connection.addParameter("producerId", conid);
        connection.addParameter("bufferSize", newremoteBufferSize);
        ResultSet result = convertReply(replyOf(connection, "setBufferSize"));
        log.debug("Response: " + LogText::printable(firstCellText(result)));
    } catch (const std::exception& e) {
        const std::string text = LogText::printable(e.what());
        std::cout << "setRemoteBufferSize error: " << LogText::chain(e.what()) << std::endl;
        log.debug("%s %s", "setRemoteBufferSize error: ", text.c_str());
    }
    log.info("exiting setRemoteBufferSize");
}

}  // namespace info
}  // namespace vrk
