// The server side of HTTPS through OpenSSL: the certificate, its key and the
// oldest protocol accepted.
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
    return "";
}

} // namespace servlet
} // namespace vrk
