/*
 * Builds insert requests for a small table and registers a producer for it. registeredProducer
 * extracts the id from the servlet's reply with firstText; insertTarget places an id and the
 * escaped rows in a URL.
 */
#include "BenchTable.h"

#include "BenchEnvironment.h"

#include <stdexcept>

namespace tolv::bench {

const char* const benchTableDesc = "host TEXT, name TEXT, value TEXT";
const char* const benchPredicate = "WHERE (host='h1')";

std::string benchRow(int i) { return "INSERT into benchRow VALUES ('h1',2," + std::to_string(i) + ")"; }

std::string insertTarget(const std::string& base, const std::string& producerId, int rows) {
  std::string target = base + "/insert?producerId=" + producerId;
  for (int i = 0; i < rows; ++i) target += "&insert=" + escapedValue(benchRow(i));
  return target;
}

std::string firstText(const std::string& reply, const std::string& element) {
  // The tag must be bare: an opening tag with attributes is not found, and the result is "".
  size_t start = reply.find("<" + element + ">");
  size_t end = reply.find("</" + element + ">");
  if (start == std::string::npos || end == std::string::npos || end < start) return "";
  // Two more than the name, for the angle brackets: "cell" moves start by 6.
  start += element.size() + 2;
  return reply.substr(start, end - start);
}

std::string registeredProducer(CurlGet& get, const std::string& servletUrl) {
  const std::string id = firstText(get(servletUrl + "/CircularBufferProducer?tableName=benchRow&tableDesc=" +
                                       escapedValue(benchTableDesc) + "&predicate=" + escapedValue(benchPredicate) +
                                       "&flags=0&terminationInterval=1200000"));
  // A reply without a "cell" element gives an empty id and counts as refused too.
  if (id.empty() || id == "0") throw std::runtime_error("registration refused");
  return id;
}

}  // namespace tolv::bench
