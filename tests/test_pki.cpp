// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// test_pki.cpp - an authority and its certificates, made with OpenSSL's own
// calls: P-256 keys (quick to make), SHA-256 signatures.
#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace pki {

namespace {

// The caller owns the key it gets: Authority keeps its own until the destructor, while issue()
// frees each one once its PEM file is written.
EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
    return key;
}

// Parses `value` in OpenSSL's configuration syntax. For a self-signed certificate, pass the same
// object as `cert` and `issuer`. Call it before sign(), as the signature covers the extensions.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    // X509_add_ext stores a copy, appended at the end because of the -1, so the original is freed
    // here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn` (of organisation `o`, unless ""), to be
// signed by `issuer` (or by itself when null).
X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, bool expired, long serial,
                const std::string& o = "") {
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    const long day = 24 * 3600;
    // Offsets are seconds from now. A valid certificate starts an hour back and lasts 30 days; an
    // expired one ran from three days ago to one day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -3 * day : -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -day : 30 * day);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    if (!o.empty())
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // A self-signed certificate takes its own subject as issuer, so the name entries must already
    // be in place.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
}

// Writes `cert` if it is given and ignores `key`; with a null `cert` it writes the private key,
// unencrypted.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    bool ok = cert != nullptr
                  ? PEM_write_X509(f, cert) == 1
                  : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    if (!ok) throw std::runtime_error("cannot write PEM to " + path);
}

// One count serves every Authority in the process; the first value returned is 2.
long next_serial() {
    static long serial = 1;
    return ++serial;
}

}  // namespace

Authority::Authority(const std::string& name) {
    EVP_PKEY* key = new_key();
    X509* cert = make_cert(key, name, nullptr, false, next_serial());
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The "keyid" extension in issue() is taken from this identifier, so the CA must carry it
    // before it issues anything.
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    sign(cert, key);
    key_ = key;
    cert_ = cert;
    ca_file_ = dir_.file(name + "-ca.crt");
    write_pem(ca_file_, cert, nullptr);
}

// The members are destroyed after this body, so dir_ then removes the PEM files too.
Authority::~Authority() {
    X509_free(static_cast<X509*>(cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

Issued Authority::issue(const std::string& file, const Request& request) {
    auto* ca = static_cast<X509*>(cert_);
    auto* ca_key = static_cast<EVP_PKEY*>(key_);
    EVP_PKEY* key = new_key();
    // The common name is the first DNS name, else the first address, else the file name.
    std::string cn = !request.names.empty()       ? request.names[0]
                     : !request.addresses.empty() ? request.addresses[0]
                                                  : file;
    X509* cert = make_cert(key, cn, ca, request.expired, next_serial(), request.organization);
    add_extension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, ca, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, ca, NID_authority_key_identifier, "keyid");
    std::string alt;
    for (const std::string& n : request.names) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
    for (const std::string& a : request.addresses) alt += (alt.empty() ? "IP:" : ",IP:") + a;
    if (!alt.empty()) add_extension(cert, ca, NID_subject_alt_name, alt);
    if (!request.usage.empty()) add_extension(cert, ca, NID_ext_key_usage, request.usage);
    sign(cert, ca_key);
    // Issuing again under the same `file` overwrites the earlier pair. The paths are good only
    // while this Authority lives.
    Issued out{dir_.file(file + ".crt"), dir_.file(file + ".key")};
    write_pem(out.certificate, cert, nullptr);
    write_pem(out.key, nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// Replaces any file of that name, including one written by issue().
std::string Authority::write_file(const std::string& file, const std::string& text) {
    std::string path = dir_.file(file);
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

}  // namespace pki
