// XMLConverter::convertXMLResponse on any reply text: a result set or a TolvException, nothing else
// (no crash, no leak, no other exception).
#include <info/ResultSet>
#include <info/TolvException>
#include <info/XMLConverter>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string propsDirectory;

void removePropsDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(propsDirectory, ignored);
}

}  // namespace

// The converter reads its schema location from XMLConverter.props in the HEAD_PATH directory: a
// temporary one naming the source tree's reply schema.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/tolv-fuzz-props-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  propsDirectory = pattern;
  std::ofstream(propsDirectory + "/XMLConverter.props") << "schemaLocation=" TOLV_SOURCE_DIR "/api/xml/reply.xsd\n";
  setenv("HEAD_PATH", propsDirectory.c_str(), 1);
  std::atexit(removePropsDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  try {
    vrk::info::XMLConverter converter;
    vrk::info::ResultSet result = converter.convertXMLResponse(reply);
    result.toString();
    while (result.next()) result.getString(1);
  } catch (const vrk::info::TolvException&) {
  }
  return 0;
}
