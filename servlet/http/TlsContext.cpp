// The server side of HTTPS through OpenSSL: the certificate, its key, the
// oldest protocol accepted and the TLS 1.2 cipher suites.
#include "http/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vrk {
namespace servlet {

namespace {

// OpenSSL's reason for the last failure, and its queue emptied.
std::string lastError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

constexpr const char* tls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

} // namespace

std::string configureTls(void* sslContext, const std::string& certificateFile,
                         const std::string& keyFile) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1)
        return "cannot use the certificate " + certificateFile + ": " + lastError();
    if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return "cannot use the private key " + keyFile + ": " + lastError();
    if (SSL_CTX_check_private_key(context) != 1)
        return "the private key " + keyFile + " does not belong to " + certificateFile;
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        return "cannot require TLS 1.2: " + lastError();
    // TLS 1.2: forward-secret key exchange and authenticated encryption only
    // (no static RSA, no CBC); TLS 1.3 has its own suites, all of that kind.
    if (SSL_CTX_set_cipher_list(context, tls12Suites) != 1)
        return "cannot set the TLS 1.2 cipher suites: " + lastError();
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    return "";
}

} // namespace servlet
} // namespace vrk
