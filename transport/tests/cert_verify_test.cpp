/*
 * Tests the certificate checks: wildcard matching of one name, a host against a certificate's
 * alternative names and common name, parsing and comparing subject texts, comparing public keys,
 * and the verify object that is attached to an SSL client and decides during a real handshake. The
 * unit tests build self-signed P-256 certificates in memory with make_cert, or read PEM fixtures
 * from kTlsDir. HandshakeTest joins a client and a server through a memory BIO pair and steps both
 * handshakes in turn on the test's thread. OpenSSL objects the helpers return are held in
 * unique_ptr with matching deleters, so each test frees what it made.
 */
#include "transport/connection/cert_verify.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// The build defines KTW_TEST_SOURCE_DIR; load_cert, load_key and HandshakeTest::handshake read
// every PEM fixture from this directory.
const std::string kTlsDir = std::string(KTW_TEST_SOURCE_DIR) + "/fixtures/tls";

// Deleters for unique_ptr, so CertPtr and KeyPtr call the OpenSSL free functions when they go out
// of scope.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
typedef std::unique_ptr<X509, X509Free> CertPtr;
typedef std::unique_ptr<EVP_PKEY, PkeyFree> KeyPtr;

// Each call makes a new key. make_cert puts this key in the certificate and also signs with it, so
// the certificate verifies against itself.
KeyPtr ec_key() {
    return KeyPtr(EVP_EC_gen("P-256"));
}

// A self-signed certificate with the given subject entries ("CN=a" ...) and alternative names in the
// library's configuration form ("DNS:a,IP:1.2.3.4"; empty for none).
CertPtr make_cert(const std::vector<std::string>& subject, const std::string& alt_names, EVP_PKEY* key) {
    // Builds the certificate field by field and signs it last, because the signature covers every
    // field set before it.
    CertPtr cert(X509_new());
    // The version value counts from zero, so 2 is X.509 v3, the version that allows the
    // alternative-name extension added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from now until one hour from now, so expiry can never be the reason a check fails.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const std::string& entry : subject) {
        // Every caller passes KEY=value. The field name is the text before the first '=' and the
        // value is the rest, read as UTF-8. Length -1 means the value ends at its NUL, and
        // location -1 appends, so entries keep the caller's order.
        size_t eq = entry.find('=');
        X509_NAME_add_entry_by_txt(name, entry.substr(0, eq).c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(entry.c_str() + eq + 1), -1, -1, 0);
    }
    // Issuer equals subject, which makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    if (!alt_names.empty()) {
        // With no configuration and no context, the library parses the "DNS:...,IP:..." text on
        // its own. A text it refuses gives null, and the expectation prints that text.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt_names.c_str());
        EXPECT_NE(ext, nullptr) << alt_names;
        // X509_add_ext stores a copy of the extension, so the local one is freed right after.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

