// The metrics registry and its text exposition. Each entry writes its own
// samples; families are written member by member, in label order.
#include "metrics/Metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vrk {
namespace servlet {

namespace {

// Letters are compared as ASCII ranges, so the locale plays no part. A digit passes only after the
// first character: http2 is valid, 2xx is not. Colons are for metric names alone, since addEntry
// allows them and checkLabelNames does not.
bool validName(const std::string& name, bool colonAllowed) {
    if (name.empty())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                            (colonAllowed && c == ':');
        if (!letter && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

// Throws before the callers register anything. The name le is refused for counters and gauges too,
// because writeHistogram adds that label itself and a second one would clash. A leading double
// underscore is reserved by Prometheus: __name is refused, _name passes.
void checkLabelNames(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (!validName(name, false) || name.rfind("__", 0) == 0 || name == "le")
            throw std::invalid_argument("invalid label name: " + name);
    }
}

std::string number(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    // Whole values print without exponent or fraction, 3.0 as 3. The 1e15 limit keeps the cast
    // well inside long long, where a larger double could overflow it.
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    // The shortest of these that reads back as the same value.
    char text[32];
    // 0.25 is done at 6 digits. 1234567.5 becomes 1.23457e+06 there, which reads back as 1234570,
    // so it goes on to 15 digits. 17 digits bring back any finite double, so the last try needs no
    // check after the loop.
    for (int digits : {6, 15, 17}) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return text;
}

// A help text (backslash and line feed escaped) or, with `quote`, a label
// value (double quote escaped too).
std::string escaped(const std::string& text, bool quote) {
    std::string out;
    // One pass over the input, so a backslash added for one character is never escaped again.
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (quote && c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

// {a="x",b="y"} for the names and values, with `extra` (already written) last; "" when empty.
std::string labelSet(const std::vector<std::string>& names, const std::vector<std::string>& values,
                     const std::string& extra = "") {
    std::string out;
    // Stops at the shorter of the two lists, so a name without a value, or a value without a name,
    // is left out rather than read past the end.
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
        out += (out.empty() ? "" : ",") + names[i] + "=\"" + escaped(values[i], true) + "\"";
    if (!extra.empty())
        out += (out.empty() ? "" : ",") + extra;
    return out.empty() ? out : "{" + out + "}";
}

// Works on one snapshot, so that the +Inf bucket and _count are the same number even while other
// threads observe. The snapshot has one more count than bounds, and that last one is written as
// +Inf; cumulative is therefore never empty and back() is valid without bounds too.
void writeHistogram(const std::string& name, const std::vector<std::string>& labelNames,
                    const std::vector<std::string>& labelValues, const Histogram& histogram,
                    std::string& out) {
    const Histogram::Snapshot snapshot = histogram.snapshot();
    for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
        const std::string bound =
            i < snapshot.bounds.size() ? number(snapshot.bounds[i]) : std::string("+Inf");
        out += name + "_bucket" + labelSet(labelNames, labelValues, "le=\"" + bound + "\"") + " " +
               std::to_string(snapshot.cumulative[i]) + "\n";
    }
    out += name + "_sum" + labelSet(labelNames, labelValues) + " " + number(snapshot.sum) + "\n";
    out += name + "_count" + labelSet(labelNames, labelValues) + " " +
           std::to_string(snapshot.cumulative.back()) + "\n";
}

// The fields of /proc/self/stat after the command name, numbered as in proc(5) from 3.
std::vector<std::string> processStat() {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces and parentheses, so the fields are counted from the
    // last closing one.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("unreadable /proc/self/stat");
    std::istringstream fields(text.substr(close + 1));
    // Three empty places stand for fields 0 to 2, so that an index here equals the field number:
    // the first word read lands at 3.
    std::vector<std::string> out(3);
    for (std::string field; fields >> field;)
        out.push_back(field);
    // 24 is the highest field used below, so 25 elements are the least that will do.
    if (out.size() < 25)
        throw std::runtime_error("short /proc/self/stat");
    return out;
}

// Reads the file anew on every call; code that needs two fields of the same moment calls
// processStat once instead.
double statField(int index) {
    return std::stod(processStat().at(static_cast<std::size_t>(index)));
}

double bootTime() {
    std::ifstream file("/proc/stat");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("btime ", 0) == 0)
            return std::stod(line.substr(6));
    }
    throw std::runtime_error("no btime in /proc/stat");
}

// With descriptors 0, 1 and 2 open, the listing also shows the one opendir took: four names are
// counted and 3 is returned. The entries . and .. are skipped by their first character.
double openFileDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        throw std::runtime_error("cannot list /proc/self/fd");
    double count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

} // namespace

// One counter more than bounds, for values above the last bound. The array size is taken from
// bounds_, not from the moved-from parameter, so bounds_ must stay declared before counts_ in the
// class.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
    for (std::size_t i = 0; i <= bounds_.size(); ++i)
        counts_[i].store(0, std::memory_order_relaxed);
}

