// Checks of the server's certificate during a TLS connect: its public key against a key given in advance, the
// host name against its alternative names or common name, its subject against a subject text. A verification
// object carries the expectations; it is attached to the TLS connection, whose verify call-back runs for
// every certificate of the chain during the handshake, on the connecting thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

// Verification flags; the same values as RedPeer::HostCheckOptions' authentication flags.
enum : uint32_t {
    SPICE_SSL_VERIFY_PUBKEY = 1,
    SPICE_SSL_VERIFY_HOSTNAME = 2,
    SPICE_SSL_VERIFY_SUBJECT = 4,
};

struct SpiceOpenSSLVerify {
    SSL* ssl;
    uint32_t verifyop;
    int all_preverify_ok;  // cleared when a certificate above the server's failed the library's check
    char* hostname;
    uint8_t* pubkey;  // DER SubjectPublicKeyInfo; null when none was given
    size_t pubkey_size;
    char* subject;
    // What rejected the server's certificate, as the call-back's warnings said it, several parts joined by
    // "; " (cut to fit); empty while nothing did.
    char failure[512];
};

// Flags 0 give null and install nothing: the handshake then checks nothing. Otherwise the object (with its
// own copies of the texts and the key) becomes the connection's application data and its verify call-back is
// set.
SpiceOpenSSLVerify* spice_openssl_verify_new(SSL* ssl, uint32_t verifyop, const char* hostname,
                                             const uint8_t* pubkey, size_t pubkey_size, const char* subject);
// Which check rejected the server's certificate in the handshake ("" when none did, or for null), so that a
// failed connect can say whether the chain (an authority the trust store does not hold), the host name, the
// subject or the public key failed.
const char* spice_openssl_verify_failure(const SpiceOpenSSLVerify* verify);
// Detaches the object from its connection and frees it; null does nothing.
void spice_openssl_verify_free(SpiceOpenSSLVerify* verify);

// The single checks, shared with the tests. Each is false for a missing certificate or a missing expectation.
bool verify_pubkey(X509* cert, const uint8_t* key, size_t key_size);
// A host written as an IPv4 address is taken in its plain form only (four decimal numbers, no leading zero):
// another spelling of an address ("127.0.0.010", "127.1", "0x7f.0.0.1") matches no certificate, as the
// connection goes wherever the resolver reads it. An IPv6 host matches address names only.
bool verify_hostname(X509* cert, const char* hostname);
bool verify_subject(X509* cert, const char* subject);
// A certificate name (with its length: it may hold a NUL) against a host name, without regard to letter case,
// in time linear in their lengths. A name may hold one "*", in its left-most label; it stands for the empty
// string or more characters of one label ("w*.example.com", "*.example.com"). A name with a second star, or a
// star past its first dot, matches nothing.
bool verify_wildcard_match(const char* cert_name, size_t cert_name_length, const char* hostname);
// The subject text "key=value,key=value" as a name; null when it does not parse. The caller frees it.
X509_NAME* subject_to_x509_name(const char* subject, int* nentries);
