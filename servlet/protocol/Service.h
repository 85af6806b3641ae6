// -*- C++ -*-
#ifndef TOLV_SERVLET_SERVICE_
#define TOLV_SERVLET_SERVICE_

#include "store/Store.h"

#include <map>
#include <string>

namespace vrk {
namespace servlet {

/// Query parameters of one request, decoded; repeated names keep their order.
using Parameters = std::multimap<std::string, std::string>;

/// The parameters of a query string ("a=1&b=x%20y"): names and values
/// percent-decoded ("+" is a blank), every pair kept, repeats included.
Parameters parseQuery(const std::string& query);

/// `text` with every %XX decoded; "+" becomes a blank when `plusIsBlank` (as in
/// a query, not in a path).
std::string percentDecoded(const std::string& text, bool plusIsBlank);

struct Reply {
    int status;       // HTTP status: 200 for a result set; 400, 403, 404, 500 or 503 with an exception
    std::string body; // a reply document
};

/// The producer servlet's operations over a Store. Each answers a reply
/// document: a result set, or an exception whose outer level names the failed
/// operation and whose causes say why.
///
///   CircularBufferProducer  tableName, predicate, flags, terminationInterval
///                           [, tableDesc]      -> producerId
///   insert                  producerId, insert...  -> rowsStored
///   execute                 producerId, select     -> the query's rows
///   getStatus               producerId             -> status, producerId, ...
///   setTerminationInterval  producerId, terminationInterval -> terminationInterval
///   getBufferSize           producerId             -> bufferSize
///   setBufferSize           producerId, bufferSize -> bufferSize
///   destroy                 producerId             -> destroyed
///
/// An unknown operation answers 404 with an exception document; an operation
/// on another user's producer or table 403.
class Service {
public:
    explicit Service(Store& store) : store_(store) {}

    /// Runs `operation` for `caller`.
    Reply handle(const std::string& operation, const Parameters& parameters, const Caller& caller);
    /// Runs `operation` with users off.
    Reply handle(const std::string& operation, const Parameters& parameters) {
        return handle(operation, parameters, Caller());
    }

private:
    Reply registerProducer(const Parameters& parameters, const Caller& caller);
    Reply insert(const Parameters& parameters, const Caller& caller);
    Reply execute(const Parameters& parameters, const Caller& caller);
    Reply getStatus(const Parameters& parameters, const Caller& caller);
    Reply setTerminationInterval(const Parameters& parameters, const Caller& caller);
    Reply getBufferSize(const Parameters& parameters, const Caller& caller);
    Reply setBufferSize(const Parameters& parameters, const Caller& caller);
    Reply destroy(const Parameters& parameters, const Caller& caller);

    Store& store_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SERVICE_