// DER SubjectPublicKeyInfo of the key, in the form verify_pubkey and spice_openssl_verify_new
// take. The first call only measures the length; the second writes the bytes and moves p forward.
std::vector<uint8_t> pubkey_der(EVP_PKEY* key) {
    int length = i2d_PUBKEY(key, nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* p = der.data();
    i2d_PUBKEY(key, &p);
    return der;
}

// Reads the first PEM certificate in the named fixture file. It is null when the file is missing
// or does not parse, and callers check for that with ASSERT_TRUE.
CertPtr load_cert(const std::string& name) {
    BIO* bio = BIO_new_file((kTlsDir + "/" + name).c_str(), "r");
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return CertPtr(cert);
}

KeyPtr load_key(const std::string& name) {
    BIO* bio = BIO_new_file((kTlsDir + "/" + name).c_str(), "r");
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return KeyPtr(key);
}

// A host checked against a certificate of these subject entries and alternative names (make_cert's forms).
struct HostnameCase {
    // Printed when the case fails, to show which case it was.
    const char* what;
    std::vector<std::string> subject;
    // Alternative names in make_cert's text form; an empty string adds no extension.
    const char* alt_names;
    const char* host;
    bool match;
};

// One key serves every case, and each case gets its own certificate, so cases never share names.
void expect_hostname_matches(const std::vector<HostnameCase>& cases) {
    KeyPtr key = ec_key();
    for (const HostnameCase& c : cases) {
        CertPtr cert = make_cert(c.subject, c.alt_names, key.get());
        EXPECT_EQ(verify_hostname(cert.get(), c.host), c.match) << c.what;
    }
}

// verify_wildcard_match takes the certificate name as pointer and length, so the name may hold
// NULs. The host is NUL-terminated.
TEST(CertVerifyWildcard, OneStarInTheLeftMostLabelMatchesWithinOneLabelIgnoringCase) {
    const std::string stars(30, '*');
    const std::string letters(50, 'a');
    struct Case {
        std::string cert_name;
        std::string host;
        bool match;
    } cases[] = {
        {"*.example.com", "www.example.com", true},
        {"*.example.com", "a.b.example.com", false},  // two more labels
        {"*.example.com", "example.com", false},
        {"*", "localhost", true},
        {"*", "www.example", false},  // a star alone is one label
        {"WWW.Example.COM", "www.example.com", true},
        {"w*w.example.com", "www.example.com", true},
        {"w*w.example.com", "w.example.com", false},  // the two w's are both needed
        {"*w.example.com", "w.example.com", true},    // the empty string
        {"www.example.com", "www.example.co", false},
        {"www.example.co", "www.example.com", false},
        {"", "", true},
        // A second star, or a star past the first dot, matches nothing.
        {"w*.*.com", "wx.example.com", false},
        {"**.example.com", "www.example.com", false},
        {"www.*.com", "www.example.com", false},
        {"www.*.com", "www.*.com", false},
        // Names that a star per position would try every split of.
        {stars, letters, false},
        {stars + "a", letters, false},
        {stars + "a", std::string(200, 'a'), false},
        {"*" + letters + "b", std::string(200, 'a') + "b", true},
    };
    // The data and size pass the whole std::string, so nothing is cut at a NUL.
    for (const Case& c : cases) {
        EXPECT_EQ(verify_wildcard_match(c.cert_name.data(), c.cert_name.size(), c.host.c_str()), c.match)
            << c.cert_name << " vs " << c.host;
    }
    // A NUL inside a certificate name never lets its tail be skipped.
    const char with_nul[] = "good.example\0.evil.example";
    // sizeof minus one drops the array's final NUL but keeps the inner one, giving a 26-byte name.
    // If the name were read only up to the first NUL, it would equal the host and match.
    EXPECT_FALSE(verify_wildcard_match(with_nul, sizeof with_nul - 1, "good.example"));
}

// With any DNS or IP alternative name present, the common name is never consulted. An address host
// is compared only with IP entries, and a name host only with DNS entries.
TEST(CertVerifyHostname, AltNamesDecideOverTheCommonNameAndAddressesMatchAddressesOnly) {
    expect_hostname_matches({
        {"dns alt name", {"CN=other"}, "DNS:spice.example", "spice.example", true},
        {"wildcard alt name", {}, "DNS:*.example", "spice.example", true},
        {"second alt name", {}, "DNS:a.example,DNS:spice.example", "spice.example", true},
        {"alt name mismatch beats matching common name",
         {"CN=spice.example"},
         "DNS:other.example",
         "spice.example",
         false},
        {"common name without alt names", {"CN=other", "CN=Spice.Example"}, "", "spice.example", true},
        {"common name mismatch", {"CN=other"}, "", "spice.example", false},
        {"ip alt name", {}, "IP:10.1.2.3", "10.1.2.3", true},
        {"other ip", {}, "IP:10.1.2.3", "10.1.2.4", false},
        {"ip host never matches a dns name spelling it", {}, "DNS:10.1.2.3", "10.1.2.3", false},
        // Without alternative names the common name holds an address spelled out in full, never with a star.
        {"common name spelling the address", {"CN=other", "CN=10.1.2.3"}, "", "10.1.2.3", true},
        {"common name of another address", {"CN=10.1.2.30"}, "", "10.1.2.3", false},
        {"star in the address's first label", {"CN=*.1.2.3"}, "", "10.1.2.3", false},
        {"common name spelling an ipv6 address", {"CN=FE80::1"}, "", "fe80::1", true},
        {"alt name beats the address in the common name", {"CN=10.1.2.3"}, "IP:10.1.2.4", "10.1.2.3", false},
        {"ipv6 alt name", {}, "IP:::1", "::1", true},
        {"ipv4 host against ipv6 name", {}, "IP:::ffff:10.1.2.3", "10.1.2.3", false},
        {"dns host against ip name", {}, "IP:10.1.2.3", "spice.example", false},
        {"not quite an address is a name", {}, "DNS:10.1.2.3.example", "10.1.2.3.example", true},
    });
}

// The connection goes where the resolver reads the host: 127.0.0.010 is 127.0.0.8 to it, 127.1 is 127.0.0.1.
// An address is therefore taken in its plain form only; written otherwise it matches no certificate, neither
// the address it looks like nor the one it reaches, by address, by a name spelling it or by the common name.
TEST(CertVerifyHostname, AddressesWrittenOtherwiseThanPlainlyMatchNothing) {
    // Only the last five cases match: plain dotted quads with no leading zeros, and IPv6 with a
    // plain IPv4 tail, against an equal IP entry, plus a name that merely starts with digits.
    expect_hostname_matches({
        {"leading zero, the address it looks like", {}, "IP:127.0.0.10", "127.0.0.010", false},
        {"leading zero, the address it reaches", {}, "IP:127.0.0.8", "127.0.0.010", false},
        {"leading zero, spelled alike in the common name", {"CN=127.0.0.010"}, "", "127.0.0.010", false},
        {"leading zero in the first part", {}, "IP:127.0.0.1", "0127.0.0.1", false},
        {"octal first part", {}, "IP:127.0.0.1", "0177.0.0.1", false},
        {"hexadecimal part", {}, "IP:127.0.0.1", "0x7f.0.0.1", false},
        {"hexadecimal part against a star name", {}, "DNS:*.0.0.1", "0x7f.0.0.1", false},
        {"short form", {}, "IP:127.0.0.1", "127.1", false},
        {"short form spelled alike in a name", {}, "DNS:127.1", "127.1", false},
        {"one number", {}, "IP:127.0.0.1", "2130706433", false},
        {"trailing dot", {}, "IP:127.0.0.1", "127.0.0.1.", false},
        {"five parts", {"CN=1.2.3.4.5"}, "", "1.2.3.4.5", false},
        {"ipv6 with a leading-zero ipv4 tail", {}, "IP:::ffff:127.0.0.10", "::ffff:127.0.0.010", false},
        {"ipv6 with a zone", {}, "IP:fe80::1", "fe80::1%1", false},
        {"plain address", {}, "IP:127.0.0.10", "127.0.0.10", true},
        {"plain zeros", {}, "IP:10.0.0.0", "10.0.0.0", true},
        {"plain three digits", {}, "IP:10.100.200.255", "10.100.200.255", true},
        {"ipv6 with a plain ipv4 tail", {}, "IP:::ffff:127.0.0.10", "::ffff:127.0.0.10", true},
        {"a name that starts with numbers", {}, "DNS:0x7f.example", "0x7f.example", true},
    });
}

// Names of stars that a star per position would take minutes over are refused at once, as an alternative name
// and as a common name.
TEST(CertVerifyHostname, NamesOfManyStarsAreRefused) {
    // Thirty stars against fifty letters: a matcher that tries every split would take a very long
    // time here, so a quick false is the expected result.
    KeyPtr key = ec_key();
    const std::string stars(30, '*');
    const std::string host(50, 'a');
    // The common name equals the host, but the alternative name is present and decides, so the
    // result must still be false.
    CertPtr alt_name = make_cert({"CN=" + host}, "DNS:" + stars, key.get());
    EXPECT_FALSE(verify_hostname(alt_name.get(), host.c_str()));
    alt_name = make_cert({}, "DNS:" + stars + "a", key.get());
    EXPECT_FALSE(verify_hostname(alt_name.get(), host.c_str()));
    CertPtr common_name = make_cert({"CN=" + stars + "a"}, "", key.get());
    EXPECT_FALSE(verify_hostname(common_name.get(), host.c_str()));
}

// A null host or a null certificate must give false rather than crash.
TEST(CertVerifyHostname, MissingHostNameOrCertificateIsNoMatchNotAnAbort) {
    KeyPtr key = ec_key();
    CertPtr cert = make_cert({"CN=x"}, "DNS:x", key.get());
    EXPECT_FALSE(verify_hostname(cert.get(), nullptr));
    EXPECT_FALSE(verify_hostname(nullptr, "x"));
}

// "\\," puts a literal comma in the value, and "\\\\" puts one backslash. The space after each
// separating comma is dropped, and the trailing comma ends the text with no third entry. entries
// reports how many entries were parsed.
TEST(CertVerifySubject, ParsesEscapesSpacesAndTrailingComma) {
    int entries = -1;
    X509_NAME* name = subject_to_x509_name("O=Acme\\, Inc, CN=a\\\\b,", &entries);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(entries, 2);
    ASSERT_EQ(X509_NAME_entry_count(name), 2);
    // Reads entry i's raw value bytes, using the stored length rather than a NUL.
    auto value = [&](int i) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                           static_cast<size_t>(ASN1_STRING_length(data)));
    };
    EXPECT_EQ(value(0), "Acme, Inc");
    EXPECT_EQ(value(1), "a\\b");
    X509_NAME_free(name);

    // An empty text gives an X509_NAME with no entries, not null.
    name = subject_to_x509_name("", &entries);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(entries, 0);
    X509_NAME_free(name);
}

