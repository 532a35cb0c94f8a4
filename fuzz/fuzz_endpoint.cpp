// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fuzz_endpoint - the endpoint parser of every transport fed arbitrary
// addresses, to bind and to connect.  Each transport's own check of the
// address (what follows "scheme://") must agree with a reference reading of
// its grammar written here from the README (the tcp grammar's IPv6
// literals are the C library's: what it takes as a numeric IPv6 address);
// the front door, transport::parse, must hand the same address to the same
// transport, or refuse it the same way; and an endpoint whose scheme is
// unknown, or that has none, is refused as such.  Schemes are
// case-insensitive (RFC 3986): "TCP://" is tcp's.
//
// A transport joins by one line in `grammars`, with the reference of its
// grammar (tls+tcp takes tcp's addresses, and reference_tcp, where the
// library is built with it: KRO_HAVE_TLS, as the library's transport table).
//
// Input: byte 0 picks the transport (the low bits), whether to bind (bit 7),
// whether the rest is a whole endpoint rather than an address (bit 6) and
// whether the front door gets the scheme in mixed case (bit 5, "TcP://");
// the rest, up to its first NUL (as a C string ends), is the text.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/inproc.hpp"
#include "transport/ipc.hpp"
#include "transport/tcp.hpp"
#include "transport/transport.hpp"
#if defined(KRO_HAVE_TLS) && __has_include("transport/tls.hpp")
#include "transport/tls.hpp"
#endif

namespace {

using kro::transport::Transport;

[[noreturn]] void fail(const std::string& what, const std::string& text) {
    std::fprintf(stderr, "endpoint parser: %s: \"%s\"\n", what.c_str(), text.c_str());
    std::abort();
}

// ---- references of the grammars ----------------------------------------------

// ipc: a path or "@" and an abstract name, 1 to 107 bytes either way.
int reference_ipc(const std::string& address, bool) {
    size_t name = !address.empty() && address[0] == '@' ? address.size() - 1 : address.size();
    if (name == 0) return EINVAL;
    return name > 107 ? ENAMETOOLONG : 0;
}

// inproc: any name of 1 to 256 bytes.
int reference_inproc(const std::string& address, bool) {
    if (address.empty()) return EINVAL;
    return address.size() > 256 ? ENAMETOOLONG : 0;
}

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A dotted quad: four parts of 1 to 3 digits, each at most 255, none with
// a leading zero.
bool dotted_quad(const std::string& host) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        size_t end = part < 3 ? host.find('.', at) : host.size();
        if (end == std::string::npos) return false;
        std::string p = host.substr(at, end - at);
        if (!all_digits(p) || p.size() > 3 || (p.size() > 1 && p[0] == '0') || std::stoi(p) > 255)
            return false;
        at = end + 1;
    }
    return true;
}

// A host name: dot-separated labels of letters, digits, '-' and '_', 1 to
// 63 bytes each, none beginning or ending with '-'; 253 bytes at most, and
// one final dot allowed.
bool host_name(std::string host) {
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty() || host.size() > 253) return false;
    size_t at = 0;
    for (;;) {
        size_t end = host.find('.', at);
        std::string label = host.substr(at, end == std::string::npos ? end : end - at);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
                return false;
        if (end == std::string::npos) return true;
        at = end + 1;
    }
}

// A decimal port, 0 to 65535: digits only, leading zeros allowed ("0080"
// is 80).
bool port_value(const std::string& port, long& value) {
    if (!all_digits(port)) return false;
    size_t nonzero = port.find_first_not_of('0');
    std::string digits = nonzero == std::string::npos ? "0" : port.substr(nonzero);
    if (digits.size() > 5) return false;
    value = std::stol(digits);
    return value <= 65535;
}

bool ipv6_literal(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return false;
    ::freeaddrinfo(result);
    return true;
}

