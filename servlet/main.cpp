// tolv-servlet: the reference producer servlet. HTTP on CivetWeb, rows in
// SQLite. See Store and Service for what it keeps and answers, HttpServer for
// the HTTP side, Options for the command line.
//
// On start it prints one line to standard output, the base URL for
// producerServletLocation, and a start-up line to standard error; it serves
// until SIGINT or SIGTERM, then lets the requests in flight finish, closes the
// database and exits 0. Exit status 1: it could not start (the message names
// the file or address and the reason); 2: bad options.
//
// `tolv-servlet --hash-password NAME` reads a password from standard input
// (asking for it without echo on a terminal), prints the users file line
// NAME:HASH and exits 0; 1 when no password could be read or hashed.
#include "observability/AccessLog.h"
#include "access/Authentication.h"
#include "alerts/AlertRecorder.h"
#include "alerts/Dispatcher.h"
#include "checks/CheckMetrics.h"
#include "checks/Evaluator.h"
#include "checks/Retention.h"
#include "sqlite/DatabaseLock.h"
#include "http/HttpServer.h"
#include "web/CheckViews.h"
#include "web/JobViews.h"
#include "Backends.h"
#include "Options.h"
#include "SiteGuard.h"
#include "Supervision.h"
#include "protocol/ProducerOperations.h"
#include "store/Reaper.h"
#include "protocol/Service.h"
#include "observability/ServletMetrics.h"
#include "sqlite/SqliteQuery.h"
#include "store/TableFile.h"
#include "web/WebHandler.h"

#include <malloc.h>
#include <sqlite3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

namespace {

using namespace vrk::servlet;

constexpr int mallocArenas = 4;

// The signals the main thread waits for: SIGINT and SIGTERM stop, SIGHUP reloads.
sigset_t controlSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// The next of `signals`, or 0 when `period` passed first (no period: waits for ever).
int nextSignal(const sigset_t& signals, std::optional<std::chrono::milliseconds> period) {
    for (;;) {
        int signal = 0;
        if (!period) {
            if (sigwait(&signals, &signal) == 0)
                return signal;
            continue;
        }
        const timespec timeout{static_cast<time_t>(period->count() / 1000),
                               static_cast<long>(period->count() % 1000) * 1000000L};
        signal = sigtimedwait(&signals, nullptr, &timeout);
        if (signal > 0)
            return signal;
        if (errno == EAGAIN)
            return 0;
    }
}

// The checks in force: what the evaluator and the delivery worker use, replaced by a reload.
class ChecksInForce {
public:
    explicit ChecksInForce(std::shared_ptr<const CheckSet> checks) : checks_(std::move(checks)) {}
    std::shared_ptr<const CheckSet> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return checks_;
    }
    void set(std::shared_ptr<const CheckSet> checks) {
        std::lock_guard<std::mutex> lock(mutex_);
        checks_ = std::move(checks);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const CheckSet> checks_;
};

// What SIGHUP reloads, with one line on standard error for each: the access
// log and the checks file.
struct Reloadable {
    AccessLog& accessLog;
    ChecksInForce& checks;
    Evaluator& evaluator;
    UsersHolder* users; // null without --users
};

void reloadChecks(const Reloadable& reloadable, const ServletOptions& options) {
    if (options.checksFile.empty())
        return;
    try {
        auto checks = std::make_shared<const CheckSet>(CheckSet::fromFile(options.checksFile));
        const std::size_t count = checks->checks().size();
        const std::size_t channels = checks->channels().size();
        reloadable.checks.set(checks);
        reloadable.evaluator.replaceChecks(std::move(checks));
        std::cerr << "tolv-servlet: SIGHUP: checks file " << options.checksFile << " reloaded: "
                  << count << " checks, " << channels << " channels" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "tolv-servlet: SIGHUP: checks file refused: " << e.what()
                  << "; the checks read before stay" << std::endl;
    }
}

void reload(const Reloadable& reloadable, const ServletOptions& options) {
    reloadChecks(reloadable, options);
    if (options.accessLog.empty())
        return;
    if (const auto failed = reloadable.accessLog.reopen()) {
        std::cerr << "tolv-servlet: SIGHUP: " << *failed << "; still writing to the old file"
                  << std::endl;
    } else {
        std::cerr << "tolv-servlet: SIGHUP: access log " << options.accessLog << " reopened"
                  << std::endl;
    }
}

// SIGHUP reads the users file again: one line says how many users it holds, or, for a file that
// cannot be read, its name, line and reason, and that the old users stay.
void reloadUsers(UsersHolder* users, const ServletOptions& options) {
    if (users)
        std::cerr << "tolv-servlet: SIGHUP: " << users->reload(options.usersFile) << std::endl;
}

// Serves until SIGINT or SIGTERM, reloading at every SIGHUP and proving its life to a watchdog;
// the signal that ended it.
int serveUntilStopped(const sigset_t& signals, const Supervision& supervision,
                      const Reloadable& reloadable, const ServletOptions& options) {
    for (;;) {
        const int signal = nextSignal(signals, supervision.watchdogPeriod());
        if (signal == 0) {
            supervision.alive();
        } else if (signal == SIGHUP) {
            supervision.reloading();
            reload(reloadable, options);
            reloadUsers(reloadable.users, options);
            supervision.reloaded("reloaded");
        } else {
            return signal;
        }
    }
}

// Only GET runs anything: every other method is answered before its body is read.
HttpHandler getOnly(HttpHandler next) {
    return [next = std::move(next)](const HttpRequest& request) {
        if (request.method == "GET")
            return next(request);
        HttpResponse refused =
            exceptionResponse(405, "Method not allowed: " + request.method + " (only GET is served)");
        refused.headers.emplace_back("Allow", "GET");
        return refused;
    };
}

// The paths served: the producer operations under the prefix, and whatever
// else to `others`.
HttpHandler routes(const ProducerOperations& operations, HttpHandler others) {
    return [&operations, others = std::move(others)](const HttpRequest& request) {
        return operations.serves(request.path) ? operations(request) : others(request);
    };
}

// `next` for the requests that pass authentication, as their user; every
// request and its answer are written to `log`, the refused ones too.
HttpHandler authenticated(const UsersHolder* users, AccessLog& log, HttpHandler next) {
    HttpHandler loggedNext = logged(log, std::move(next));
    if (!users)
        return loggedNext;
    return [users, &log, loggedNext](const HttpRequest& request) {
        const auto started = std::chrono::steady_clock::now();
        HttpRequest asUser = request;
        if (auto refusal = authenticate(*users, request, asUser.user)) {
            log.record(request, *refusal, std::chrono::steady_clock::now() - started);
            return *refusal;
        }
        return loggedNext(asUser);
    };
}

// Echo off on a terminal for as long as it lives.
class NoEcho {
public:
    explicit NoEcho(int fd) : fd_(fd), active_(isatty(fd) && tcgetattr(fd, &saved_) == 0) {
        if (active_) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(fd_, TCSAFLUSH, &quiet);
        }
    }
    ~NoEcho() {
        if (active_)
            tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_;
};

int hashPasswordFor(const std::string& name) {
    const bool terminal = isatty(STDIN_FILENO);
    if (terminal)
        std::cerr << "Password for " << name << ": " << std::flush;
    std::string password;
    {
        NoEcho quiet(STDIN_FILENO);
        std::getline(std::cin, password);
    }
    if (terminal)
        std::cerr << std::endl;
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        std::cerr << "tolv-servlet: no password read from standard input" << std::endl;
        return 1;
    }
    std::cout << name << ":" << hashPassword(password) << std::endl;
    return 0;
}

