// -*- C++ -*-
#ifndef TOLV_SERVLET_WEBASSETS_
#define TOLV_SERVLET_WEBASSETS_

#include <cstddef>
#include <string>

namespace vrk {
namespace servlet {

/// A file of servlet/web/assets/, built into the program.
struct WebAsset {
    const char* name; // the file name, e.g. "app.js"
    const unsigned char* data;
    std::size_t size;
};

/// The built-in file of that name, or null.
const WebAsset* findWebAsset(const std::string& name);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_WEBASSETS_
