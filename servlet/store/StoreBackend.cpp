// What every store backend shares: reserved names, id drawing and refusals.
#include "store/StoreBackend.h"

#include <info/MsgCat>

#include <mutex>
#include <random>

namespace vrk {
namespace servlet {

using info::MsgCat;

const char* const producerColumn = "tolvProducerId";

bool sameColumns(const std::vector<ColumnDeclaration>& a, const std::vector<ColumnDeclaration>& b) {
    return equalsNoCase(canonicalColumnList(a), canonicalColumnList(b));
}

// Drawn from the system's random source each time: a pseudo-random generator's
// outputs would let a client who saw a few ids work out the next ones.
long long randomProducerId() {
    static std::mutex mutex;
    static std::random_device source;
    std::uniform_int_distribution<long long> ids(1, 2147483647);
    std::lock_guard<std::mutex> lock(mutex);
    return ids(source);
}

ServletError unknownProducer(long long id) {
    return ServletError("ProducerException",
                        MsgCat::MSG20 + std::to_string(id) + " (unknown, withdrawn or expired)");
}

ServletError tableConflict(const std::string& name, const TableDeclaration& held) {
    return ServletError("RegistrationException", "table " + name + " exists with other columns: " +
                                                     canonicalColumnList(held.columns));
}

ServletError tooManyProducers(std::size_t max) {
    return ServletError("RegistrationException",
                        "too many active producers: the servlet keeps at most " +
                            std::to_string(max) + "; destroy producers no longer in use");
}

ServletError tooManyProducersOf(const std::string& owner, std::size_t max) {
    return ServletError("RegistrationException",
                        "too many active producers: user " + owner + " has " +
                            std::to_string(max) + ", the most one user may have");
}

ServletError queryError(const std::string& what) {
    return ServletError("QueryException", what);
}

ServletError tooManyRows(const QueryLimits& limits) {
    return queryError("the query returns more than " + std::to_string(limits.maxRows) + " rows");
}

ServletError tooManyBytes(const QueryLimits& limits) {
    return queryError("the query returns more than " + std::to_string(limits.maxReplyBytes) +
                      " bytes");
}

ServletError queryTimedOut(const QueryLimits& limits) {
    return queryError("the query ran longer than " + std::to_string(limits.timeoutMilliseconds) +
                      " ms");
}

} // namespace servlet
} // namespace vrk
