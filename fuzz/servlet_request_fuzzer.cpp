// The servlet's handling of requests on any input: each line is one request target
// ("operation?query"), its query read by the servlet's parseQuery, handled in order by one Service
// over a fresh in-memory store. Every request must be answered with a reply document
// (200, or 404 for an unknown operation); nothing may escape or crash.
#include "Backends.h"
#include "protocol/Service.h"
#include "store/ShippedTables.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using namespace vrk::servlet;

const std::vector<TableDeclaration>& tables() {
  static const std::vector<TableDeclaration> shipped = parseTableFile(shippedTables);
  return shipped;
}

void handled(Service& service, const std::string& target) {
  const size_t query = target.find('?');
  const Parameters parameters = query == std::string::npos ? Parameters() : parseQuery(target.substr(query + 1));
  const Reply reply = service.handle(target.substr(0, query), parameters);
  const bool knownStatus = reply.status == 200 || reply.status == 400 || reply.status == 404;
  if (!knownStatus || reply.body.compare(0, 6, "<reply") != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Store store(openBackend(":memory:"), tables(), QueryLimits());
  Service service(store);
  std::istringstream requests(std::string(reinterpret_cast<const char*>(data), size));
  for (std::string target; std::getline(requests, target);) handled(service, target);
  return 0;
}