// Each bad text must give null and must also reset entries to 0, which is why entries starts at
// -1.
TEST(CertVerifySubject, RefusesMalformedTexts) {
    const char* bad[] = {
        "CN",           // key without "=" at the end
        "CN=",          // empty value
        "CN=a,,O=b",    // comma in the key state
        "CN=a\\x",      // backslash before another character
        "CN=a\\",       // backslash at the end
        "NOSUCHKEY=a",  // a key the library does not know
        "CN=a,O",       // second key without value
    };
    for (const char* text : bad) {
        int entries = -1;
        X509_NAME* name = subject_to_x509_name(text, &entries);
        EXPECT_EQ(name, nullptr) << text;
        EXPECT_EQ(entries, 0) << text;
        X509_NAME_free(name);
    }
    int entries = -1;
    // A null text is refused in the same way.
    EXPECT_EQ(subject_to_x509_name(nullptr, &entries), nullptr);
}

// Per the expectations below, a subject matches only with the same number of entries, the same
// values and the same order as the fixture certificate's subject.
TEST(CertVerifySubject, ComparesEntryCountAndEntries) {
    CertPtr cert = load_cert("server-cert.pem");
    ASSERT_TRUE(cert);
    EXPECT_TRUE(verify_subject(cert.get(), "C=XX, O=KTW Test, CN=spice-server"));
    EXPECT_FALSE(verify_subject(cert.get(), "C=XX, O=KTW Test"));                   // fewer entries
    EXPECT_FALSE(verify_subject(cert.get(), "C=XX, O=KTW Test, CN=other"));         // other value
    EXPECT_FALSE(verify_subject(cert.get(), "CN=spice-server, O=KTW Test, C=XX"));  // other order
    EXPECT_FALSE(verify_subject(cert.get(), "C=XX, O=KTW Test, CN"));               // does not parse
    EXPECT_FALSE(verify_subject(nullptr, "C=XX"));
}

