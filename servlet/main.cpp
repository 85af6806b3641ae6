// tolv-servlet: the reference producer servlet. HTTP on cpp-httplib, rows in
// SQLite. See Store and Service for what it keeps and answers.
//
//   tolv-servlet [--listen HOST:PORT] [--db FILE] [--prefix /PATH] [--tables FILE]
//
// On start it prints one line, the base URL for producerServletLocation, and
// serves until SIGINT or SIGTERM; then it lets the requests in flight finish,
// closes the database and exits 0.
#include "Service.h"
#include "ShippedTables.h"

#include <httplib.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using namespace vrk::servlet;

const char* const usage =
    "usage: tolv-servlet [--listen HOST:PORT] [--db FILE] [--prefix /PATH] [--tables FILE]\n"
    "  --listen HOST:PORT  address to serve on (default 127.0.0.1:0; port 0 picks a free port)\n"
    "  --db FILE           SQLite database, created when missing (default tolv-servlet.db; "
    ":memory: for none)\n"
    "  --prefix /PATH      path before the operation names (default /tolv)\n"
    "  --tables FILE       further table declarations: CREATE TABLE name (column TYPE, ...);\n";

constexpr int threadCount = 16;
constexpr time_t ioTimeoutSeconds = 5;
constexpr std::size_t maxPayloadBytes = 64 * 1024;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string db = "tolv-servlet.db";
    std::string prefix = "/tolv";
    std::string tablesFile;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void parseListen(const std::string& text, Options& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError("--listen needs HOST:PORT, not " + text);
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        throw UsageError("bad port in --listen " + text);
    }
    options.host = text.substr(0, colon);
    if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']') {
        options.host = options.host.substr(1, options.host.size() - 2);
    }
    options.port = std::stoi(port);
}

std::string checkedPrefix(std::string prefix) {
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    if (!prefix.empty() && prefix.front() != '/')
        throw UsageError("--prefix must begin with /");
    if (prefix.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./") !=
        std::string::npos) {
        throw UsageError("--prefix may hold only letters, digits and _ - . /");
    }
    return prefix;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        const auto equals = name.find('=');
        if (name == "--help" || name == "-h") {
            std::cout << usage;
            std::exit(0);
        }
        if (equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            throw UsageError("missing value for " + name);
        }
        if (name == "--listen") {
            parseListen(value, options);
        } else if (name == "--db") {
            options.db = value;
        } else if (name == "--prefix") {
            options.prefix = checkedPrefix(value);
        } else if (name == "--tables") {
            options.tablesFile = value;
        } else {
            throw UsageError("unknown option " + name);
        }
    }
    return options;
}

std::vector<TableDeclaration> declarations(const Options& options) {
    std::vector<TableDeclaration> tables;
    const auto read = [&](const std::string& text, const std::string& origin) {
        try {
            for (auto& table : parseTableFile(text))
                tables.push_back(std::move(table));
        } catch (const SqlTextError& e) {
            throw std::runtime_error(origin + ": " + e.what());
        }
    };
    read(shippedTables, "built-in tables");
    if (!options.tablesFile.empty()) {
        std::ifstream file(options.tablesFile, std::ios::binary);
        if (!file)
            throw std::runtime_error("cannot read " + options.tablesFile);
        std::ostringstream text;
        text << file.rdbuf();
        read(text.str(), options.tablesFile);
    }
    return tables;
}

std::string regexEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '.')
            out += '\\';
        out += c;
    }
    return out;
}

void answer(httplib::Response& response, const Reply& reply) {
    response.status = reply.status;
    response.set_content(reply.body, "text/xml");
}

// Drops expired producers once a second until stopped.
class Reaper {
public:
    explicit Reaper(Store& store) : thread_([this, &store] { run(store); }) {}
    ~Reaper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void run(Store& store) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) {
            try {
                store.expireProducers();
            } catch (const std::exception& e) {
                std::cerr << "tolv-servlet: cannot drop expired producers: " << e.what()
                          << std::endl;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

void configure(httplib::Server& server, Service& service, const std::string& prefix) {
    server.new_task_queue = [] { return new httplib::ThreadPool(threadCount); };
    server.set_tcp_nodelay(true);
    server.set_read_timeout(ioTimeoutSeconds, 0);
    server.set_write_timeout(ioTimeoutSeconds, 0);
    // Producers send one request per connection ("Connection: close"); not
    // keeping idle connections frees the workers for the next ones.
    server.set_keep_alive_max_count(1);
    server.set_payload_max_length(maxPayloadBytes);

    server.Get(regexEscaped(prefix) + "/([^/]+)",
               [&service](const httplib::Request& request, httplib::Response& response) {
                   // The query is read here rather than from request.params, which drops a
                   // repeated name=value pair: two equal rows in one request are two rows.
                   const auto question = request.target.find('?');
                   const std::string query =
                       question == std::string::npos ? "" : request.target.substr(question + 1);
                   answer(response, service.handle(request.matches[1], parseQuery(query)));
               });
    server.set_error_handler([&service](const httplib::Request& request,
                                        httplib::Response& response) {
        if (!response.body.empty())
            return;
        const int status = response.status;
        if (status == 404) {
            answer(response, service.handle(request.path, {}));
        } else {
            answer(response,
                   {status, exceptionReply(ServletError("ServletException",
                                                        "HTTP status " + std::to_string(status)))});
        }
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            answer(response,
                   {500, exceptionReply(ServletError("InternalException", "request failed"))});
        });
}

int serve(const Options& options) {
    Store store(options.db, declarations(options));
    Service service(store);
    httplib::Server server;
    configure(server, service, options.prefix);

    const int port = options.port == 0
                         ? server.bind_to_any_port(options.host)
                         : (server.bind_to_port(options.host, options.port) ? options.port : -1);
    if (port < 0) {
        std::cerr << "tolv-servlet: cannot listen on " << options.host << ":" << options.port
                  << std::endl;
        return 1;
    }
    const bool v6 = options.host.find(':') != std::string::npos;
    std::cout << "http://" << (v6 ? "[" + options.host + "]" : options.host) << ":" << port
              << options.prefix << std::endl;

    // SIGINT and SIGTERM are blocked in every thread; this one waits for them.
    std::atomic<bool> listening{true};
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    std::thread signalWaiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        while (listening) { // a stop before the listen loop started would be lost
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    bool served;
    {
        Reaper reaper(store);
        served = server.listen_after_bind();
    }
    listening = false;
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return served ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        return serve(parseOptions(argc, argv));
    } catch (const UsageError& e) {
        std::cerr << "tolv-servlet: " << e.what() << "\n" << usage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "tolv-servlet: " << e.what() << std::endl;
        return 1;
    }
}
