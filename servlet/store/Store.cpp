// The store's front: it reads and checks what clients send, keeps what never
// changes of a producer (its table and predicate) in memory, and hands the
// checked work to the backend.
#include "store/Store.h"

#include <info/MsgCat>

#include <cctype>
#include <climits>
#include <iostream>
#include <mutex>

namespace vrk {
namespace servlet {

using info::MsgCat;

namespace {

// Producers kept in memory at most; beyond it the cache starts afresh (a
// producer registered elsewhere and expired there is never heard of again).
constexpr std::size_t maxCachedProducers = 1 << 17;

bool isReservedTableName(const std::string& name) {
    // Folded first, so that "PG_x" is caught as well as "pg_x".
    const std::string lower = toLower(name);
    for (const char* prefix : {"tolv_", "sqlite_", "pg_"}) {
        if (lower.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// The name a table whose name an operator's declaration takes moves to:
// `<name>_squatted_<seconds>`, the name cut so that it stays an identifier.
std::string asideName(const std::string& name) {
    // With ten digits of seconds the suffix takes 20 characters, which leaves 43 of the 63 for the
    // old name.
    const std::string suffix = "_squatted_" + std::to_string(nowMilliseconds() / 1000);
    return name.substr(0, maxIdentifierLength - suffix.size()) + suffix;
}

// Returns the number of columns when the name is not found, an index no column has;
// registerProducer tests for exactly this value.
std::size_t columnIndex(const TableDeclaration& table, const std::string& column) {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (equalsNoCase(table.columns[i].name, column))
            return i;
    }
    return table.columns.size();
}

// The column of each term in `table`; the column count for an unknown one.
std::vector<std::size_t> termColumns(const TableDeclaration& table,
                                     const std::vector<PredicateTerm>& terms) {
    // Runs parallel to the terms: entry i belongs to term i, which checkRow relies on.
    std::vector<std::size_t> columns;
    for (const auto& term : terms)
        columns.push_back(columnIndex(table, term.column));
    return columns;
}

} // namespace

// True for a URL with one of the two schemes or for text that opens with a word and "=". "host=db"
// and " host = db" both count; "/data/store.db" does not, as no word comes before its first "/".
// The text is not checked any further.
bool namesPostgresDatabase(const std::string& location) {
    if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0)
        return true;
    // "key=value ...": a word, then "=".
    std::size_t i = 0;
    // The casts matter: std::isspace and std::isalnum are undefined for negative values, which a
    // plain char may have.
    while (i < location.size() && std::isspace(static_cast<unsigned char>(location[i])))
        ++i;
    const std::size_t start = i;
    while (i < location.size() &&
           (std::isalnum(static_cast<unsigned char>(location[i])) || location[i] == '_'))
        ++i;
    while (i < location.size() && std::isspace(static_cast<unsigned char>(location[i])))
        ++i;
    // i > start demands a word of at least one character, so a text that begins with "=" does not
    // count.
    return i > start && i < location.size() && location[i] == '=';
}

namespace {

// Puts the refused statement's text in the outer level and keeps the reason as its cause.
ServletError refusedRow(const std::string& statement, const ServletError& cause) {
    return ServletError("InsertException", MsgCat::MSG30 + statement, cause);
}

std::string userName(const std::string& user) {
    return user.empty() ? "(no user)" : user;
}

// Registering for a table is open to all for the operator's tables, and to
// its owner for a table declared through a registration.
void checkTableAccess(const Caller& caller, const TableDeclaration& table) {
    // An empty owner marks a table of the operator, open to all callers. For the others the user
    // name must match exactly, case included.
    if (!table.owner.empty() && table.owner != caller.user) {
        throw AccessDenied("RegistrationException", "table " + table.name + " belongs to user " +
                                                        table.owner + ", not to " +
                                                        userName(caller.user));
    }
}

} // namespace

// The same rule as checkTableAccess, given as an answer instead of an exception; execute() asks it
// for the tables a query names.
bool mayRead(const Caller& caller, const TableDeclaration& table) {
    return table.owner.empty() || table.owner == caller.user;
}

Store::Store(std::unique_ptr<StoreBackend> backend, const std::vector<TableDeclaration>& tables,
             QueryLimits limits, Quotas quotas)
    : backend_(std::move(backend)), limits_(limits), quotas_(quotas) {
    // The factor 24LL makes the whole product a long long; 30 days are already 2,592,000,000 ms,
    // more than a 32-bit int holds.
    const long long unusedSince = nowMilliseconds() - unusedTableDays * 24LL * 60 * 60 * 1000;
    for (const auto& name : backend_->dropUnusedTables(unusedSince)) {
        std::cerr << "tolv-servlet: dropped table " << name << ": empty, and unused for "
                  << unusedTableDays << " days" << std::endl;
    }
    // The operator's declarations first: they may take over tables of users.
    for (const auto& table : tables)
        declare(table);
    // Adds the tables the backend holds beyond those declared above. remember() leaves an entry
    // alone once its name is known, so the operator's declarations stay as declare() recorded
    // them.
    for (const auto& table : backend_->tables())
        remember(table);
}

Store::~Store() = default;

// Brings the backend's table of this name into line with the operator's declaration. A user's
// table with the same columns is taken over; one with other columns is replaced if the backend
// agrees to drop it; whatever still differs is renamed out of the way. An exception from here
// leaves the constructor, so no store comes into being.
void Store::declare(const TableDeclaration& table) {
    if (isReservedTableName(table.name))
        throw std::runtime_error("reserved table name: " + table.name);
    // What comes back is the table held under the name, which may have other columns and an owner;
    // the steps below go by it, not by the declaration.
    TableDeclaration held = backend_->declareTable(table);
    if (!held.owner.empty() && sameColumns(held.columns, table.columns)) {
        backend_->adoptTable(held.name);
        // Keeps the local copy in step with the backend, as held is what gets remembered at the
        // end.
        held.owner.clear();
    } else if (!held.owner.empty() && backend_->dropTableIfUnused(held.name, LLONG_MAX)) {
        // The cut-off passed is the largest possible time, so the age of the last use does not
        // spare the table.
        std::cerr << "tolv-servlet: table " << held.name << " of user " << held.owner
                  << " is replaced by the declaration of " << table.name
                  << " (it held no rows)" << std::endl;
        // Asked again because held still describes the table just dropped.
        held = backend_->declareTable(table);
    }
    // Reached with differing columns by a table that could not be dropped, and also by one of the
    // operator's own whose earlier declaration had other columns. Renaming keeps its rows, under
    // another name.
    if (!sameColumns(held.columns, table.columns)) {
        const std::string aside = asideName(held.name);
        backend_->renameTable(held.name, aside);
        std::cerr << "tolv-servlet: table " << held.name << " (" << canonicalColumnList(held.columns)
                  << ")" << (held.owner.empty() ? "" : " of user " + held.owner)
                  << " is renamed " << aside << ": the declaration of " << table.name << " ("
                  << canonicalColumnList(table.columns) << ") takes its name" << std::endl;
        held = backend_->declareTable(table);
    }
    // Even after a rename the second declaration may find other columns under the name, so the
    // result is checked once more before it is accepted.
    if (!sameColumns(held.columns, table.columns)) {
        throw std::runtime_error("table " + table.name + " is declared as (" +
                                 canonicalColumnList(table.columns) + ") but " +
                                 backend_->description() + " holds (" +
                                 canonicalColumnList(held.columns) + ")" +
                                 (held.owner.empty() ? "" : ", declared by user " + held.owner));
    }
    remember(held);
}

// If the name is already known the earlier entry stays and the argument is ignored. The pointer
// returned is kept in cached producers, so entries of tables_ must stay in place as long as the
// store lives; nothing may erase or move them.
const TableDeclaration* Store::remember(const TableDeclaration& table) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const auto entry = tables_.emplace(toLower(table.name), table).first;
    return &entry->second;
}

// Looks in memory first and then asks the backend. A table found there is remembered, while a miss
// is not, so an unknown name is looked up again each time. Returns null when neither knows it.
const TableDeclaration* Store::knownTable(const std::string& name) {
    {
        // The shared lock ends with this block, since remember() takes the same mutex exclusively
        // and would otherwise deadlock. Two threads may both get past here; the first to remember
        // the table wins, and both receive that entry.
        std::shared_lock<std::shared_mutex> lock(mutex_);
        const auto found = tables_.find(toLower(name));
        if (found != tables_.end())
            return &found->second;
    }
    const std::optional<TableDeclaration> held = backend_->findTable(name);
    return held ? remember(*held) : nullptr;
}

// Returns the cached producer or loads it from the backend; an unknown id throws. The shared
// pointer lets a caller go on using a producer that forget() or a full cache drops in the
// meantime.
std::shared_ptr<const Store::Producer> Store::producer(long long id) {
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        const auto found = producers_.find(id);
        if (found != producers_.end())
            return found->second;
    }
    const std::optional<ProducerRecord> record = backend_->findProducer(id);
    if (!record)
        throw unknownProducer(id);
    // The table may be null when the backend no longer knows it; checkedInsert refuses rows for
    // such a producer.
    auto producer =
        std::make_shared<Producer>(Producer{*record, knownTable(record->table), {}, {}});
    try {
        producer->terms = parsePredicate(record->predicate);
    } catch (const SqlTextError& e) {
        // The predicate was parsed when the producer was registered, so a failure here is blamed
        // on the stored data and not on the client's request.
        throw StorageError("producer " + std::to_string(id) + " in " + backend_->description() +
                               " has an unreadable predicate: " + e.what(),
                           false);
    }
    if (producer->table)
        producer->termColumns = termColumns(*producer->table, producer->terms);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Emptying the cache loses nothing but time: the producers are loaded from the backend again
    // when next asked for.
    if (producers_.size() >= maxCachedProducers)
        producers_.clear();
    // If another thread loaded the same producer meanwhile, its entry stays and this call returns
    // its own equal copy.
    producers_.emplace(id, producer);
    return producer;
}

// The gate for each operation a client makes on an existing producer: insert, execute, status, the
// interval, the buffer size and destroy. An unknown id throws before ownership is compared. A
// producer registered without a user name matches any caller without one.
std::shared_ptr<const Store::Producer> Store::ownProducer(const Caller& caller, long long id) {
    auto found = producer(id);
    if (found->record.owner != caller.user) {
        throw AccessDenied("ProducerException", "producer " + std::to_string(id) +
                                                    " belongs to another user than " +
                                                    userName(caller.user));
    }
    return found;
}

// Accepts 1 up to the quota, both included. The type is the exception name the client sees, which
// differs between registering and a later change.
void Store::checkInterval(long long milliseconds, const char* type) const {
    if (milliseconds < 1)
        throw ServletError(type, "terminationInterval < 1");
    // 86400000 ms are one day, and the division rounds down: a limit of 129600000 ms, a day and a
    // half, is reported as 1 day.
    if (milliseconds > quotas_.maxTerminationInterval) {
        throw ServletError(type, "terminationInterval may be at most " +
                                     std::to_string(quotas_.maxTerminationInterval) + " ms (" +
                                     std::to_string(quotas_.maxTerminationInterval / 86400000) +
                                     " days)");
    }
}

// An id that is not cached is no error. Calls already holding the producer keep their copy.
void Store::forget(long long id) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    producers_.erase(id);
}