// Three keys: the one in server-cert.pem, another from ca-key.pem, and a fresh EC key.
TEST(CertVerifyPubkey, OnlyTheSameKeyMatches) {
    CertPtr cert = load_cert("server-cert.pem");
    ASSERT_TRUE(cert);
    KeyPtr server_key = load_key("server-key.pem");
    KeyPtr other_rsa = load_key("ca-key.pem");
    KeyPtr ec = ec_key();
    std::vector<uint8_t> same = pubkey_der(server_key.get());
    std::vector<uint8_t> other = pubkey_der(other_rsa.get());
    std::vector<uint8_t> other_type = pubkey_der(ec.get());

    EXPECT_TRUE(verify_pubkey(cert.get(), same.data(), same.size()));
    EXPECT_FALSE(verify_pubkey(cert.get(), other.data(), other.size()));
    EXPECT_FALSE(verify_pubkey(cert.get(), other_type.data(), other_type.size()));
    // Dropping one byte of otherwise correct DER must not match.
    EXPECT_FALSE(verify_pubkey(cert.get(), same.data(), same.size() - 1));  // truncated DER
    EXPECT_FALSE(verify_pubkey(cert.get(), nullptr, 0));
    EXPECT_FALSE(verify_pubkey(nullptr, same.data(), same.size()));
}

// A client and a server connected through memory, handshaking on this thread: the call-back decides whether
// the client accepts what the server shows.
class HandshakeTest : public testing::Test {
protected:
    // The verify object is freed first, while _client is still alive, because it is attached to
    // _client as its app data. Each SSL is freed before the context it was made from. Members the
    // test never set are still null.
    void TearDown() override {
        spice_openssl_verify_free(_verify);
        SSL_free(_client);
        SSL_free(_server);
        SSL_CTX_free(_client_ctx);
        SSL_CTX_free(_server_ctx);
    }

