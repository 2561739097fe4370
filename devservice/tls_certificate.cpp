/*
 * Builds a throwaway TLS identity in memory: a fresh P-256 key, a certificate signed with that
 * same key, and both as PEM text. The OpenSSL objects it creates go straight into owning pointers,
 * so a step that fails and throws releases what exists by then. The fields must be set before
 * signing, because the signature covers them.
 */
#include "tls_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace ondrel::dev {

namespace {

struct Free
{
    void operator()(EVP_PKEY *p) const noexcept { EVP_PKEY_free(p); }
    void operator()(X509 *p) const noexcept { X509_free(p); }
    void operator()(BIO *p) const noexcept { BIO_free(p); }
    void operator()(X509_EXTENSION *p) const noexcept { X509_EXTENSION_free(p); }
};

std::string bioText(BIO *bio)
{
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out while the BIO still
    // lives.
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void check(bool ok, const char *what)
{
    if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what);
}

} // namespace

TlsIdentity makeSelfSignedIdentity()
{
    std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    std::unique_ptr<X509, Free> cert(X509_new());
    check(cert != nullptr, "certificate");
    // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
    // Starting a minute in the past keeps a slightly slow clock from finding the certificate not
    // yet valid.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "not after");
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    // Borrowed from the certificate: edits change it in place, and it must not be freed here.
    X509_NAME *name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char *>("ondrel-devservice object store"), -1, -1,
                                     0) == 1,
          "name");
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    // Clients that connect by IP address match it against this entry. X509_add_ext stores a copy,
    // so `san` still frees its own.
    std::unique_ptr<X509_EXTENSION, Free> san(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1"));
    check(san && X509_add_ext(cert.get(), san.get(), -1) == 1, "subject alternative name");
    // Returns the signature length on success, hence the test for more than zero.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    std::unique_ptr<BIO, Free> certBio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, Free> keyBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "certificate PEM");
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return TlsIdentity{bioText(certBio.get()), bioText(keyBio.get())};
}

} // namespace ondrel::dev