std::unique_ptr<UsersHolder> loadUsers(const ServletOptions& options) {
    if (options.usersFile.empty())
        return nullptr;
    return std::make_unique<UsersHolder>(Users::fromFile(options.usersFile));
}

// The operation label of a request: a producer operation's name under the
// prefix, "unknown" for another name there, the web side's name of the path
// elsewhere; a bounded set of values.
std::string operationOf(const HttpRequest& request, const std::string& prefix,
                        const ProducerOperations& operations) {
    const std::string under = prefix + "/";
    if (operations.serves(request.path))
        return ServletMetrics::producerOperation(request.path.substr(under.size()));
    const bool underPrefix = under != "/" && request.path.rfind(under, 0) == 0;
    return underPrefix ? "unknown" : WebHandler::operation(request.path);
}

// What requests are counted in, once it exists.
struct Meter {
    ServletMetrics& metrics;
    const ProducerOperations& operations;
    std::string prefix;
};

// `next`, with every request counted and timed by its operation in the meter
// once it is set, the ones that authentication refuses too.
HttpHandler measured(const std::atomic<const Meter*>& meter, HttpHandler next) {
    return [&meter, next = std::move(next)](const HttpRequest& request) {
        const auto start = std::chrono::steady_clock::now();
        HttpResponse response = next(request);
        if (const Meter* in = meter.load()) {
            in->metrics.observe(
                operationOf(request, in->prefix, in->operations), response.status,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return response;
    };
}

// The size of the database: a SQLite file and its write-ahead log (0 in
// memory), or what a database server reports for the current database.
double databaseBytes(Store& store, const std::string& location) {
    if (location == ":memory:")
        return 0;
    if (!namesSqliteFile(location)) {
        const ResultTable size = store.read("SELECT pg_database_size(current_database())", {});
        return std::stod(size.rows.at(0).at(0).value_or("0"));
    }
    double bytes = 0;
    struct stat info {};
    for (const std::string& file : {location, location + "-wal"}) {
        if (stat(file.c_str(), &info) == 0)
            bytes += static_cast<double>(info.st_size);
    }
    return bytes;
}

HttpResponse refusalDocument(int status, const std::string& reason, const HttpRequest&) {
    return exceptionResponse(status, "HTTP status " + std::to_string(status) + ": " + reason);
}

std::unique_ptr<Store> openStore(const ServletOptions& options,
                                 const std::vector<TableDeclaration>& tables) {
    try {
        Quotas quotas;
        quotas.maxProducers = options.maxProducers;
        quotas.maxProducersPerUser = options.maxProducersPerUser;
        quotas.maxRowBytesPerUser = options.maxRowBytesPerUser;
        return std::make_unique<Store>(openBackend(options.db), tables, QueryLimits(), quotas);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot use database " + shownLocation(options.db) + ": " +
                                 e.what());
    }
}

std::shared_ptr<const CheckSet> loadChecks(const ServletOptions& options) {
    if (options.checksFile.empty())
        return std::make_shared<CheckSet>();
    return std::make_shared<CheckSet>(CheckSet::fromFile(options.checksFile));
}

// Runs older than --keep-days beyond the newest --keep-runs of their name. An alert keeps in its
// own record what it tells of its run (job id, times, exit status, output lines), so that its
// delivery does not need the run's rows: no run is pinned for it.
RetentionPolicy retentionPolicy(const ServletOptions& options) {
    RetentionPolicy policy;
    policy.keepDays = options.keepDays;
    policy.keepRuns = options.keepRuns;
    return policy;
}

std::string baseUrl(const ServletOptions& options, int port) {
    return (options.tlsCertificate.empty() ? "http://" : "https://") + options.host + ":" +
           std::to_string(port) + options.prefix;
}

// What alerts put before a run page's path.
std::string pagesUrl(const ServletOptions& options, int port) {
    if (!options.publicUrl.empty())
        return options.publicUrl.back() == '/' ? options.publicUrl.substr(0, options.publicUrl.size() - 1)
                                               : options.publicUrl;
    return (options.tlsCertificate.empty() ? "http://" : "https://") + options.host + ":" +
           std::to_string(port);
}

// One write, so that lines of several threads do not mix.
void toStandardError(const std::string& text) {
    std::cerr << ("tolv-servlet: " + text + "\n") << std::flush;
}

// Answers through `handler` once it is set, 503 before.
class StartGate {
public:
    HttpHandler handler() {
        return [this](const HttpRequest& request) {
            const HttpHandler* open = open_.load();
            return open ? (*open)(request) : exceptionResponse(503, "the servlet is starting");
        };
    }
    void open(const HttpHandler& handler) { open_ = &handler; }

private:
    std::atomic<const HttpHandler*> open_{nullptr};
};

int serve(const ServletOptions& options) {
    // Read before the stop signals are blocked: a --tables pipe that never
    // ends can still be interrupted.
    const std::vector<TableDeclaration> tables = readTableDeclarations(options.tablesFile);
    ChecksInForce checks(loadChecks(options));
    AccessLog accessLog(options.accessLog, options.prefix);
    const std::unique_ptr<UsersHolder> users = loadUsers(options);
    checkExposure(options.host, users != nullptr, options.insecureListen);

    // From here on SIGINT, SIGTERM and SIGHUP are blocked in every thread; this one waits for them.
    const sigset_t signals = controlSignals();
    std::signal(SIGHUP, SIG_DFL); // ignored until now; an ignored signal would never be waited for
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Destroyed in reverse: the server (letting the requests in flight
    // finish), the reaper, the store, then the lock on its file.
    Metrics metrics; // before the delivery worker, which counts in it
    std::optional<DatabaseLock> lock;
    std::unique_ptr<Store> store;
    std::optional<Service> service;
    std::optional<ProducerOperations> operations;
    std::optional<Reaper> reaper;
    std::optional<JobViews> views;
    std::unique_ptr<AlertLog> alertLog;
    std::optional<Dispatcher> dispatcher;
    std::optional<AlertRecorder> recorder;
    std::optional<Evaluator> evaluator;
    std::optional<CheckViews> checkViews;
    std::optional<CheckMetrics> checkMetrics;
    std::optional<Retention> retention;
    std::optional<AlertViews> alertViews;
    std::optional<ServletMetrics> servletMetrics;
    std::optional<WebHandler> web;
    HttpHandler handler;
    StartGate gate;
    std::optional<Meter> meter;
    std::atomic<const Meter*> meterOnceSet{nullptr};

    // The port is taken before the database is opened, so that a taken port
    // fails the start without touching it.
    HttpServer::Settings settings;
    settings.host = options.host;
    settings.port = options.port;
    settings.maxRequestLine = options.maxRequest;
    settings.keepAliveMs = options.keepAliveMs;
    settings.tlsCertificate = options.tlsCertificate;
    settings.tlsKey = options.tlsKey;
    const UsersHolder* usersOrNone = users.get();
    ServedNames servedNames(options.serverNames, options.host);
    HttpServer server(
        settings,
        unframed(measured(meterOnceSet,
                          servedOnly(servedNames, accessLog, options.prefix,
                                     authenticated(usersOrNone, accessLog, gate.handler())))),
        unframed(logged(accessLog, HttpRefusal(refusalDocument))));
    servedNames.setPort(server.port());

    if (namesSqliteFile(options.db))
        lock.emplace(options.db);
    store = openStore(options, tables);
    service.emplace(*store);
    operations.emplace(*service, options.prefix, usersOrNone);
    reaper.emplace(*store);
    views.emplace(*store);
    servletMetrics.emplace(metrics, *store,
                           [&store, &options] { return databaseBytes(*store, options.db); });
    alertLog = store->openAlertLog();
    dispatcher.emplace(*alertLog, [&checks] { return checks.get(); },
                       metrics.counterFamily("tolv_alerts_total",
                                             "Delivery attempts of alerts by channel and result",
                                             {"channel", "result"}),
                       toStandardError);
    recorder.emplace(*store, *alertLog, pagesUrl(options, server.port()),
                     [&dispatcher] { dispatcher->wake(); });
    evaluator.emplace(*store, checks.get(), std::chrono::seconds(options.checkInterval),
                      toStandardError);
    evaluator->recordTo(*recorder);
    checkViews.emplace(*views, *evaluator);
    checkMetrics.emplace(metrics, *evaluator, options.maxMetricNames);
    alertViews.emplace(*alertLog);
    web.emplace(*views, metrics, &*checkViews, usersOrNone,
                options.privateJobs ? WebHandler::Jobs::own : WebHandler::Jobs::shared);
    web->serveAlerts(*alertViews);
    retention.emplace(*store, retentionPolicy(options), evaluatorHooks(*evaluator),
                      toStandardError);
    // The chain every request goes through after the measure, the access log
    // and the authentication: GET only, the producer operations under the
    // prefix and the web side on every other path.
    handler = getOnly(routes(*operations, [&web](const HttpRequest& request) {
        return web->handle(request);
    }));
    meter.emplace(Meter{*servletMetrics, *operations, options.prefix});
    meterOnceSet = &*meter;
    // Counted before the first request can register one more.
    const std::size_t restored = store->producerCount();
    gate.open(handler);

    const std::string url = baseUrl(options, server.port());
    std::cout << url << std::endl;
    std::cerr << "tolv-servlet " << TOLV_VERSION << ": store " << store->description() << ", "
              << store->tableCount() << " tables, " << restored << " producers restored, "
              << accessDescription(users ? users->current().get() : nullptr, options.usersFile,
                                   options.host)
              << ", serving "
              << url << std::endl;
    // After the start-up line, so that their lines do not cut into it.
    dispatcher->start();
    evaluator->start();
    retention->start();
    const Supervision supervision;
    supervision.ready("serving " + url);
    const int signal = serveUntilStopped(signals, supervision,
                                         Reloadable{accessLog, checks, *evaluator, users.get()}, options);
    supervision.stopping();
    std::cerr << "tolv-servlet " << TOLV_VERSION << ": stopping on " << sigabbrev_np(signal)
              << ": store " << store->description() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Few malloc arenas: one per thread (up to 8 per core, 64 MiB of address
    // space each) would reserve gigabytes for the HTTP workers.
    mallopt(M_ARENA_MAX, mallocArenas);
    umask(077); // the database, its -wal and -shm files and the access log are the servlet's own
    std::signal(SIGHUP, SIG_IGN); // a reload asked for while starting does not end the servlet
    // Before SQLite is first used: its memory statistics off (nothing reads them, and they take
    // one global mutex on every allocation, which the checks' reads on several threads would
    // queue on), and what a client query may allocate bounded.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (!installQueryMemoryBound()) {
        std::cerr << "tolv-servlet: cannot bound the memory of queries" << std::endl;
        return 1;
    }
    try {
        const ServletOptions options = parseOptions(argc, argv);
        if (options.help) {
            std::cout << usageText();
            return 0;
        }
        if (!options.hashPasswordFor.empty())
            return hashPasswordFor(options.hashPasswordFor);
        if (options.version) {
            std::cout << "tolv-servlet " << TOLV_VERSION << std::endl;
            return 0;
        }
        return serve(options);
    } catch (const UsageError& e) {
        std::cerr << "tolv-servlet: " << e.what() << "\n" << usageText();
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "tolv-servlet: " << e.what() << std::endl;
        return 1;
    }
}