long long Store::registerProducer(const Caller& caller, const std::string& tableName,
                                  const std::string& predicate, long long flags,
                                  long long terminationInterval, const std::string& tableDesc) {
    // The checks run from here to the unknown-column test, all before the backend is asked to
    // store anything, so a refused registration leaves no producer and no table behind.
    checkInterval(terminationInterval, "RegistrationException");
    // Tested before parsing, so an overlong predicate is never cut into tokens.
    if (predicate.size() > quotas_.maxPredicateBytes) {
        throw ServletError("RegistrationException",
                           "the predicate holds " + std::to_string(predicate.size()) +
                               " bytes, more than the " +
                               std::to_string(quotas_.maxPredicateBytes) + " a predicate may hold");
    }
    std::vector<PredicateTerm> terms;
    try {
        terms = parsePredicate(predicate);
    } catch (const SqlTextError& e) {
        throw ServletError("RegistrationException", MsgCat::MSG17 + predicate + ": " + e.what());
    }
    std::vector<ColumnDeclaration> declared;
    try {
        // An absent tableDesc must skip the parser, which demands at least one column. The list
        // then stays empty, which below means that the client declares nothing.
        if (!tableDesc.empty())
            declared = parseColumnList(tableDesc);
    } catch (const SqlTextError& e) {
        throw ServletError("RegistrationException",
                           "Invalid tableDesc: " + tableDesc + ": " + e.what());
    }

    ProducerRegistration registration;
    const TableDeclaration* table = knownTable(tableName);
    // A tableDesc for a known table is a claim to be checked, not a change: it must have the same
    // columns. Without one the table is used as it stands.
    if (table && !declared.empty() && !sameColumns(table->columns, declared))
        throw tableConflict(tableName, *table);
    if (table) {
        checkTableAccess(caller, *table);
        registration.table = *table;
    } else {
        // From here on the table is unknown, so the client must describe it, be allowed to declare
        // tables, and give it a name that is an identifier and not reserved.
        if (declared.empty())
            throw ServletError("RegistrationException", MsgCat::MSG43 + tableName);
        if (!caller.mayDeclare) {
            throw AccessDenied("RegistrationException",
                               "user " + caller.user + " may not declare tables (" + tableName +
                                   " is not declared)");
        }
        if (!isIdentifier(tableName) || isReservedTableName(tableName))
            throw ServletError("RegistrationException", "Invalid table name: " + tableName);
        {
            std::shared_lock<std::shared_mutex> lock(mutex_);
            // Holding exactly maxTables tables already refuses the next one; registrations for
            // known tables do not come this way.
            if (tables_.size() >= maxTables) {
                throw ServletError("RegistrationException", "no more tables may be declared (" +
                                                                std::to_string(maxTables) + ")");
            }
        }
        registration.table.name = tableName;
        registration.table.columns = declared;
        registration.table.owner = caller.user;
        registration.declare = true;
    }
    // Works alike for a known and a newly declared table, as both branches have filled in
    // registration.table.
    const std::vector<std::size_t> columns = termColumns(registration.table, terms);
    for (std::size_t i = 0; i < terms.size(); ++i) {
        // The column count is termColumns' mark for an unknown name. Refusing it here matters
        // because checkRow uses these numbers as indexes into a row.
        if (columns[i] == registration.table.columns.size()) {
            throw ServletError("RegistrationException",
                               "predicate names an unknown column of table " +
                                   registration.table.name + ": " + terms[i].column);
        }
    }
    registration.predicate = predicate;
    registration.flags = flags;
    registration.terminationInterval = terminationInterval;
    registration.bufferSize = defaultBufferSize;
    registration.owner = caller.user;
    registration.maxProducers = quotas_.maxProducers;
    // A caller without a user name passes 0 in place of the per-user limit; maxProducers goes
    // along in either case.
    registration.maxProducersPerOwner = caller.user.empty() ? 0 : quotas_.maxProducersPerUser;
    registration.maxProducerBytes = quotas_.maxProducerBytes;

    const long long id = backend_->registerProducer(registration);
    // A new table is remembered only after the backend has accepted the registration; otherwise a
    // failure would leave a table in memory that was never stored.
    const TableDeclaration* stored = table ? table : remember(registration.table);
    // Cached at once, so the first insert needs no lookup. The record takes the name as the table
    // has it, which may differ in case from what the client wrote.
    auto producer = std::make_shared<const Producer>(
        Producer{{id, stored->name, predicate, flags, caller.user}, stored, std::move(terms),
                 columns});
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (producers_.size() >= maxCachedProducers)
        producers_.clear();
    producers_.emplace(id, std::move(producer));
    counters_.producersRegistered.add();
    return id;
}

