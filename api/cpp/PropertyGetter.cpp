/*
 * Finds and loads the properties file of a given name from the directory that HEAD_PATH or, when
 * that is unset, HOME names. The constructor does the loading, and getProperties() hands out the
 * store, which lives only as long as the getter; whereLookedFor() describes the same path for
 * error messages.
 */
#include "info/PropertyGetter"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace vrk {
namespace info {

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

using File = std::unique_ptr<FILE, FileCloser>;

/// The file opened for reading without waiting: a FIFO without a writer reads as empty at once
/// instead of holding the caller. Null when it cannot be opened.
File openWithoutWaiting(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return File();
    }
    File file(fdopen(fd, "r"));
    if (!file) {
        // fdopen() takes over the descriptor only when it succeeds, so after a failure it has to
        // be closed here.
        close(fd);
    }
    return file;
}

} // namespace

PropertyGetter::PropertyGetter(std::string name) : properties(nullptr) {
    std::string path = findit(name + ".props");
    if (path.empty()) {
        // Neither directory variable is set: properties stays null and nothing is thrown, unlike
        // the case of a file that cannot be opened.
        return;
    }
    File propsfile(openWithoutWaiting(path));
    if (!propsfile) {
        std::printf("Can't load properties %s\n", path.c_str());
        throw TolvException("Can't load properties from file " + path);
    }
    properties = newProperties();
    if (properties == nullptr) {
        throw std::bad_alloc();
    }
    Properties_load(properties, propsfile.get());
}

PropertyGetter::~PropertyGetter() {
    Properties_dispose(properties);
}

Properties* PropertyGetter::getProperties() {
    return properties;
}

const char* PropertyGetter::directoryVariable() {
    // A set HEAD_PATH wins even when the file is not in it; HOME is not tried second.
    if (std::getenv("HEAD_PATH") != nullptr) {
        return "HEAD_PATH";
    }
    return std::getenv("HOME") != nullptr ? "HOME" : nullptr;
}

std::string PropertyGetter::findit(std::string fileName) {
    const char* variable = directoryVariable();
    if (variable == nullptr) {
        return std::string();
    }
    return std::string(std::getenv(variable)) + "/" + std::move(fileName);
}

std::string PropertyGetter::whereLookedFor(const std::string& name) {
    const char* variable = directoryVariable();
    if (variable == nullptr) {
        return "nowhere: neither HEAD_PATH nor HOME is set";
    }
    // Has to build the path in the same way as findit(), or messages would name a file that was
    // not tried.
    const std::string path = std::string(std::getenv(variable)) + "/" + name + ".props";
    const std::string unset = std::string(variable) == "HOME" ? " (HEAD_PATH is not set)" : "";
    return path + ", in the directory " + variable + " names" + unset;
}

} // namespace info
} // namespace vrk
