// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// patterns.hpp - makes a socket of a pattern by its type number.
#pragma once

#include <memory>

#include "core/socket.hpp"

namespace kro {

// A new socket of a known type (KRO_SOCKET_REQUEST, KRO_SOCKET_REPLY), or
// nullptr with `err` set to EINVAL.
std::unique_ptr<Socket> make_socket(Context& context, int type, int& err);

}  // namespace kro