namespace {

// Throws unless the row may be stored for the producer.
void checkRow(const ProducerRecord& record, const std::vector<PredicateTerm>& terms,
              const std::vector<std::size_t>& termColumns, const TableDeclaration& table,
              const std::string& statement, const InsertStatement& insert,
              std::size_t maxRowBytes) {
    if (!equalsNoCase(insert.table, record.table)) {
        throw refusedRow(statement,
                         ServletError("TableException", "producer " + std::to_string(record.id) +
                                                            " publishes to " + record.table +
                                                            ", not " + insert.table));
    }
    // Counts the texts alone, without quotes or commas: ('abc', NULL, -12) holds 3 + 0 + 3 = 6
    // bytes.
    std::size_t bytes = 0;
    for (const auto& value : insert.values)
        bytes += value.text ? value.text->size() : 0;
    if (bytes > maxRowBytes) {
        throw refusedRow(statement, ServletError("TableException",
                                                 "the row holds " + std::to_string(bytes) +
                                                     " bytes, more than the " +
                                                     std::to_string(maxRowBytes) +
                                                     " a row may hold"));
    }
    // Must come before the predicate loop, which indexes the row by the table's column numbers and
    // would read past the end of a shorter row.
    if (insert.values.size() != table.columns.size()) {
        throw refusedRow(statement,
                         ServletError("TableException", "table " + table.name + " has " +
                                                            std::to_string(table.columns.size()) +
                                                            " columns, the row " +
                                                            std::to_string(insert.values.size()) +
                                                            " values"));
    }
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const PredicateTerm& term = terms[i];
        const SqlValue& value = insert.values[termColumns[i]];
        // A comparison of texts: the number 5 satisfies a term written '5', but 5.0 does not. NULL
        // has no text and so satisfies no term.
        if (value.text != term.value) {
            throw ServletError("InsertException", MsgCat::MSG35 + statement,
                               ServletError("PredicateException",
                                            "the row does not satisfy the predicate " +
                                                record.predicate + ": " + term.column + " is " +
                                                (value.text ? "'" + *value.text + "'" : "NULL")));
        }
    }
}

} // namespace

