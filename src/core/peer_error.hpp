// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// peer_error.hpp - KRO_OPTION_LAST_PEER_ERROR: why the last connection of
// a socket was refused, failed its handshake or was dropped, and where.
#pragma once

#include <string>

namespace kro {

class PeerError {
public:
    // Records "WHERE: WHY", replacing what was there.
    void set(const std::string& where, const std::string& why) {
        text_ = where;
        text_ += ": ";
        text_ += why;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Where a connection accepted on `bound` comes from: the bound endpoint,
// and for a peer over IP its address ("tcp://127.0.0.1:4000, peer
// 127.0.0.1:51234"), or the bound endpoint alone when it cannot be told.
std::string accepted_from(const std::string& bound, int fd);

// Stores `text` and its NUL into a caller's buffer of *length bytes, as
// string options are read, and sets *length to the bytes stored: 0, or
// EINVAL when the buffer is too small, with *length set to the bytes it
// takes.
int copy_string_out(const std::string& text, void* value, size_t* length);

}  // namespace kro
