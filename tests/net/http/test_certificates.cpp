/*
 * Builds a two-level certificate chain in memory with OpenSSL: a self-signed P-256 authority, then
 * a server certificate signed with the authority's key. Each certificate gets its fields first,
 * its extensions next and its signature last, because the signature covers the rest. The
 * authority's private key is not returned and is freed when the call ends, so nothing more can be
 * issued under it. A failed step throws std::runtime_error, and the unique_ptr aliases release
 * what was already allocated.
 */
#include "net/http/test_certificates.hpp"

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace QTX::veltra::test {

namespace {

using key_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using cert_ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

key_ptr make_key() {
    key_ptr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    require(key != nullptr, "key generation");
    return key;
}

// The value "hash" is computed from cert's public key, so that key must be set before this is
// called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    // No configuration database is attached, so a value has to be complete in its own string.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "extension");
    const int added = X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so this one is freed in either case, before the check can throw.
    X509_EXTENSION_free(extension);
    require(added == 1, "adding an extension");
}

// issuer null: self-signed.
cert_ptr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
    cert_ptr cert(X509_new(), &X509_free);
    require(cert != nullptr, "allocation");
    X509* c = cert.get();
    require(X509_set_version(c, X509_VERSION_3) == 1, "version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "serial");
    // Offsets are seconds from now. Starting an hour back lets a slightly slow clock still accept
    // the certificate.
    require(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "validity");
    require(X509_gmtime_adj(X509_getm_notAfter(c), 86400) != nullptr, "validity");
    require(X509_set_pubkey(c, key) == 1, "public key");
    // This pointer belongs to the certificate: adding entries edits the subject in place, and it
    // must not be freed.
    X509_NAME* name = X509_get_subject_name(c);
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                       0) == 1,
            "subject");
    // The subject must be complete by now, since a self-signed certificate copies it as its
    // issuer.
    require(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    return cert;
}

std::string to_pem(X509* cert) {
    bio_ptr bio(BIO_new(BIO_s_mem()), &BIO_free);
    require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The BIO owns the memory behind data, so the bytes are copied out before it is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
    bio_ptr bio(BIO_new(BIO_s_mem()), &BIO_free);
    // Null cipher and password arguments write the key unencrypted.
    require(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

test_certificates make_test_certificates(const std::vector<std::string>& dns_names) {
    key_ptr authority_key = make_key();
    cert_ptr authority =
        make_certificate(authority_key.get(), "Throwaway Test Authority", nullptr, 1);
    add_extension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
    require(X509_sign(authority.get(), authority_key.get(), EVP_sha256()) > 0, "signing");

    key_ptr server_key = make_key();
    const std::string common_name = dns_names.empty() ? "server" : dns_names.front();
    cert_ptr server = make_certificate(server_key.get(), common_name.c_str(), authority.get(), 2);
    add_extension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
    std::string names;
    for (const auto& name : dns_names) {
        // {"a.test", "b.test"} becomes "DNS:a.test,DNS:b.test".
        names += (names.empty() ? "DNS:" : ",DNS:") + name;
    }
    if (!names.empty()) {
        add_extension(server.get(), authority.get(), NID_subject_alt_name, names);
    }
    require(X509_sign(server.get(), authority_key.get(), EVP_sha256()) > 0, "signing");

    return {to_pem(authority.get()), to_pem(server.get()), to_pem(server_key.get())};
}

} // namespace QTX::veltra::test
