// Thin RAII wrappers over libpq, a pool of connections and transactions.
#include "postgres/Postgres.h"

#include <cstring>
#include <iostream>

namespace vrk {
namespace servlet {

namespace {

// SQLSTATEs after which the same request may succeed when sent again.
bool worthRetry(const std::string& sqlState) {
    // Serialization failure, deadlock, lock not available, server shutting down, crashed or not
    // yet accepting connections, too many connections, insufficient resources.
    static const char* const states[] = {"40001", "40P01", "55P03", "57P01",
                                         "57P02", "57P03", "53300", "53000"};
    // Class 08 holds the connection exceptions; the prefix takes them all, such as 08006.
    if (sqlState.rfind("08", 0) == 0)
        return true;
    for (const char* state : states) {
        if (sqlState == state)
            return true;
    }
    return false;
}

std::string withoutTrailingNewline(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The server's notices below WARNING are dropped: the "already exists,
// skipping" of the idempotent declarations at every start, a query's own.
// Warnings and above go to standard error, naming the database.
void receiveNotice(void* connection, const PGresult* notice) {
    // The nonlocalized field stays in English whatever the server's language, so the comparison
    // below holds. A notice without it is printed.
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    for (const char* quiet : {"NOTICE", "INFO", "LOG", "DEBUG"}) {
        if (severity && std::strcmp(severity, quiet) == 0)
            return;
    }
    std::cerr << "tolv-servlet: PostgreSQL database " << PQdb(static_cast<PGconn*>(connection))
              << ": " << withoutTrailingNewline(PQresultErrorMessage(notice)) << std::endl;
}

} // namespace

PostgresError::PostgresError(const std::string& what, std::string sqlState, bool unavailable)
    : StorageError(what, unavailable), sqlState_(std::move(sqlState)) {}

PgConnection connectTo(const std::string& conninfo, const PgOverrides& overrides) {
    // Later values win: the caller's string may name its own timeout, and
    // the overrides win over the string.
    std::vector<const char*> keywords = {"connect_timeout", "application_name", "dbname"};
    std::vector<const char*> values = {"5", "tolv-servlet", conninfo.c_str()};
    for (const auto& [keyword, value] : overrides) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 makes libpq expand `dbname` as a connection string, so a `connect_timeout=2` in
    // it replaces the 5 above. The pointers refer to the caller's strings, which live until the
    // call returns.
    PgConnection connection(PQconnectdbParams(keywords.data(), values.data(), 1));
    // Null means only that libpq could not allocate; a failed connection still gives an object
    // that carries the reason.
    if (!connection)
        throw PostgresError("cannot connect to the database: out of memory", "", true);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        throw PostgresError("cannot connect to the database: " +
                                withoutTrailingNewline(PQerrorMessage(connection.get())),
                            "", true);
    }
    PQsetNoticeReceiver(connection.get(), receiveNotice, connection.get());
    return connection;
}

// Takes ownership of `raw` at once, so it is freed on the throwing path too. A null result counts
// as a fatal error, and its message then comes from the connection. The error is marked
// unavailable when the connection is lost or the SQLSTATE is worth a retry.
PgResult checked(PGconn* connection, PGresult* raw) {
    PgResult result(raw);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE)
        return result;
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string sqlState = state ? state : "";
    const char* primary =
        result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const std::string message =
        primary ? primary : withoutTrailingNewline(PQerrorMessage(connection));
    const bool lost = PQstatus(connection) != CONNECTION_OK;
    throw PostgresError(message.empty() ? "the database did not answer" : message, sqlState,
                        lost || worthRetry(sqlState));
}

PgResult PgSession::script(const std::string& sql) {
    return checked(get(), PQexec(get(), sql.c_str()));
}

// Prepares each SQL text once per session and finds it again by that text. Values belong in
// `parameters`: building them into the text would add a prepared statement for every new value.
PgResult PgSession::run(const std::string& sql, const PgParameters& parameters) {
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
        const std::string name = "tolv_" + std::to_string(prepared_.size() + 1);
        // Throws before the entry is stored, so a failed preparation is tried again at the next
        // run.
        checked(get(), PQprepare(get(), name.c_str(), sql.c_str(), 0, nullptr));
        found = prepared_.emplace(sql, name).first;
    }
    // Borrows the parameters' text for the call; a null pointer is sent as SQL NULL.
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const auto& parameter : parameters)
        values.push_back(parameter ? parameter->c_str() : nullptr);
    return checked(get(),
                   PQexecPrepared(get(), found->second.c_str(), static_cast<int>(values.size()),
                                  values.data(), nullptr, nullptr, 0));
}

