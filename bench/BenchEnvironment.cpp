/*
 * Gives benchmarks a private directory with property files and percent-escapes text for URLs.
 * PropsDirectory writes both files before activate() points HEAD_PATH at them, and its
 * TemporaryDirectory member deletes them when it is destroyed.
 */
#include "BenchEnvironment.h"

#include "XmlReference.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace tolv::bench {

TemporaryDirectory::TemporaryDirectory() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/tolv-bench-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary directory");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // With an error code, a failed removal is not thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

PropsDirectory::PropsDirectory(const std::string& servletLocation) {
  std::ofstream(path() + "/XMLConverter.props") << "schemaLocation=" << replySchemaPath() << "\n";
  std::ofstream(path() + "/CircularBufferProducer.props") << "producerServletLocation=" << servletLocation << "\n";
  activate();
}

void PropsDirectory::activate() const { ::setenv("HEAD_PATH", path().c_str(), 1); }

std::string escapedValue(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string escaped;
  // The unsigned type keeps both table indexes within 0 to 15: byte 0xE9 gives 14 and 9, hence
  // "%E9".
  for (unsigned char byte : text) {
    bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                 std::string_view("@*-._").find(static_cast<char>(byte)) != std::string_view::npos;
    if (plain) {
      escaped += static_cast<char>(byte);
    } else {
      escaped += '%';
      escaped += hex[byte >> 4];
      escaped += hex[byte & 15];
    }
  }
  return escaped;
}

}  // namespace tolv::bench
