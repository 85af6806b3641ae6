// tolv-servlet: the reference producer servlet. HTTP on CivetWeb, rows in
// SQLite. See Store and Service for what it keeps and answers, HttpServer for
// the HTTP side, Options for the command line.
//
// On start it prints one line to standard output, the base URL for
// producerServletLocation, and a start-up line to standard error; it serves
// until SIGINT or SIGTERM, then lets the requests in flight finish, closes the
// database and exits 0. Exit status 1: it could not start (the message names
// the file or address and the reason); 2: bad options.
#include "AccessLog.h"
#include "DatabaseLock.h"
#include "HttpServer.h"
#include "Options.h"
#include "ProducerOperations.h"
#include "Reaper.h"
#include "Service.h"
#include "TableFile.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <optional>

namespace {

using namespace vrk::servlet;

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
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

HttpResponse refusalDocument(int status, const std::string& reason, const HttpRequest&) {
    return exceptionResponse(status, "HTTP status " + std::to_string(status) + ": " + reason);
}

std::unique_ptr<Store> openStore(const ServletOptions& options,
                                 const std::vector<TableDeclaration>& tables) {
    try {
        return std::make_unique<Store>(options.db, tables);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot use database " + options.db + ": " + e.what());
    }
}

std::string baseUrl(const ServletOptions& options, int port) {
    return "http://" + options.host + ":" + std::to_string(port) + options.prefix;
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
    AccessLog accessLog(options.accessLog, options.prefix);

    // From here on SIGINT and SIGTERM are blocked in every thread; this one waits for them.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Destroyed in reverse: the server (letting the requests in flight
    // finish), the reaper, the store, then the lock on its file.
    std::optional<DatabaseLock> lock;
    std::unique_ptr<Store> store;
    std::optional<Service> service;
    std::optional<ProducerOperations> operations;
    std::optional<Reaper> reaper;
    HttpHandler handler;
    StartGate gate;

    // The port is taken before the database is opened, so that a taken port
    // fails the start without touching it.
    HttpServer::Settings settings;
    settings.host = options.host;
    settings.port = options.port;
    settings.maxRequestLine = options.maxRequest;
    HttpServer server(settings, logged(accessLog, gate.handler()),
                      logged(accessLog, HttpRefusal(refusalDocument)));

    if (namesSqliteFile(options.db))
        lock.emplace(options.db);
    store = openStore(options, tables);
    service.emplace(*store);
    operations.emplace(*service, options.prefix);
    reaper.emplace(*store);
    // The chain every request goes through. Authentication goes between
    // getOnly and routes; the web pages take the place of unknownPath.
    handler = getOnly(routes(*operations, unknownPath));
    gate.open(handler);

    const std::string url = baseUrl(options, server.port());
    std::cout << url << std::endl;
    std::cerr << "tolv-servlet " << TOLV_VERSION << ": store " << store->description() << ", "
              << store->tableCount() << " tables, " << store->producerCount()
              << " producers restored, users off, serving " << url << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    umask(077); // the database, its -wal and -shm files and the access log are the servlet's own
    try {
        const ServletOptions options = parseOptions(argc, argv);
        if (options.help) {
            std::cout << usageText();
            return 0;
        }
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
