// An https:// servlet whose certificate a private certificate authority signed: trusted through
// the keys producerServletCAFile and producerServletCAPath of CircularBufferProducer.props or
// through CURL_CA_BUNDLE, refused (with the certificate problem named) otherwise. The
// authorities, the certificates and the servlet are the test's own, on 127.0.0.1.
#include "FixtureServer.h"
#include "ScopedEnvironment.h"

#include <info/CircularBufferProducer>
#include <info/TolvException>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace tolv::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using vrk::info::CircularBufferProducer;
using vrk::info::TolvException;

// Runs a shell command of openssl's; fails the test when it does not succeed.
void run(const std::string& command) {
  const int status = std::system(("timeout 30 " + command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(status, 0) << command;
}

// A certificate authority of its own in `dir`: <name>.pem and <name>.key.
void makeAuthority(const std::string& dir, const std::string& name) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj '/CN=Tolv test " + name + "' -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'"
      " -keyout '" + dir + "/" + name + ".key' -out '" + dir + "/" + name + ".pem'");
}

// server.pem and server.key for 127.0.0.1, signed by the authority `ca` of `dir`.
void makeServerCertificate(const std::string& dir, const std::string& ca) {
  const std::string base = "'" + dir + "/";
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'"
      " -keyout " + base + "server.key' -out " + base + "server.csr'");
  run("sh -c \"printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > " + base + "server.ext'\"");
  run("openssl x509 -req -days 2 -in " + base + "server.csr' -CA " + base + ca + ".pem' -CAkey " + base + ca +
      ".key' -CAcreateserial -extfile " + base + "server.ext' -out " + base + "server.pem'");
}

// The producer operations over HTTPS on 127.0.0.1, with the certificate given; stopped by the
// destructor.
class TlsServlet {
 public:
  TlsServlet(const std::string& certificate, const std::string& key) : server_(certificate.c_str(), key.c_str()) {
    server_.Get(".*", [](const httplib::Request& request, httplib::Response& response) {
      const std::string operation = request.path.substr(request.path.rfind('/') + 1);
      const std::string cell = operation == "CircularBufferProducer" ? "12" : "done";
      response.set_content(resultSetReply({"id"}, {{cell}}), "text/xml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound means listening: connections made before the thread runs wait in the backlog.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsServlet() {
    server_.stop();
    thread_.join();
  }
  TlsServlet(const TlsServlet&) = delete;
  TlsServlet& operator=(const TlsServlet&) = delete;

  bool valid() const { return server_.is_valid() && port_ > 0; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + "/servlet";
  }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
};

TEST(ServletTrust, APrivateAuthorityIsTrustedWhereTheSettingsNameIt) {
  PropsDir props;
  props.writeConverterProps();
  const std::string dir = props.path();
  makeAuthority(dir, "ca");
  makeAuthority(dir, "other");
  makeServerCertificate(dir, "ca");
  run("mkdir '" + dir + "/cadir' && cp '" + dir + "/ca.pem' '" + dir + "/cadir/' && openssl rehash '" + dir + "/cadir'");
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  TlsServlet servlet(dir + "/server.pem", dir + "/server.key");
  ASSERT_TRUE(servlet.valid());

  const std::string untrusted = "SSL certificate problem";
  struct Case {
    const char* name;
    std::map<std::string, std::string> keys;  // besides producerServletLocation
    std::optional<std::string> caBundle;      // CURL_CA_BUNDLE
    std::string host;
    const char* failure;  // null: registered
  };
  const Case cases[] = {
      {"producerServletCAFile", {{"producerServletCAFile", dir + "/ca.pem"}}, std::nullopt, "127.0.0.1", nullptr},
      {"producerServletCAPath", {{"producerServletCAPath", dir + "/cadir"}}, std::nullopt, "127.0.0.1", nullptr},
      {"CURL_CA_BUNDLE", {}, dir + "/ca.pem", "127.0.0.1", nullptr},
      {"no setting", {}, std::nullopt, "127.0.0.1", untrusted.c_str()},
      {"another authority's file", {{"producerServletCAFile", dir + "/other.pem"}}, std::nullopt, "127.0.0.1",
       untrusted.c_str()},
      {"the key before CURL_CA_BUNDLE", {{"producerServletCAFile", dir + "/other.pem"}}, dir + "/ca.pem",
       "127.0.0.1", untrusted.c_str()},
      {"CURL_CA_BUNDLE of another authority", {}, dir + "/other.pem", "127.0.0.1", untrusted.c_str()},
      {"a host name the certificate does not name", {{"producerServletCAFile", dir + "/ca.pem"}}, std::nullopt,
       "localhost", "SSL: no alternative certificate subject name matches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> keys = c.keys;
    keys["producerServletLocation"] = servlet.url(c.host);
    props.write("CircularBufferProducer", keys);
    ScopedEnvironment environment({{"CURL_CA_BUNDLE", c.caBundle}});
    try {
      CircularBufferProducer producer("tbl", "WHERE x", 0);
      EXPECT_EQ(c.failure, nullptr) << "registered";
      EXPECT_EQ(producer.getProducerConnection().getConnectionId(), 12);
    } catch (const TolvException& e) {
      ASSERT_NE(c.failure, nullptr) << e.what();
      EXPECT_THAT(e.what(), StartsWith("error in registerproducer "));
      EXPECT_THAT(e.what(), HasSubstr("Problem with request/response in connect"));
      EXPECT_THAT(e.what(), HasSubstr(c.failure));
      if (c.failure == untrusted.c_str()) {
        EXPECT_THAT(e.what(), HasSubstr("producerServletCAFile"));
      }
    }
  }
}

}  // namespace
}  // namespace tolv::test
