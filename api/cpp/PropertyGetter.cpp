#include "info/PropertyGetter"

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

} // namespace

PropertyGetter::PropertyGetter(std::string name) : properties(nullptr) {
    std::string path = findit(name + ".props");
    if (path.empty()) {
        return;
    }
    File propsfile(std::fopen(path.c_str(), "r"));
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

std::string PropertyGetter::findit(std::string fileName) {
    const char* directory = std::getenv("HEAD_PATH");
    if (directory == nullptr) {
        directory = std::getenv("HOME");
    }
    if (directory == nullptr) {
        return std::string();
    }
    return std::string(directory) + "/" + std::move(fileName);
}

} // namespace info
} // namespace vrk
