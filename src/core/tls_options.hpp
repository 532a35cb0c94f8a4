// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls_options.hpp - a socket's TLS options (KRO_OPTION_TLS_*), kept as
// given; its binds and connects make their streams with them, and so do
// its tls+tcp endpoints again each time one is set (see Socket::set_tls).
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
    // The settings as they would be with the option set: 0, or EINVAL.
    int with(int option, const void* value, size_t length, transport::StreamSettings& out) const;
    // Takes `settings` as the socket's, with `held`: KRO_OPTION_TLS_CERTIFICATE
    // or KRO_OPTION_TLS_PRIVATE_KEY when that half was set to a value that
    // makes no pair with the other yet (its endpoints go on with the pair
    // they have until the other half is set), else 0.
    void take(transport::StreamSettings settings, int held) {
        settings_ = std::move(settings);
        held_ = held;
    }
    int held() const { return held_; }
    int get(int option, void* value, size_t* length) const;
    const transport::StreamSettings& settings() const { return settings_; }

private:
    transport::StreamSettings settings_;
    int held_ = 0;
};

}  // namespace kro