    // chain: PEM files the server sends after its certificate. trust_ca: whether the client loads the test
    // CA.
    bool handshake(const std::string& server, const std::vector<std::string>& chain, bool trust_ca,
                   uint32_t flags, const char* host, const std::vector<uint8_t>& pubkey = {},
                   const char* subject = "") {
        // Contexts and SSLs are created here and stored in the members that TearDown frees. Each
        // test calls handshake at most once.
        _server_ctx = SSL_CTX_new(TLS_server_method());
        _client_ctx = SSL_CTX_new(TLS_client_method());
        EXPECT_EQ(SSL_CTX_use_certificate_file(_server_ctx, (kTlsDir + "/" + server + "-cert.pem").c_str(),
                                               SSL_FILETYPE_PEM),
                  1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(_server_ctx, (kTlsDir + "/" + server + "-key.pem").c_str(),
                                              SSL_FILETYPE_PEM),
                  1);
        for (const std::string& extra : chain) {
            // The context takes ownership of an extra chain certificate, hence release().
            SSL_CTX_add_extra_chain_cert(_server_ctx, load_cert(extra).release());
        }
        if (trust_ca) {
            // Without this the client has no trust anchor, so any chain it is shown fails the
            // library's own verification.
            EXPECT_EQ(SSL_CTX_load_verify_locations(_client_ctx, (kTlsDir + "/ca-cert.pem").c_str(), nullptr),
                      1);
        }
        _server = SSL_new(_server_ctx);
        _client = SSL_new(_client_ctx);
        BIO* client_side = nullptr;
        BIO* server_side = nullptr;
        // Buffer sizes of 0 pick the library's default. Each SSL uses its end of the pair for both
        // reading and writing.
        BIO_new_bio_pair(&client_side, 0, &server_side, 0);
        SSL_set_bio(_client, client_side, client_side);
        SSL_set_bio(_server, server_side, server_side);
        SSL_set_connect_state(_client);
        SSL_set_accept_state(_server);
        // Created after the client SSL and before the first handshake step, because it sets the
        // client's verify mode and app data, as the last test checks. With flags 0 it returns
        // null.
        _verify = spice_openssl_verify_new(_client, flags, host, pubkey.data(), pubkey.size(), subject);

        // Each round steps the client, then the server, so each side can read what the other just
        // wrote into the pair. Twenty rounds bound the loop. Only a client error other than
        // WANT_READ ends it early; the server's result counts only when both sides return 1.
        for (int round = 0; round < 20; ++round) {
            int client = SSL_do_handshake(_client);
            int server = SSL_do_handshake(_server);
            if (client == 1 && server == 1) {
                return true;
            }
            if (client <= 0 && SSL_get_error(_client, client) != SSL_ERROR_WANT_READ) {
                return false;
            }
        }
        return false;
    }

    SSL_CTX* _server_ctx = nullptr;
    SSL_CTX* _client_ctx = nullptr;
    SSL* _server = nullptr;
    SSL* _client = nullptr;
    SpiceOpenSSLVerify* _verify = nullptr;
};

// With no flags no verify object is attached, and an untrusted self-signed server still completes
// the handshake.
TEST_F(HandshakeTest, NoFlagsInstallNothing) {
    EXPECT_TRUE(handshake("self-signed", {}, false, 0, "localhost"));
    EXPECT_EQ(_verify, nullptr);
}

TEST_F(HandshakeTest, HostNameOfACertificateTheCaSigned) {
    EXPECT_TRUE(handshake("server", {}, true, SPICE_SSL_VERIFY_HOSTNAME, "localhost"));
}

TEST_F(HandshakeTest, WrongHostNameIsRejected) {
    EXPECT_FALSE(handshake("wrong-name", {}, true, SPICE_SSL_VERIFY_HOSTNAME, "localhost"));
}

TEST_F(HandshakeTest, UnknownIssuerIsRejectedWhateverTheName) {
    EXPECT_FALSE(handshake("server", {}, false, SPICE_SSL_VERIFY_HOSTNAME, "localhost"));
}

