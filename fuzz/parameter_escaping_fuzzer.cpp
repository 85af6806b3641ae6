// A parameter value of any bytes must reach the request URL as letters, digits, "@*-._" and "%XX"
// escapes only; percent-decoding that text, and the servlet's own query decoding, must each give
// the value back byte for byte.
#include <info/ServletConnection>

#include "protocol/Service.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case or anything else is not what the escaping writes
}

bool isPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

// Percent-decodes `escaped`, aborting on anything the escaping must never write.
std::string decoded(const std::string& escaped) {
  std::string value;
  for (size_t i = 0; i < escaped.size(); ++i) {
    auto c = static_cast<unsigned char>(escaped[i]);
    if (c != '%') {
      if (!isPlain(c)) std::abort();
      value += escaped[i];
      continue;
    }
    if (i + 2 >= escaped.size()) std::abort();
    int high = hexDigit(escaped[i + 1]), low = hexDigit(escaped[i + 2]);
    if (high < 0 || low < 0) std::abort();
    auto byte = static_cast<unsigned char>(high * 16 + low);
    if (isPlain(byte)) std::abort();  // plain bytes are never escaped
    value += static_cast<char>(byte);
    i += 2;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::string escaped = vrk::info::escapeParameterValue(value);
  if (decoded(escaped) != value) std::abort();

  const vrk::servlet::Parameters servletSide = vrk::servlet::parseQuery("a=1&p=" + escaped + "&z=");
  auto found = servletSide.find("p");
  if (servletSide.size() != 3 || found == servletSide.end() || found->second != value) std::abort();

  // The same text is what a connection puts into its query.
  vrk::info::ServletConnection connection("http://127.0.0.1:9/servlet");
  connection.addParameter("p", value);
  connection.addParameter("q", value);
  if (connection.toString() != "http://127.0.0.1:9/servlet?p=" + escaped + "&q=" + escaped) std::abort();
  return 0;
}