// Wraps checkedInsert to keep the counters. A failure counts the whole batch as refused: with
// three statements of which the second is bad, rowsRefused grows by 3. The exception goes on to
// the caller unchanged.
std::size_t Store::insert(const Caller& caller, long long producerId,
                          const std::vector<std::string>& statements) {
    try {
        const std::size_t stored = checkedInsert(caller, producerId, statements);
        counters_.rowsStored.add(stored);
        return stored;
    } catch (...) {
        counters_.rowsRefused.add(statements.size());
        throw;
    }
}

// Parses and checks all statements first and then makes a single backend call, so one bad row,
// even the last, keeps the whole batch from reaching the backend.
std::size_t Store::checkedInsert(const Caller& caller, long long producerId,
                                 const std::vector<std::string>& statements) {
    const auto producer = ownProducer(caller, producerId);
    if (!producer->table)
        throw ServletError("InsertException", MsgCat::MSG43 + producer->record.table);

    // Sized once and never resized afterwards, because rows below holds pointers into its
    // elements.
    std::vector<InsertStatement> parsed(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
        try {
            // The inner try turns a syntax error into a ServletError, so the outer one can wrap it
            // like a refusal from checkRow. The client gets a chain: "statement 2 of 3 refused",
            // then the statement's text, then the reason.
            try {
                parsed[i] = parseInsert(statements[i]);
            } catch (const SqlTextError& e) {
                throw refusedRow(statements[i], ServletError("SqlSyntaxException", e.what()));
            }
            checkRow(producer->record, producer->terms, producer->termColumns, *producer->table,
                     statements[i], parsed[i], quotas_.maxRowBytes);
        } catch (const ServletError& e) {
            throw ServletError("InsertException",
                               "statement " + std::to_string(i + 1) + " of " +
                                   std::to_string(statements.size()) + " refused",
                               e);
        }
    }
    // Pointers spare copying the values; parsed owns them and outlives the backend call.
    std::vector<const Row*> rows;
    rows.reserve(parsed.size());
    for (const auto& statement : parsed)
        rows.push_back(&statement.values);
    // As with the producer limits, a caller without a user name passes 0 for the per-user part.
    const RowBudget budget{quotas_.maxRowBytesPerProducer, caller.user,
                           caller.user.empty() ? 0 : quotas_.maxRowBytesPerUser};
    return backend_->insert(producerId, *producer->table, rows, budget);
}

