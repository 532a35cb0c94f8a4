// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls_options.hpp - a socket's TLS options (KRO_OPTION_TLS_*), kept as
// given; its later binds and connects make their streams with them.
#pragma once

#include <cstddef>

#include "transport/stream.hpp"

namespace kro {

class TlsOptions {
public:
    static bool handles(int option);
    // The string options take text of `length` bytes (a trailing NUL is
    // allowed, none inside; "" clears), KRO_OPTION_TLS_VERIFY_PEER an int,
    // -1, 0 or 1: 0, or EINVAL.
    int set(int option, const void* value, size_t length);
    int get(int option, void* value, size_t* length) const;
    const transport::StreamSettings& settings() const { return settings_; }

private:
    transport::StreamSettings settings_;
};

}  // namespace kro
