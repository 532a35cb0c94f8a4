// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// patterns.cpp - the socket types by number.
#include "patterns/patterns.hpp"

#include <cerrno>

#include "kro.h"
#include "patterns/rep.hpp"
#include "patterns/req.hpp"

namespace kro {

// On success `err` is left as it was, so test the returned pointer, not `err`; running out of
// memory throws std::bad_alloc rather than returning nullptr.
std::unique_ptr<Socket> make_socket(Context& context, int type, int& err) {
    switch (type) {
    case KRO_SOCKET_REQUEST:
        return std::make_unique<ReqSocket>(context);
    case KRO_SOCKET_REPLY:
        return std::make_unique<RepSocket>(context);
    default:
        err = EINVAL;
        return nullptr;
    }
}

}  // namespace kro
