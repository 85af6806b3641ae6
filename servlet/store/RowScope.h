// -*- C++ -*-
#ifndef TOLV_SERVLET_ROWSCOPE_
#define TOLV_SERVLET_ROWSCOPE_

#include "store/StoreBackend.h"

#include <optional>
#include <string>

namespace vrk {
namespace servlet {

/// Whose rows a read of the published tables sees: every row, or only the rows stored through
/// the producers one user registered. The owner of every producer id ever issued is kept in
/// `tolv_issued_id (id, owner)` (indexed by owner), so a row stays its user's after its producer
/// is gone; ids issued before owners were kept there have none and belong to no user.
class RowScope {
public:
    /// Every row.
    RowScope() = default;
    /// The rows of the producers of `user`.
    static RowScope ownedBy(std::string user);

    bool everyRow() const { return !owner_; }
    const std::optional<std::string>& owner() const { return owner_; }

    /// Binds the owner as the next of `parameters` and returns its placeholder ("$N"); "" (and
    /// nothing bound) for every row.
    std::string bind(ReadParameters& parameters) const;
    /// " AND <alias>."tolvProducerId" IN (SELECT id FROM tolv_issued_id WHERE owner = <placeholder>)",
    /// or "" for every row; `placeholder` is what bind returned.
    std::string rowsOf(const std::string& alias, const std::string& placeholder) const;

private:
    std::optional<std::string> owner_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_ROWSCOPE_
