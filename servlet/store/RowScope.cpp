// The condition that keeps a read to the rows of one user's producers.
#include "store/RowScope.h"

namespace vrk {
namespace servlet {

RowScope RowScope::ownedBy(std::string user) {
    RowScope scope;
    scope.owner_ = std::move(user);
    return scope;
}

std::string RowScope::bind(ReadParameters& parameters) const {
    if (!owner_)
        return "";
    parameters.push_back(*owner_);
    return "$" + std::to_string(parameters.size());
}

std::string RowScope::rowsOf(const std::string& alias, const std::string& placeholder) const {
    if (!owner_)
        return "";
    return " AND " + alias + ".\"" + producerColumn +
           "\" IN (SELECT id FROM tolv_issued_id WHERE owner = " + placeholder + ")";
}

} // namespace servlet
} // namespace vrk
