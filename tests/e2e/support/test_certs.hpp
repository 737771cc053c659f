/*
 * Builds X.509 certificates in memory and hands them to tests as PEM files or as a ready TLS
 * server context. An authority comes first: it signs itself, and its key then signs each server
 * certificate made from it. Both kinds go through one builder, which branches on whether an issuer
 * is given. Key and certificate travel together in a move-only owner that frees them.
 */
#pragma once
// Certificate authorities and server certificates made by the test at run
// time with OpenSSL (P-256 keys, valid from an hour ago for a day), so the
// TLS tests read nothing from outside the repository.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fake {

// Sole owner of both OpenSSL objects. Copying is deleted because two owners would free the same
// pointers twice; a move leaves the source with null pointers, which the OpenSSL free functions
// accept.
struct KeyAndCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    KeyAndCert() = default;
    KeyAndCert(const KeyAndCert&) = delete;
    KeyAndCert& operator=(const KeyAndCert&) = delete;
    KeyAndCert(KeyAndCert&& o) noexcept : key(o.key), cert(o.cert) {
        o.key = nullptr;
        o.cert = nullptr;
    }
    ~KeyAndCert() {
        EVP_PKEY_free(key);
        X509_free(cert);
    }

    // The certificate as a PEM file.
    void write_pem(const std::filesystem::path& path) const {
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) throw std::runtime_error("cannot write " + path.string());
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
    // The private key as an unencrypted PEM file.
    void write_key_pem(const std::filesystem::path& path) const {
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) throw std::runtime_error("cannot write " + path.string());
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
};

namespace detail {
// Builds one extension from OpenSSL's config-style text, such as "critical,CA:FALSE", and appends
// it to the certificate. The context carries issuer and subject because some values are computed
// from them. X509_add_ext stores a copy, so the local extension is freed here.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority, and `san` is then not read; with an issuer, `san`
// must be a valid list. If a step throws, `out` frees what was built so far.
inline KeyAndCert make(const std::string& common_name, const KeyAndCert* issuer, const char* san, long serial) {
    KeyAndCert out;
    out.key = EVP_EC_gen("P-256");
    out.cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // The self-signed case reads the certificate's own subject as issuer, so the subject name has
    // to be filled in before this point.
    X509* issuer_cert = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
    if (issuer) {
        add_ext(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(out.cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_ext(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        add_ext(out.cert, issuer_cert, NID_subject_alt_name, san);
    } else {
        add_ext(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        // "hash" derives the identifier from the public key, which must already be set.
        add_ext(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    if (X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign certificate");
    return out;
}
} // namespace detail

// A self-signed certificate authority.
inline KeyAndCert make_authority(const std::string& name) { return detail::make(name, nullptr, nullptr, 1); }

// A server certificate for the names in `san` ("DNS:localhost,IP:127.0.0.1").
inline KeyAndCert make_server_cert(const KeyAndCert& authority, const char* san) {
    // One counter serves the whole program, so certificates from the same authority get different
    // serials: 101, 102 and so on.
    static long serial = 100;
    return detail::make("velmora test server", &authority, san, ++serial);
}

// A server context presenting this certificate.
inline SSL_CTX* server_context(const KeyAndCert& server) {
    // The context takes its own references to certificate and key, so `server` may be destroyed
    // first. The caller frees the context with SSL_CTX_free.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, server.cert);
    SSL_CTX_use_PrivateKey(ctx, server.key);
    return ctx;
}

} // namespace fake
