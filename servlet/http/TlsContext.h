// -*- C++ -*-
#ifndef TOLV_SERVLET_TLSCONTEXT_
#define TOLV_SERVLET_TLSCONTEXT_

#include <string>

namespace vrk {
namespace servlet {

/// Sets up the OpenSSL context `sslContext` (an SSL_CTX the HTTP library
/// made) to serve with the PEM certificate chain in `certificateFile` and its
/// private key in `keyFile`, TLS 1.2 at least, and in TLS 1.2 only ECDHE key
/// exchange with AEAD suites (GCM, ChaCha20-Poly1305). Returns "" when done, or the
/// reason, naming the file, when it cannot.
std::string configureTls(void* sslContext, const std::string& certificateFile,
                         const std::string& keyFile);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_TLSCONTEXT_