PgPool::PgPool(std::string conninfo, PgOverrides overrides, std::size_t maxConnections,
               std::function<void(PgSession&)> setUp)
    : conninfo_(std::move(conninfo)), overrides_(std::move(overrides)),
      maxConnections_(maxConnections), setUp_(std::move(setUp)) {}

// A lease without a session has nothing to return. A transaction left open or failed is rolled
// back first, and the connection is kept only if that makes it idle again.
PgPool::Lease::~Lease() {
    if (!session_)
        return;
    bool keep = !discarded_ && PQstatus(session_->get()) == CONNECTION_OK;
    if (keep && PQtransactionStatus(session_->get()) != PQTRANS_IDLE) {
        PgResult(PQexec(session_->get(), "ROLLBACK"));
        keep = PQtransactionStatus(session_->get()) == PQTRANS_IDLE;
    }
    pool_->giveBack(std::move(session_), keep);
}

PgPool::Lease PgPool::acquire(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Fixed once, so repeated wake-ups do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (idle_.empty() && open_ >= maxConnections_) {
        // The state is checked again after a timeout, since a connection may have come free at
        // that very moment.
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= maxConnections_) {
            throw PostgresError("all " + std::to_string(maxConnections_) +
                                    " database connections are busy",
                                "", true);
        }
    }
    if (!idle_.empty()) {
        std::unique_ptr<PgSession> session = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(session));
    }
    // open_ counts idle, leased and opening connections. The slot is taken before unlocking, so
    // other threads cannot pass the maximum while this one connects.
    ++open_;
    const unsigned generation = generation_;
    lock.unlock();
    try {
        auto session = std::make_unique<PgSession>(connectTo(conninfo_, overrides_), generation);
        setUp_(*session);
        return Lease(*this, std::move(session));
    } catch (...) {
        // Gives the reserved slot back and wakes a waiter, which may then try to connect itself.
        lock.lock();
        --open_;
        freed_.notify_one();
        throw;
    }
}

// A session not kept, if of the current generation, also retires the idle ones. With three open,
// two of them idle, the third coming back broken takes open_ from 3 to 2 and then to 0, and raises
// the generation. Sessions still leased from the old generation are closed on return even when
// healthy, without emptying the pool again.
void PgPool::giveBack(std::unique_ptr<PgSession> session, bool keep) {
    // Declared outside the locked block, so the connections are closed after the mutex is
    // released.
    std::vector<std::unique_ptr<PgSession>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (keep && session->generation() == generation_) {
            idle_.push_back(std::move(session));
        } else {
            --open_;
            if (!keep && session->generation() == generation_) {
                ++generation_;
                open_ -= idle_.size();
                closing.swap(idle_);
            }
            closing.push_back(std::move(session));
        }
    }
    // Several slots may have come free at once, so every waiter is woken.
    freed_.notify_all();
}

PgTransaction::PgTransaction(PgSession& session, const std::string& begin) : session_(session) {
    session_.script(begin);
}

// The rollback's result is freed but not checked, as a destructor must not throw. On a lost
// connection there is nothing to send.
PgTransaction::~PgTransaction() {
    if (!done_ && PQstatus(session_.get()) == CONNECTION_OK)
        PgResult(PQexec(session_.get(), "ROLLBACK"));
}

void PgTransaction::commit() {
    session_.script("COMMIT");
    // Reached only when COMMIT succeeded; after a failure the destructor still rolls back.
    done_ = true;
}

// PQcancel sends the request over a connection of its own, so another thread may call this while
// the query runs. It only asks: the query may finish before the request takes effect.
void cancelRunning(PGconn* connection) {
    std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> cancel(PQgetCancel(connection),
                                                              &PQfreeCancel);
    char error[256];
    if (cancel)
        PQcancel(cancel.get(), error, sizeof error);
}

// Builds a PostgreSQL array literal: the values a"b and null give {"a\"b",NULL}, and no values
// give {}. Every value is quoted, which keeps the text NULL apart from a null and an empty string
// from a missing one. The pointers themselves must not be null.
std::string pgArray(const std::vector<const std::optional<std::string>*>& values) {
    std::size_t size = 2;
    for (const auto* value : values)
        size += (*value ? (*value)->size() + 3 : 5);
    std::string out;
    out.reserve(size);
    out += '{';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += ',';
        const auto& value = *values[i];
        if (!value) {
            out += "NULL";
            continue;
        }
        out += '"';
        for (char c : *value) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

} // namespace servlet
} // namespace vrk
