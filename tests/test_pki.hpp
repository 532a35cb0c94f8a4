// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// test_pki.hpp - throwaway certificates for the TLS tests, made when the
// tests run (never kept in the tree): an authority of their own, and
// certificates it signs for names and addresses, written as PEM files into
// a private directory that goes with the authority.
#pragma once

#include <string>
#include <vector>

#include "temp_endpoint.hpp"

namespace pki {

// A certificate and its key, as files.
struct Issued {
    std::string certificate;
    std::string key;
};

// What a certificate is made for.
struct Request {
    std::vector<std::string> names;      // DNS names
    std::vector<std::string> addresses;  // IP addresses
    bool expired = false;                // valid until yesterday only
    // Extended key usage: "serverAuth", "clientAuth", or "" for none (any).
    std::string usage;
    // The subject's organisation (O), before its common name; "" for none.
    std::string organization;
};

class Authority {
public:
    // A self-signed CA named `name`; every file under a directory of its own.
    explicit Authority(const std::string& name);
    Authority(const Authority&) = delete;
    Authority& operator=(const Authority&) = delete;
    ~Authority();

    // The PEM file of the CA's certificate, for KRO_OPTION_TLS_CA.
    const std::string& ca_file() const { return ca_file_; }
    // A certificate signed by this CA, in files named after `file`.
    Issued issue(const std::string& file, const Request& request);
    // A file in the directory, with `text` in it.
    std::string write_file(const std::string& file, const std::string& text);
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string ca_file_;
    void* key_ = nullptr;   // EVP_PKEY
    void* cert_ = nullptr;  // X509
};

}  // namespace pki
