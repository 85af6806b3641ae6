/* A stand-in for "libssl.so" as CivetWeb 1.15 loads it at run time: Debian's
 * CivetWeb looks up OpenSSL 1.1's SSL_get_peer_certificate, which OpenSSL 3
 * names SSL_get1_peer_certificate, and without it every HTTPS connection is
 * dropped after the handshake. This library needs the real libssl, so that
 * every other name CivetWeb looks up is found there. */
#include <openssl/ssl.h>

#undef SSL_get_peer_certificate
X509* SSL_get_peer_certificate(const SSL* ssl);

X509* SSL_get_peer_certificate(const SSL* ssl) {
    return SSL_get1_peer_certificate(ssl);
}
