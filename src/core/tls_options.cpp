// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls_options.cpp - setting and reading the TLS options of a socket.
#include "core/tls_options.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/peer_error.hpp"
#include "kro.h"

namespace kro {

namespace {
// Paths and names longer than any this system takes are refused.
constexpr size_t max_text = 4096;

// The setting a string option names.
template <typename Settings>
auto& text_of(Settings& s, int option) {
    // The server name is what remains, so any option not listed here lands on it.
    // KRO_OPTION_TLS_VERIFY_PEER has to be dealt with before this is called.
    return option == KRO_OPTION_TLS_CERTIFICATE   ? s.certificate
           : option == KRO_OPTION_TLS_PRIVATE_KEY ? s.private_key
           : option == KRO_OPTION_TLS_CA          ? s.ca
                                                  : s.server_name;
}
}  // namespace

// The other methods do not check the option themselves, so a caller asks here first.
bool TlsOptions::handles(int option) {
    switch (option) {
    case KRO_OPTION_TLS_CERTIFICATE:
    case KRO_OPTION_TLS_PRIVATE_KEY:
    case KRO_OPTION_TLS_CA:
    case KRO_OPTION_TLS_SERVER_NAME:
    case KRO_OPTION_TLS_VERIFY_PEER:
        return true;
    default:
        return false;
    }
}

// The change is made on a copy, so a refused value leaves the settings as they were. Success also
// clears any held half.
int TlsOptions::set(int option, const void* value, size_t length) {
    transport::StreamSettings next;
    if (int err = with(option, value, length, next)) return err;
    take(std::move(next), 0);
    return 0;
}

int TlsOptions::with(int option, const void* value, size_t length,
                     transport::StreamSettings& out) const {
    // `out` is overwritten even when EINVAL follows, so it is of use only after a 0.
    out = settings_;
    if (option == KRO_OPTION_TLS_VERIFY_PEER) {
        if (length != sizeof(int)) return EINVAL;
        int v;
        // Copied bytewise, as the caller's pointer need not be aligned for an int.
        std::memcpy(&v, value, sizeof v);
        if (v < -1 || v > 1) return EINVAL;
        out.verify_peer = v;
        return 0;
    }
    const char* text = static_cast<const char*>(value);
    // Drops one trailing NUL before the search for inner ones: "ca.pem" given with length 7 is
    // stored as 6 characters, and "" clears with length 0 or 1.
    if (length > 0 && text[length - 1] == '\0') --length;
    if (length > max_text || std::memchr(text, '\0', length) != nullptr) return EINVAL;
    text_of(out, option).assign(text, length);
    return 0;
}

// `length` brings in the room at `value` and, for the int, takes back the size written.
int TlsOptions::get(int option, void* value, size_t* length) const {
    if (option == KRO_OPTION_TLS_VERIFY_PEER) {
        if (*length < sizeof(int)) return EINVAL;
        std::memcpy(value, &settings_.verify_peer, sizeof(int));
        *length = sizeof(int);
        return 0;
    }
    return copy_string_out(text_of(settings_, option), value, length);
}

}  // namespace kro
