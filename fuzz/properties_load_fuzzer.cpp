// Properties_load on any bytes must not crash, leak or read out of bounds; and what it loaded must
// come back unchanged through Properties_save and a second load.
#include <propertyutil/Hashtable>
#include <propertyutil/Properties>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using File = std::unique_ptr<FILE, decltype(&std::fclose)>;
using Store = std::unique_ptr<Properties, decltype(&Properties_dispose)>;
using Enumeration = std::unique_ptr<HashtableEnumeration, decltype(&HashtableEnumeration_dispose)>;

// Keys are saved unescaped: one holding a separator, a blank or a line end, or beginning with a
// comment mark, reads back as something else.
bool roundTrips(const std::string& key) {
  if (!key.empty() && (key[0] == '#' || key[0] == '!')) return false;
  return key.find_first_of("=: \t\r\n") == std::string::npos;
}

std::vector<std::string> keysOf(const Properties* store) {
  std::vector<std::string> keys;
  Enumeration keyWalk(Properties_keys(store), &HashtableEnumeration_dispose);
  while (HashtableEnumeration_hasMoreElements(keyWalk.get()))
    keys.emplace_back(HashtableEnumeration_nextElement(keyWalk.get()));
  return keys;
}

Store loaded(FILE* in) {
  Store store(newProperties(), &Properties_dispose);
  Properties_load(store.get(), in);
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fmemopen refuses a zero-length buffer: an empty input is read from a one-byte buffer opened
  // for an empty read instead.
  static char empty = 0;
  File in(size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fmemopen(&empty, 1, "r"), &std::fclose);
  if (!in) return 0;
  if (size == 0) std::fgetc(in.get());
  Store first = loaded(in.get());

  std::vector<std::string> keys = keysOf(first.get());
  for (const std::string& key : keys)
    if (!roundTrips(key)) return 0;

  char* saved = nullptr;
  size_t savedSize = 0;
  {
    File out(open_memstream(&saved, &savedSize), &std::fclose);
    if (!out) return 0;
    Properties_save(first.get(), out.get(), "fuzz");
  }
  std::unique_ptr<char, decltype(&std::free)> savedText(saved, &std::free);
  File again(fmemopen(saved, savedSize, "r"), &std::fclose);
  Store second = loaded(again.get());

  if (Properties_size(second.get()) != Properties_size(first.get())) std::abort();
  for (const std::string& key : keys) {
    const char* before = Properties_get(first.get(), key.c_str());
    const char* after = Properties_get(second.get(), key.c_str());
    if (!after || std::strcmp(before, after) != 0) std::abort();
  }
  return 0;
}