namespace {

// One query of the store's bounded number under way.
class QuerySlot {
public:
    QuerySlot(std::atomic<std::size_t>& running, std::size_t max) : running_(running) {
        // Counting before testing keeps two threads from both taking the last slot. With max 2 and
        // two queries running, a third raises the count to 3, sees 3 > 2, lowers it again and
        // throws. The decrement is needed here because the destructor does not run for an object
        // whose constructor throws.
        if (++running_ > max) {
            --running_;
            throw StorageError("the servlet runs " + std::to_string(max) +
                                   " queries at once already; try again later",
                               true);
        }
    }
    ~QuerySlot() { --running_; }
    // A copy would lower the count a second time when destroyed.
    QuerySlot(const QuerySlot&) = delete;
    QuerySlot& operator=(const QuerySlot&) = delete;

private:
    std::atomic<std::size_t>& running_;
};

} // namespace

// Ownership comes first, so a caller without rights to the producer takes no slot. The slot is
// held until the function returns or throws and so covers the whole query.
std::string Store::execute(const Caller& caller, long long producerId, const std::string& select) {
    ownProducer(caller, producerId);
    const QuerySlot slot(runningQueries_, limits_.maxConcurrentQueries);
    // Comes after the slot is taken, so a query refused for lack of one leaves the producer
    // untouched.
    backend_->touch(producerId);
    try {
        // The backend asks the callback about a table by name. Tables in memory alone count, and a
        // name not found there is unreadable. The callback takes mutex_ itself, so this call must
        // not be made with the mutex held.
        return backend_->execute(select, limits_, [this, &caller](const std::string& table) {
            std::shared_lock<std::shared_mutex> lock(mutex_);
            const auto found = tables_.find(toLower(table));
            return found != tables_.end() && mayRead(caller, found->second);
        });
    } catch (const ServletError& e) {
        countQueryBound(e);
        throw;
    }
}

