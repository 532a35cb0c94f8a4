// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// reconnect.hpp - how often a socket whose server is gone tries to connect:
// a request socket against a TCP listener on loopback that closes every
// connection at once, before any greeting.
#pragma once

namespace bench {

// The connections a request socket makes to such a listener in `ms`
// milliseconds, with KRO_OPTION_RECONNECT_INTERVAL `base_ms` and
// KRO_OPTION_RECONNECT_INTERVAL_MAX `max_ms`.
int kro_reconnect_attempts(int base_ms, int max_ms, int ms);

}  // namespace bench