// Counts the value in one bucket only; snapshot adds the buckets up. Bounds are inclusive and must
// be ascending: with those of durationBuckets, 0.005 goes to index 3, 0.006 to index 4 and 12 to
// index 14, the one without a bound.
void Histogram::observe(double value) {
    std::size_t bucket = 0;
    while (bucket < bounds_.size() && value > bounds_[bucket])
        ++bucket;
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    double sum = sum_.load(std::memory_order_relaxed);
    // When another thread changed the sum first, the failed exchange loads the new value into sum,
    // so the retry adds to that and no observation is lost.
    while (!sum_.compare_exchange_weak(sum, sum + value, std::memory_order_relaxed)) {
    }
}

// Turns the counts of single buckets into running totals: 2, 1, 0, 3 become 2, 3, 3, 6. No lock is
// taken, so an observation under way may already be in the counts and not yet in the sum.
Histogram::Snapshot Histogram::snapshot() const {
    Snapshot snapshot;
    snapshot.bounds = bounds_;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        running += counts_[i].load(std::memory_order_relaxed);
        snapshot.cumulative.push_back(running);
    }
    snapshot.sum = sum_.load(std::memory_order_relaxed);
    return snapshot;
}

// Every add and family function registers through here. The writer receives the metric name and
// appends its sample lines to the string; exposition puts the HELP and TYPE lines before them. An
// invalid or repeated name throws and leaves the registry as it was.
void Metrics::addEntry(const std::string& name, const std::string& help, const char* type,
                       std::function<void(const std::string&, std::string&)> write) {
    if (!validName(name, true))
        throw std::invalid_argument("invalid metric name: " + name);
    // Held across both the search and the insertion, so two threads cannot register the same name.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry.name == name)
            throw std::invalid_argument("metric registered twice: " + name);
    }
    entries_.push_back({name, help, std::move(write), type});
}

// Keeps a reference, not a copy: the value is read at each exposition, so the counter must outlive
// the last one. The same holds for the histogram below.
void Metrics::add(const std::string& name, const std::string& help, const Counter& counter) {
    addEntry(name, help, "counter", [&counter](const std::string& n, std::string& out) {
        out += n + " " + std::to_string(counter.value()) + "\n";
    });
}

void Metrics::add(const std::string& name, const std::string& help, const Histogram& histogram) {
    addEntry(name, help, "histogram", [&histogram](const std::string& n, std::string& out) {
        writeHistogram(n, {}, {}, histogram, out);
    });
}

// The pointers are dereferenced at each exposition, so none may be null and the counters must live
// as long as they are exposed.
void Metrics::add(const std::string& name, const std::string& help, const std::string& labelName,
                  std::vector<std::pair<std::string, const Counter*>> counters) {
    checkLabelNames({labelName});
    addEntry(name, help, "counter",
             [labelName, counters = std::move(counters)](const std::string& n, std::string& out) {
                 for (const auto& [value, counter] : counters) {
                     out += n + labelSet({labelName}, {value}) + " " +
                            std::to_string(counter->value()) + "\n";
                 }
             });
}

// The callback runs during exposition with the registry's mutex held, so it must not register
// metrics. If it throws, this metric is missing from that exposition only.
void Metrics::add(const std::string& name, const std::string& help, Type type,
                  std::function<double()> read) {
    addEntry(name, help, type == Type::Counter ? "counter" : "gauge",
             [read = std::move(read)](const std::string& n, std::string& out) {
                 out += n + " " + number(read()) + "\n";
             });
}