// The host name matches nothing here, yet the handshake succeeds: once a subject is given, it is
// the subject that is checked.
TEST_F(HandshakeTest, SubjectDecidesWhenBothSubjectAndHostNameAreAsked) {
    uint32_t both = SPICE_SSL_VERIFY_SUBJECT | SPICE_SSL_VERIFY_HOSTNAME;
    EXPECT_TRUE(handshake("server", {}, true, both, "no.such.host", {}, "C=XX,O=KTW Test,CN=spice-server"));
}

TEST_F(HandshakeTest, SubjectMismatchIsRejectedEvenWithAGoodHostName) {
    uint32_t both = SPICE_SSL_VERIFY_SUBJECT | SPICE_SSL_VERIFY_HOSTNAME;
    EXPECT_FALSE(handshake("server", {}, true, both, "localhost", {}, "C=XX,O=KTW Test,CN=other"));
}

// The certificate is self-signed and no CA is loaded, yet a matching key alone is enough.
TEST_F(HandshakeTest, MatchingPublicKeyAcceptsAnUntrustedCertificate) {
    KeyPtr key = load_key("self-signed-key.pem");
    EXPECT_TRUE(
        handshake("self-signed", {}, false, SPICE_SSL_VERIFY_PUBKEY, "localhost", pubkey_der(key.get())));
}

TEST_F(HandshakeTest, OtherPublicKeyIsRejected) {
    KeyPtr key = load_key("server-key.pem");
    EXPECT_FALSE(
        handshake("self-signed", {}, false, SPICE_SSL_VERIFY_PUBKEY, "localhost", pubkey_der(key.get())));
}

// The server sends the CA with its certificate, and the client does not trust that CA: the library reports a
// self-signed certificate in the chain (error 19), which only a public-key check forgives.
TEST_F(HandshakeTest, SelfSignedIssuerInTheChainIsForgivenOnlyForAPublicKeyCheck) {
    KeyPtr key = load_key("server-key.pem");
    uint32_t flags = SPICE_SSL_VERIFY_PUBKEY | SPICE_SSL_VERIFY_HOSTNAME;
    EXPECT_TRUE(handshake("server", {"ca-cert.pem"}, false, flags, "localhost", pubkey_der(key.get())));
}

// The forgiven chain error still counts: with a wrong key, a good host name does not save the certificate.
TEST_F(HandshakeTest, ForgivenChainErrorRejectsWhenThePublicKeyDiffers) {
    KeyPtr key = load_key("self-signed-key.pem");
    uint32_t flags = SPICE_SSL_VERIFY_PUBKEY | SPICE_SSL_VERIFY_HOSTNAME;
    EXPECT_FALSE(handshake("server", {"ca-cert.pem"}, false, flags, "localhost", pubkey_der(key.get())));
}

// Without the public-key flag, the same chain error is not forgiven.
TEST_F(HandshakeTest, SelfSignedIssuerInTheChainFailsAHostNameCheck) {
    EXPECT_FALSE(handshake("server", {"ca-cert.pem"}, false, SPICE_SSL_VERIFY_HOSTNAME, "localhost"));
}

// Checks the verify object directly, without a handshake, through its public fields.
TEST_F(HandshakeTest, ObjectCopiesItsExpectationsAndFreeDetachesIt) {
    std::string host = "localhost";
    _server_ctx = SSL_CTX_new(TLS_server_method());
    _client_ctx = SSL_CTX_new(TLS_client_method());
    _client = SSL_new(_client_ctx);
    std::vector<uint8_t> key = {1, 2, 3};
    SpiceOpenSSLVerify* v = spice_openssl_verify_new(_client, SPICE_SSL_VERIFY_HOSTNAME, host.c_str(),
                                                     key.data(), key.size(), nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(SSL_get_app_data(_client), v);
    EXPECT_EQ(SSL_get_verify_mode(_client), SSL_VERIFY_PEER);
    // A different pointer with equal text shows the host name was copied, not borrowed from the
    // caller's string.
    EXPECT_NE(v->hostname, host.c_str());
    EXPECT_STREQ(v->hostname, "localhost");
    EXPECT_EQ(v->pubkey_size, 3u);
    // A null subject stays null rather than becoming an empty copy.
    EXPECT_EQ(v->subject, nullptr);
    EXPECT_EQ(v->all_preverify_ok, 1);
    spice_openssl_verify_free(v);
    // Freeing detaches the object from the SSL as well, and a null argument is accepted.
    EXPECT_EQ(SSL_get_app_data(_client), nullptr);
    spice_openssl_verify_free(nullptr);
}

}  // namespace
