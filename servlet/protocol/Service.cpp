// Reads the parameters of each operation, calls the store, and wraps any
// failure in an outer level that names the operation.
#include "protocol/Service.h"

#include <info/MsgCat>

#include <algorithm>
#include <charconv>
#include <functional>

namespace vrk {
namespace servlet {

using info::MsgCat;

namespace {

ServletError parameterError(const std::string& message) {
    return ServletError("ParameterException", message);
}

// The one value of a parameter that must appear exactly once.
std::string single(const Parameters& parameters, const std::string& name) {
    // An empty range means the name is absent, and a second element means a repeat, which is
    // refused rather than one value being picked. Absence must be tested first: std::next() of an
    // empty range could step past the end.
    const auto range = parameters.equal_range(name);
    if (range.first == range.second)
        throw parameterError("Missing parameter: " + name);
    if (std::next(range.first) != range.second)
        throw parameterError("Parameter given more than once: " + name);
    return range.first->second;
}

std::string optionalSingle(const Parameters& parameters, const std::string& name) {
    // Only absence gives the empty text; a repeated name still throws through single().
    return parameters.count(name) == 0 ? std::string() : single(parameters, name);
}

long long integer(const Parameters& parameters, const std::string& name,
                  const std::string& notIntegerMessage) {
    const std::string text = single(parameters, name);
    long long value = 0;
    // The whole text must be one decimal number. from_chars() skips no blank and takes no plus
    // sign, and an `end` short of the text's end shows trailing characters, so "12a", "+5" and a
    // value too large for long long are all refused. "-5" is accepted, as no range is checked
    // here.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw parameterError(notIntegerMessage + text);
    }
    return value;
}

long long producerId(const Parameters& parameters) {
    return integer(parameters, "producerId", MsgCat::MSG28);
}

// Runs one operation; a failure becomes an exception reply whose outer level is
// `type` with the message `outer()`, sent with an error status so that a client
// that only logs a reply (an insert's) still sees that the request failed: 400
// for a request the servlet refuses, 503 when the database is busy, 500 else.
Reply guarded(const std::string& type, const std::function<std::string()>& outer,
              const std::function<std::string()>& operation) {
    // The handlers must run from the most derived type outwards: AccessDenied is a ServletError,
    // and a ServletError is a std::exception. With the first two swapped, a denied request would
    // be answered 400 instead of 403. outer() is called only after a failure, and from inside a
    // handler, so an exception it throws would leave guarded() without a reply.
    try {
        return {200, operation()};
    } catch (const AccessDenied& e) {
        return {403, exceptionReply(ServletError(type, outer(), e))};
    } catch (const ServletError& e) {
        return {400, exceptionReply(ServletError(type, outer(), e))};
    } catch (const StorageError& e) {
        // unavailable() decides both the status and the recoverable mark of the inner level; the
        // outer level is marked not recoverable in either case.
        return {e.unavailable() ? 503 : 500,
                exceptionReply(ServletError(
                    type, outer(), ServletError("StorageException", e.what(), e.unavailable())))};
    } catch (const std::exception& e) {
        return {500, exceptionReply(
                         ServletError(type, outer(), ServletError("InternalException", e.what())))};
    }
}

// The text of a parameter for an outer message, or a note that it is unusable.
std::string describe(const Parameters& parameters, const std::string& name) {
    // This runs inside guarded()'s handlers, so the exception that single() throws for a repeated
    // name has to end here. An absent parameter is described by an empty text.
    try {
        return optionalSingle(parameters, name);
    } catch (const ServletError&) {
        return "(several)";
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The decoded text of [begin, end).
std::string decodedRange(const char* begin, const char* end, bool plusIsBlank) {
    std::string out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (const char* c = begin; c < end; ++c) {
        // `end - c > 2` holds when two more characters follow the percent sign, so c[1] and c[2]
        // stay inside the range. "%41" gives 4 * 16 + 1 = 65, an "A". A malformed or cut-off
        // escape such as "%4g" or a final "%4" is copied as it stands.
        if (plusIsBlank && *c == '+') {
            out += ' ';
        } else if (*c == '%' && end - c > 2 && hexValue(c[1]) >= 0 && hexValue(c[2]) >= 0) {
            out += static_cast<char>(hexValue(c[1]) * 16 + hexValue(c[2]));
            // Together with the loop's own step this passes all three characters of the escape, so
            // a decoded character is not decoded again: "%2541" becomes "%41".
            c += 2;
        } else {
            out += *c;
        }
    }
    return out;
}

} // namespace

std::string percentDecoded(const std::string& text, bool plusIsBlank) {
    return decodedRange(text.data(), text.data() + text.size(), plusIsBlank);
}

// Decodes each name and value straight from the query, without copying the pairs first.
Parameters parseQuery(const std::string& query) {
    Parameters parameters;
    const char* const end = query.data() + query.size();
    // The query is split before anything is decoded, so an escaped "%26" or "%3D" lands inside a
    // name or value and separates nothing.
    for (const char* start = query.data();;) {
        const char* const pairEnd = std::find(start, end, '&');
        // An empty pair, as in "a=1&&b=2" or after a final "&", is skipped. "a" and "a=" both give
        // an empty value, and in "a=b=c" the first "=" divides, leaving the value "b=c".
        if (pairEnd != start) {
            const char* const equals = std::find(start, pairEnd, '=');
            parameters.emplace(decodedRange(start, equals, true),
                               equals == pairEnd ? std::string()
                                                 : decodedRange(equals + 1, pairEnd, true));
        }
        // Tested after the pair is stored, because the last pair has no "&" behind it. Past this
        // point an "&" was found, so pairEnd + 1 is at most `end`.
        if (pairEnd == end)
            return parameters;
        start = pairEnd + 1;
    }
}

Reply Service::handle(const std::string& operation, const Parameters& parameters,
                      const Caller& caller) {
    using Operation = Reply (Service::*)(const Parameters&, const Caller&);
    // Built once, on the first call, and only read afterwards. C++ makes the initialisation of a
    // local static thread-safe, so concurrent calls can share the table. Names match exactly, case
    // included.
    static const std::map<std::string, Operation> operations = {
        {"CircularBufferProducer", &Service::registerProducer},
        {"insert", &Service::insert},
        {"execute", &Service::execute},
        {"getStatus", &Service::getStatus},
        {"setTerminationInterval", &Service::setTerminationInterval},
        {"getBufferSize", &Service::getBufferSize},
        {"setBufferSize", &Service::setBufferSize},
        {"destroy", &Service::destroy},
    };
    const auto found = operations.find(operation);
    // An unknown name is answered before guarded() is reached, so its document has a single level
    // and no cause.
    if (found == operations.end()) {
        return {404, exceptionReply(ServletError("ServletException", MsgCat::MSG1 + operation))};
    }
    return (this->*found->second)(parameters, caller);
}

Reply Service::registerProducer(const Parameters& parameters, const Caller& caller) {
    // The lambdas capture by reference, which holds because guarded() calls them before it
    // returns.
    return guarded(
        "CircularBufferProducerException",
        [&] { return MsgCat::MSG9 + describe(parameters, "tableName"); },
        [&] {
            // The parameters are read one by one before the store is called, so the first unusable
            // one becomes the cause in the reply and nothing is registered.
            const std::string table = single(parameters, "tableName");
            const std::string predicate = optionalSingle(parameters, "predicate");
            const long long flags = integer(parameters, "flags", MsgCat::MSG26);
            const long long interval = integer(parameters, "terminationInterval",
                                               "Non Integer parameter terminationInterval: ");
            const std::string tableDesc = optionalSingle(parameters, "tableDesc");
            const long long id =
                store_.registerProducer(caller, table, predicate, flags, interval, tableDesc);
            return singleValueReply("producerId", std::to_string(id));
        });
}

Reply Service::insert(const Parameters& parameters, const Caller& caller) {
    return guarded(
        "InsertException",
        [&] {
            return MsgCat::MSG33 + "no row of this request was stored (producerId " +
                   describe(parameters, "producerId") + ")";
        },
        [&] {
            const long long id = producerId(parameters);
            std::vector<std::string> statements;
            // The repeats come out in the order of the query, since a multimap places an equal
            // name after the earlier ones. Without an `insert` parameter the range is empty and
            // the store is called with an empty list.
            const auto range = parameters.equal_range("insert");
            for (auto it = range.first; it != range.second; ++it)
                statements.push_back(it->second);
            return singleValueReply("rowsStored", std::to_string(store_.insert(caller, id, statements)));
        });
}

Reply Service::execute(const Parameters& parameters, const Caller& caller) {
    return guarded(
        "QueryException", [&] { return MsgCat::MSG36 + describe(parameters, "select"); },
        [&] {
            const long long id = producerId(parameters);
            // What the store returns is used as the reply body as it is, unlike the other
            // operations, which build theirs here.
            return store_.execute(caller, id, single(parameters, "select"));
        });
}

Reply Service::getStatus(const Parameters& parameters, const Caller& caller) {
    return guarded(
        "StatusException", [&] { return MsgCat::MSG6 + describe(parameters, "producerId"); },
        [&] { return resultSetReply(store_.status(caller, producerId(parameters))); });
}

Reply Service::setTerminationInterval(const Parameters& parameters, const Caller& caller) {
    return guarded(
        "TerminationIntervalException",
        [&] { return MsgCat::MSG38 + " for producerId: " + describe(parameters, "producerId"); },
        [&] {
            const long long id = producerId(parameters);
            // Both numbers are read before the store is changed, so a bad interval leaves the
            // producer as it was.
            const long long interval = integer(parameters, "terminationInterval",
                                               "Non Integer parameter terminationInterval: ");
            store_.setTerminationInterval(caller, id, interval);
            return singleValueReply("terminationInterval", std::to_string(interval));
        });
}

Reply Service::getBufferSize(const Parameters& parameters, const Caller& caller) {
    return guarded(
        "BufferSizeException",
        [&] {
            return "Cannot get BufferSize for producerId: " + describe(parameters, "producerId");
        },
        [&] {
            return singleValueReply("bufferSize",
                                    std::to_string(store_.bufferSize(caller, producerId(parameters))));
        });
}

Reply Service::setBufferSize(const Parameters& parameters, const Caller& caller) {
    return guarded(
        "BufferSizeException", [&] { return MsgCat::MSG31 + describe(parameters, "producerId"); },
        [&] {
            const long long id = producerId(parameters);
            const long long size =
                integer(parameters, "bufferSize", "Non Integer parameter bufferSize: ");
            store_.setBufferSize(caller, id, size);
            // The reply repeats the number as parsed and does not read it back from the store: a
            // request with "007" is answered with 7.
            return singleValueReply("bufferSize", std::to_string(size));
        });
}

Reply Service::destroy(const Parameters& parameters, const Caller& caller) {
    return guarded(
        "DestroyException",
        [&] { return "Cannot destroy producer: " + describe(parameters, "producerId"); },
        [&] {
            const long long id = producerId(parameters);
            // The reply is built only once the store has returned; an exception from it goes to
            // guarded() instead.
            store_.destroy(caller, id);
            return singleValueReply("destroyed", std::to_string(id));
        });
}

} // namespace servlet
} // namespace vrk