void Metrics::add(const std::string& name, const std::string& help, Type type,
                  std::vector<std::string> labelNames, std::function<std::vector<Sample>()> read) {
    checkLabelNames(labelNames);
    addEntry(name, help, type == Type::Counter ? "counter" : "gauge",
             [labelNames = std::move(labelNames), read = std::move(read)](const std::string& n,
                                                                           std::string& out) {
                 for (const Sample& sample : read())
                     out += n + labelSet(labelNames, sample.labelValues) + " " + number(sample.value) + "\n";
             });
}

// The registry owns the family and the caller gets a reference. Moving the unique_ptr does not
// move the family, so that reference and the writer's stay valid. If addEntry throws, the family
// is destroyed with no entry pointing to it.
CounterFamily& Metrics::counterFamily(const std::string& name, const std::string& help,
                                      std::vector<std::string> labelNames) {
    checkLabelNames(labelNames);
    auto family = std::make_unique<CounterFamily>(std::move(labelNames),
                                                  [] { return std::make_unique<Counter>(); });
    CounterFamily& added = *family;
    addEntry(name, help, "counter", [&added](const std::string& n, std::string& out) {
        added.forEach([&](const std::vector<std::string>& labels, const Counter& counter) {
            out += n + labelSet(added.labelNames(), labels) + " " +
                   std::to_string(counter.value()) + "\n";
        });
    });
    // Taken only now because addEntry locks the same mutex, which is not recursive; locking
    // earlier would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    counterFamilies_.push_back(std::move(family));
    return added;
}

HistogramFamily& Metrics::histogramFamily(const std::string& name, const std::string& help,
                                          std::vector<std::string> labelNames,
                                          std::vector<double> bounds) {
    checkLabelNames(labelNames);
    auto family = std::make_unique<HistogramFamily>(
        std::move(labelNames), [bounds] { return std::make_unique<Histogram>(bounds); });
    HistogramFamily& added = *family;
    addEntry(name, help, "histogram", [&added](const std::string& n, std::string& out) {
        added.forEach([&](const std::vector<std::string>& labels, const Histogram& histogram) {
            writeHistogram(n, added.labelNames(), labels, histogram, out);
        });
    });
    std::lock_guard<std::mutex> lock(mutex_);
    histogramFamilies_.push_back(std::move(family));
    return added;
}

void Metrics::addProcessMetrics() {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double pageBytes = static_cast<double>(sysconf(_SC_PAGESIZE));
    add("process_cpu_seconds_total", "User and system CPU time spent, in seconds.", Type::Counter,
        [ticks] {
            // One read serves both fields, user and system time, so they belong to the same
            // moment. They are in clock ticks: 1200 and 300 at 100 ticks a second give 15 seconds.
            const auto stat = processStat();
            return (std::stod(stat.at(14)) + std::stod(stat.at(15))) / ticks;
        });
    // Field 24 counts pages and is multiplied by the page size; field 23, used next, is in bytes
    // already.
    add("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
        [pageBytes] { return statField(24) * pageBytes; });
    add("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge,
        [] { return statField(23); });
    add("process_open_fds", "Number of open file descriptors.", Type::Gauge, openFileDescriptors);
    add("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge, [] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        return static_cast<double>(limit.rlim_cur);
    });
    // Computed once, as it does not change: boot time plus the ticks from boot to the process
    // start, so 1000000 and 4500 ticks at 100 a second give 1000045. A failure here throws to the
    // caller at registration, not during an exposition.
    const double startTime = bootTime() + statField(22) / ticks;
    add("process_start_time_seconds", "Start time of the process since the epoch, in seconds.",
        Type::Gauge, [startTime] { return startTime; });
}

// Writes the metrics in the order of their registration. The lock is held while the writers run,
// so a slow callback delays registrations and other expositions.
std::string Metrics::exposition() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& entry : entries_) {
        // Collected apart from the output, so a writer that fails halfway leaves neither some of
        // its samples nor a HELP line without any.
        std::string samples;
        try {
            entry.write(entry.name, samples);
        } catch (const std::exception&) {
            continue; // a value that cannot be read now is left out
        }
        out += "# HELP " + entry.name + " " + escaped(entry.help, false) + "\n";
        out += "# TYPE " + entry.name + " " + entry.type + "\n";
        out += samples;
    }
    return out;
}

// Ascending, as Histogram::observe needs. These 14 bounds make 15 counters: exactly 10 still falls
// in the last bounded bucket, 10.1 only in +Inf.
std::vector<double> durationBuckets() {
    return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

} // namespace servlet
} // namespace vrk