// Recognises which limit ended a query by building the error that each limit would give and
// comparing the first level's message. The texts must therefore come from the same functions and
// the same limits_ as the backend's; an error wrapped in another level would no longer be counted.
// Other errors change no counter.
void Store::countQueryBound(const ServletError& error) {
    const std::string& message = error.levels().front().message;
    if (message == queryTimedOut(limits_).levels().front().message)
        counters_.executeTimeouts.add();
    else if (message == tooManyRows(limits_).levels().front().message)
        counters_.executeRowLimits.add();
    else if (message == tooManyBytes(limits_).levels().front().message)
        counters_.executeByteLimits.add();
}

// Applies the limits, but neither the ownership check nor the query slot of execute().
// producerCount() uses it for the store's own SQL.
ResultTable Store::read(const std::string& sql, const ReadParameters& parameters) {
    return backend_->read(sql, parameters, limits_);
}

ResultTable Store::status(const Caller& caller, long long producerId) {
    const auto producer = ownProducer(caller, producerId);
    // What can change, such as the interval, the buffer size and the row count, comes fresh from
    // the backend; the cached record supplies the rest.
    const ProducerState state = backend_->touch(producerId);
    const ProducerRecord& record = producer->record;
    // The values must stand in the same order as the names. lastActivity is divided by 1000 and
    // loses its remainder: 1700000000999 is shown as 1700000000.
    return {{"status", "producerId", "tableName", "predicate", "flags", "terminationInterval",
             "bufferSize", "rowsStored", "lastActivity"},
            {{"active", std::to_string(record.id), record.table, record.predicate,
              std::to_string(record.flags), std::to_string(state.terminationInterval),
              std::to_string(state.bufferSize), std::to_string(state.rowsStored),
              std::to_string(state.lastActivity / 1000)}}};
}