// tcp: HOST:PORT, PORT decimal 0 to 65535 (not 0 to connect); HOST "*"
// (to bind only), a dotted quad, an IPv6 literal in brackets, or a host
// name; a host of digits and dots only is a quad or nothing, and one with a
// colon outside brackets is nothing.
int reference_tcp(const std::string& address, bool for_bind) {
    std::string host, port;
    bool bracketed = !address.empty() && address[0] == '[';
    if (bracketed) {
        size_t close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return EINVAL;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
        if (!ipv6_literal(host)) return EINVAL;
    } else {
        size_t colon = address.rfind(':');
        if (colon == std::string::npos) return EINVAL;
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (host.empty() || host.find(':') != std::string::npos) return EINVAL;
        bool good = host == "*"                                                  ? for_bind
                    : host.find_first_not_of("0123456789.") == std::string::npos ? dotted_quad(host)
                                                                                 : host_name(host);
        if (!good) return EINVAL;
    }
    long value = 0;
    if (!port_value(port, value) || (!for_bind && value == 0)) return EINVAL;
    return 0;
}

struct Grammar {
    const char* scheme;
    const Transport& (*transport)();
    int (*reference)(const std::string& address, bool for_bind);
};

const Grammar grammars[] = {
    {"ipc", &kro::ipc::transport, reference_ipc},
    {"tcp", &kro::tcp::transport, reference_tcp},
    {"inproc", &kro::inproc::transport, reference_inproc},
#if defined(KRO_HAVE_TLS) && __has_include("transport/tls.hpp")
    {"tls+tcp", &kro::tls::transport, reference_tcp},  // tcp's grammar
#endif
};
constexpr size_t grammar_count = sizeof grammars / sizeof grammars[0];

// The address check of `g` against its reference, and the front door.
void check_address(const Grammar& g, const std::string& address, bool for_bind, bool mixed_case) {
    const Transport& t = g.transport();
    if (std::strcmp(t.scheme(), g.scheme) != 0) fail("a transport under another scheme", address);
    int got = t.check(address, for_bind);
    int want = g.reference(address, for_bind);
    if (got != want)
        fail(std::string(g.scheme) + (for_bind ? " bind" : " connect") + ": check says " +
                 std::to_string(got) + ", the grammar " + std::to_string(want),
             address);
    std::string scheme = g.scheme;
    for (size_t i = 0; mixed_case && i < scheme.size(); i += 2)
        scheme[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(scheme[i])));
    std::string endpoint = scheme + "://" + address;
    kro::transport::Endpoint ep;
    int parsed = kro::transport::parse(endpoint.c_str(), for_bind, ep);
    if (parsed != got) fail("parse and the transport's check disagree", endpoint);
    if (parsed == 0 && (ep.transport != &t || ep.address != address))
        fail("parse handed the address elsewhere", endpoint);
}

// A whole endpoint: refused as malformed without "://" (or with nothing
// before it), as unknown with a scheme no transport has; else as its
// transport's check says.
void check_endpoint(const std::string& endpoint, bool for_bind) {
    kro::transport::Endpoint ep;
    int parsed = kro::transport::parse(endpoint.c_str(), for_bind, ep);
    size_t sep = endpoint.find("://");
    if (sep == std::string::npos || sep == 0) {
        if (parsed != EINVAL)
            fail("an endpoint without a scheme not refused as malformed", endpoint);
        return;
    }
    std::string scheme = endpoint.substr(0, sep), address = endpoint.substr(sep + 3);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Grammar& g : grammars) {
        if (scheme != g.scheme) continue;
        if (parsed != g.reference(address, for_bind))
            fail("parse disagrees with the grammar of " + scheme, endpoint);
        return;
    }
    if (parsed != EPROTONOSUPPORT) fail("an unknown scheme not refused as such", endpoint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    bool for_bind = (mode & 0x80) != 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));  // a C string ends there
    if (mode & 0x40) check_endpoint(text, for_bind);
    else check_address(grammars[(mode & 0x1f) % grammar_count], text, for_bind, (mode & 0x20) != 0);
    return 0;
}