void Store::setTerminationInterval(const Caller& caller, long long producerId,
                                   long long milliseconds) {
    // A bad interval is refused before the producer is looked up. The cached record does not hold
    // the interval, so a change needs no forget().
    checkInterval(milliseconds, "ProducerException");
    ownProducer(caller, producerId);
    backend_->setTerminationInterval(producerId, milliseconds);
}

long long Store::bufferSize(const Caller& caller, long long producerId) {
    ownProducer(caller, producerId);
    // Asked of the backend, because the buffer size is not part of the cached record.
    return backend_->touch(producerId).bufferSize;
}

void Store::setBufferSize(const Caller& caller, long long producerId, long long size) {
    // Sizes from 1 up to the quota pass, both included; the range is tested before the producer is
    // looked up.
    if (size < 1)
        throw ServletError("BufferSizeException", MsgCat::MSG37);
    if (size > quotas_.maxBufferSize) {
        throw ServletError("BufferSizeException", "bufferSize may be at most " +
                                                      std::to_string(quotas_.maxBufferSize) +
                                                      " rows");
    }
    ownProducer(caller, producerId);
    backend_->setBufferSize(producerId, size);
}

void Store::destroy(const Caller& caller, long long producerId) {
    ownProducer(caller, producerId);
    // The backend goes first. Were the cache cleared before it, another call could load the
    // producer again while it still exists and leave it cached after its end.
    backend_->destroy(producerId);
    forget(producerId);
}

std::size_t Store::producerCount() {
    // Counts in the backend, as producers_ holds just those used lately and may have been emptied.
    const ResultTable count = read("SELECT count(*) FROM tolv_producer", {});
    return count.rows.empty() ? 0 : std::stoull(count.rows[0][0].value_or("0"));
}

std::size_t Store::tableCount() const {
    // Counts the tables in memory, the same number registerProducer holds against maxTables.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return tables_.size();
}

// Removes one batch of at most maxRows rows; the caller repeats it with the same removal until
// finished is set. Rows are counted with each batch, the run once, with the batch that finishes
// it.
RunRowsRemoved Store::removeRunRows(RunRemoval& removal, std::size_t maxRows) {
    const RunRowsRemoved removed = backend_->removeRunRows(removal, maxRows);
    counters_.rowsRemoved.add(removed.rows);
    if (removed.finished)
        counters_.runsRemoved.add();
    return removed;
}

// Asks the backend and not tables_, so the list shows what is held at the time of the call.
std::vector<std::string> Store::tableNames() {
    std::vector<std::string> names;
    for (const TableDeclaration& table : backend_->tables())
        names.push_back(table.name);
    return names;
}

std::size_t Store::expireProducers() {
    // As in destroy(), the backend removes the producers before the cache forgets them, so none
    // can be loaded again in between.
    const std::vector<long long> expired = backend_->expireProducers();
    for (long long id : expired)
        forget(id);
    counters_.producersExpired.add(expired.size());
    return expired.size();
}

} // namespace servlet
} // namespace vrk
