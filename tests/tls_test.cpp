// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls+tcp:// over loopback: its options, settings that fail a bind or a
// connect at once, the endpoint grammar, messages of every size, names, and
// who is let in: servers checked by their clients, clients by servers that
// ask (mutual TLS), and what each side says when it refuses the other.
// The certificates are made when the tests start (tls_support.hpp); names
// under ".kro.test" go to the stand-in resolver of fake_dns.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fake_dns.hpp"
#include "name_servers.hpp"
#include "tls_support.hpp"

namespace {

using namespace tls_test;

bool can_bind_loopback(const char* address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bool ok = fd >= 0 && ::inet_pton(AF_INET, address, &a.sin_addr) == 1 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

int port_of(const std::string& endpoint) {
    return std::atoi(endpoint.c_str() + endpoint.rfind(':') + 1);
}

std::string at_port(const std::string& host, const std::string& bound) {
    return "tls+tcp://" + host + ":" + std::to_string(port_of(bound));
}

// ---- options -------------------------------------------------------------------

TEST(TlsOptions, StringsAreSetReadBackAndCleared) {
    Kro k;
    void* s = k.req();
    for (int option : {KRO_OPTION_TLS_CERTIFICATE, KRO_OPTION_TLS_PRIVATE_KEY, KRO_OPTION_TLS_CA,
                       KRO_OPTION_TLS_SERVER_NAME}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(text_option(s, option), "");
        EXPECT_EQ(set_text(s, option, "/some/path.pem"), 0);
        EXPECT_EQ(text_option(s, option), "/some/path.pem");
        // A trailing NUL is the C string's own; one inside is refused.
        EXPECT_EQ(kro_setsockopt(s, option, "abc", 4), 0);
        EXPECT_EQ(text_option(s, option), "abc");
        EXPECT_EQ(kro_setsockopt(s, option, "a\0c", 3), -1);
        EXPECT_EQ(kro_errno(), EINVAL);
        EXPECT_EQ(set_text(s, option, std::string(4097, 'x')), EINVAL);
        EXPECT_EQ(text_option(s, option), "abc") << "a refused value changed the option";
        EXPECT_EQ(set_text(s, option, ""), 0);
        EXPECT_EQ(text_option(s, option), "");
        // Too small a buffer for the text and its NUL.
        set_text(s, option, "abc");
        char small[3];
        size_t size = sizeof small;
        EXPECT_EQ(kro_getsockopt(s, option, small, &size), -1);
        EXPECT_EQ(kro_errno(), EINVAL);
    }
    int v = 7;
    size_t size = sizeof v;
    ASSERT_EQ(kro_getsockopt(s, KRO_OPTION_TLS_VERIFY_PEER, &v, &size), 0);
    EXPECT_EQ(v, -1);
    for (int value : {0, 1, -1}) {
        EXPECT_EQ(set_int(s, KRO_OPTION_TLS_VERIFY_PEER, value), 0);
        ASSERT_EQ(kro_getsockopt(s, KRO_OPTION_TLS_VERIFY_PEER, &v, &size), 0);
        EXPECT_EQ(v, value);
    }
    EXPECT_EQ(set_int(s, KRO_OPTION_TLS_VERIFY_PEER, 2), EINVAL);
    EXPECT_EQ(set_int(s, KRO_OPTION_TLS_VERIFY_PEER, -2), EINVAL);
    EXPECT_EQ(kro_setsockopt(s, KRO_OPTION_TLS_VERIFY_PEER, &v, 1), -1);
    // The last peer error is read only, and empty before any.
    EXPECT_EQ(text_option(s, KRO_OPTION_LAST_PEER_ERROR), "");
    EXPECT_EQ(set_text(s, KRO_OPTION_LAST_PEER_ERROR, "x"), EINVAL);
}

// Settings a bind or a connect cannot use fail it at once, each with its
// errno: the file's own for one that cannot be read, EINVAL for the rest.
TEST(TlsConfig, SettingsThatCannotWorkFailTheCallAtOnce) {
    Certificates& c = certs();
    const std::string garbage = c.ca.write_file("garbage.pem", "no PEM in here\n");
    const std::string missing = c.ca.dir().file("missing.pem");
    struct Case {
        const char* what;
        bool bind;
        std::function<void(void*)> set;
        int expected;
    };
    auto cert = [](void* s, const std::string& crt, const std::string& key) {
        set_text(s, KRO_OPTION_TLS_CERTIFICATE, crt);
        set_text(s, KRO_OPTION_TLS_PRIVATE_KEY, key);
    };
    const Case cases[] = {
        {"bind without certificate or key", true, [](void*) {}, EINVAL},
        {"bind with a certificate and no key", true,
         [&](void* s) { set_text(s, KRO_OPTION_TLS_CERTIFICATE, c.server.certificate); }, EINVAL},
        {"bind with a key and no certificate", true,
         [&](void* s) { set_text(s, KRO_OPTION_TLS_PRIVATE_KEY, c.server.key); }, EINVAL},
        {"certificate file missing", true, [&](void* s) { cert(s, missing, c.server.key); },
         ENOENT},
        {"certificate file a directory", true,
         [&](void* s) { cert(s, c.ca.dir().path(), c.server.key); }, EISDIR},
        {"certificate file of no PEM", true, [&](void* s) { cert(s, garbage, c.server.key); },
         EINVAL},
        {"key file missing", true, [&](void* s) { cert(s, c.server.certificate, missing); },
         ENOENT},
        {"key file of no PEM", true, [&](void* s) { cert(s, c.server.certificate, garbage); },
         EINVAL},
        {"key of another certificate", true,
         [&](void* s) { cert(s, c.server.certificate, c.client.key); }, EINVAL},
        {"verifying clients without a CA", true,
         [&](void* s) {
             cert(s, c.server.certificate, c.server.key);
             set_int(s, KRO_OPTION_TLS_VERIFY_PEER, 1);
         },
         EINVAL},
        {"CA file missing", true,
         [&](void* s) {
             cert(s, c.server.certificate, c.server.key);
             set_text(s, KRO_OPTION_TLS_CA, missing);
         },
         ENOENT},
        {"client: CA file missing", false,
         [&](void* s) { set_text(s, KRO_OPTION_TLS_CA, missing); }, ENOENT},
        {"client: CA file of no PEM", false,
         [&](void* s) { set_text(s, KRO_OPTION_TLS_CA, garbage); }, EINVAL},
        {"client: certificate without its key", false,
         [&](void* s) {
             set_text(s, KRO_OPTION_TLS_CA, c.ca.ca_file());
             set_text(s, KRO_OPTION_TLS_CERTIFICATE, c.client.certificate);
         },
         EINVAL},
        {"client: key of another certificate", false,
         [&](void* s) {
             set_text(s, KRO_OPTION_TLS_CA, c.ca.ca_file());
             cert(s, c.client.certificate, c.server.key);
         },
         EINVAL},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        Kro k;
        void* s = t.bind ? k.rep() : k.req();
        t.set(s);
        int rc =
            t.bind ? kro_bind(s, "tls+tcp://127.0.0.1:0") : kro_connect(s, "tls+tcp://127.0.0.1:1");
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(kro_errno(), t.expected) << kro_strerror(kro_errno());
        if (t.bind) {
            EXPECT_EQ(text_option(s, KRO_OPTION_LAST_ENDPOINT), "");
        }
    }
    // Cleared options count as unset: the same socket binds once they are
    // right.
    Kro k;
    void* rep = k.rep();
    cert(rep, c.server.certificate, c.client.key);
    EXPECT_EQ(kro_bind(rep, "tls+tcp://127.0.0.1:0"), -1);
    set_text(rep, KRO_OPTION_TLS_PRIVATE_KEY, c.server.key);
    EXPECT_EQ(kro_bind(rep, "tls+tcp://127.0.0.1:0"), 0) << kro_strerror(kro_errno());
}

// tcp's grammar, and the endpoint as bound named tls+tcp://.
TEST(TlsEndpoint, GrammarAndTheEndpointAsBound) {
    Certificates& c = certs();
    Kro k;
    std::string bound = bind_tls(k.rep(), c.server);
    ASSERT_EQ(bound.rfind("tls+tcp://127.0.0.1:", 0), 0u) << bound;
    EXPECT_GT(port_of(bound), 0);
    std::string any = bind_tls(k.rep(), c.server, "", -1, "tls+tcp://*:0");
    EXPECT_TRUE(any.rfind("tls+tcp://[::]:", 0) == 0 || any.rfind("tls+tcp://0.0.0.0:", 0) == 0)
        << any;
    for (const char* bad :
         {"tls+tcp://127.0.0.1", "tls+tcp://127.0.0.1:", "tls+tcp://::1:5", "tls+tcp://[::1:5",
          "tls+tcp://127.0.0.1:65536", "tls+tcp://:5", "tls+tcp://127.0.0.1:5x"}) {
        SCOPED_TRACE(bad);
        void* s = k.rep();
        set_text(s, KRO_OPTION_TLS_CERTIFICATE, c.server.certificate);
        set_text(s, KRO_OPTION_TLS_PRIVATE_KEY, c.server.key);
        EXPECT_EQ(kro_bind(s, bad), -1);
        EXPECT_EQ(kro_errno(), EINVAL);
    }
    void* req = k.req();
    for (const char* bad : {"tls+tcp://*:5", "tls+tcp://127.0.0.1:0"}) {
        EXPECT_EQ(kro_connect(req, bad), -1) << bad;
        EXPECT_EQ(kro_errno(), EINVAL);
    }
    EXPECT_EQ(kro_connect(req, "tls+udp://127.0.0.1:5"), -1);
    EXPECT_EQ(kro_errno(), EPROTONOSUPPORT);
    // The scheme in any case (RFC 3986); bound, it is written in lower case.
    void* rep = k.rep();
    std::string upper = bind_tls(rep, c.server, "", -1, "TLS+TCP://127.0.0.1:0");
    ASSERT_EQ(upper.rfind("tls+tcp://127.0.0.1:", 0), 0u) << upper;
    void* client = k.req();
    ASSERT_EQ(client_tls(client, c.ca.ca_file()), 0);
    ASSERT_EQ(kro_connect(client, ("Tls+Tcp://" + upper.substr(10)).c_str()), 0);
    EXPECT_EQ(round_trip(client, rep, {"hello"}), "");
}

// ---- exchanges -------------------------------------------------------------------

TEST(TlsExchange, MessagesOfEverySizeBothWays) {
    Certificates& c = certs();
    Kro k;
    void* rep = k.rep();
    std::string bound = bind_tls(rep, c.server);
    ASSERT_NE(bound, "") << kro_strerror(kro_errno());
    void* req = k.req();
    ASSERT_EQ(client_tls(req, c.ca.ca_file()), 0);
    ASSERT_EQ(kro_connect(req, bound.c_str()), 0);
    const Frames cases[] = {
        {""},
        {"hello"},
        {std::string(64, 'a')},
        {std::string(16383, 'b')},
        {std::string(16385, 'c')},
        {std::string(100 * 1024, 'd')},
        {"head", std::string(70 * 1024, 'e'), "", "tail"},
        {std::string((1 << 20) + 3, 'f')},
        {std::string(16 << 20, 'g'), std::string(3 << 20, 'h')},
    };
    for (const Frames& frames : cases) {
        SCOPED_TRACE(frames[0].size());
        EXPECT_EQ(round_trip(req, rep, frames), "");
    }
    EXPECT_EQ(text_option(req, KRO_OPTION_LAST_PEER_ERROR), "");
    EXPECT_EQ(text_option(rep, KRO_OPTION_LAST_PEER_ERROR), "");
}

// The server name: the endpoint's host by default, a name or an address;
// the option names another.
TEST(TlsExchange, TheServerIsCheckedForTheNameOrAddressConnectedTo) {
    Certificates& c = certs();
    fake_dns::set("server.kro.test", "127.0.0.1");
    fake_dns::set("alias.kro.test", "127.0.0.1");
    Kro k;
    void* rep = k.rep();
    std::string bound = bind_tls(rep, c.server);
    ASSERT_NE(bound, "");
    struct Case {
        std::string endpoint;
        std::string server_name;
    };
    const Case cases[] = {
        {bound, ""},
        {at_port("server.kro.test", bound), ""},
        {at_port("localhost", bound), ""},
        // A name the certificate does not have, told which one it has.
        {at_port("alias.kro.test", bound), "server.kro.test"},
        {bound, "localhost"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.endpoint + " " + t.server_name);
        void* req = k.req();
        ASSERT_EQ(client_tls(req, c.ca.ca_file()), 0);
        set_text(req, KRO_OPTION_TLS_SERVER_NAME, t.server_name);
        ASSERT_EQ(kro_connect(req, t.endpoint.c_str()), 0);
        EXPECT_EQ(round_trip(req, rep, {"checked", t.endpoint}), "");
    }
}

// A name of two addresses, the server on the second only: each address
// connects on its own, as for tcp, and the second serves at once.
TEST(TlsExchange, ANameOfTwoAddressesReachesTheServerOnEither) {
    Certificates& c = certs();
    Kro k;
    void* rep = k.rep();
    std::string bound = bind_tls(rep, c.server);
    ASSERT_NE(bound, "");
    fake_dns::set("two.kro.test", "::1,127.0.0.1");
    void* req = k.req();
    ASSERT_EQ(client_tls(req, c.ca.ca_file()), 0);
    set_text(req, KRO_OPTION_TLS_SERVER_NAME, "server.kro.test");
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 60000);
    ASSERT_EQ(kro_connect(req, at_port("two.kro.test", bound).c_str()), 0);
    EXPECT_EQ(round_trip(req, rep, {"either"}), "");
}

// A name of two addresses, a server on each: both connections check the
// server for the name, not for its address (the certificate has the name
// and 127.0.0.1, not 127.0.0.2), and both take requests.  A name the
// certificate lacks is refused at every address, 127.0.0.1 included,
// although the certificate has that address.
TEST(TlsExchange, EveryAddressOfANameIsCheckedForTheName) {
    if (!can_bind_loopback("127.0.0.2")) GTEST_SKIP() << "127.0.0.2 is not loopback here";
    Certificates& c = certs();
    Kro k;
    std::vector<void*> reps;
    int port = name_servers::bind_same_port(
        reps, {"127.0.0.1", "127.0.0.2"}, "tls+tcp", [&] { return k.rep(); },
        [&](void* rep, const std::string& where) {
            return bind_tls(rep, c.server, "", -1, where);
        });
    ASSERT_GT(port, 0);
    fake_dns::set("server.kro.test", "127.0.0.1,127.0.0.2");
    void* req = k.req();
    ASSERT_EQ(client_tls(req, c.ca.ca_file()), 0);
    ASSERT_EQ(kro_connect(req, ("tls+tcp://server.kro.test:" + std::to_string(port)).c_str()), 0);
    bool seen[2] = {false, false};
    for (int i = 0; i < 200 && !(seen[0] && seen[1]); ++i) {
        int server = name_servers::ask(req, reps, bound_ms);
        ASSERT_GE(server, 0) << "a request went unanswered";
        seen[server] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1]) << "a server of the name was never reached";

    fake_dns::set("alias.kro.test", "127.0.0.1,127.0.0.2");
    void* wrong = k.req();
    ASSERT_EQ(client_tls(wrong, c.ca.ca_file()), 0);
    const std::string alias = "tls+tcp://alias.kro.test:" + std::to_string(port);
    ASSERT_EQ(kro_connect(wrong, alias.c_str()), 0);
    set_int(wrong, KRO_OPTION_SEND_TIMEOUT, 300);
    EXPECT_EQ(kro_send(wrong, "x", 1, 0), -1) << "a server was taken for another name";
    EXPECT_EQ(kro_errno(), EAGAIN);
    std::string error = text_option(wrong, KRO_OPTION_LAST_PEER_ERROR);
    EXPECT_TRUE(has(error, alias + ", address 127.0.0.")) << error;
    EXPECT_TRUE(has(error, "hostname mismatch")) << error;
}

// ---- who is let in -----------------------------------------------------------------

// Each case: the server's certificate and whether it asks for its clients',
// the client's settings; either both ends exchange, or the one that
// refuses says why, and the other end's error names the failure too.  A
// refused client never has its request routed: its send waits in vain.
TEST(TlsVerify, EachEndChecksTheOtherAndSaysWhyItRefused) {
    Certificates& c = certs();
    struct Case {
        const char* what;
        const pki::Issued* server;
        bool mutual;
        const pki::Issued* client;  // or nullptr
        int client_verify;
        const char* server_name;
        // "" where the exchange succeeds; else what each end says.
        const char* client_says;
        const char* server_says;
    };
    const Case cases[] = {
        {"a good server", &c.server, false, nullptr, -1, "", "", ""},
        {"a server for another name", &c.server_other_name, false, nullptr, -1, "",
         "certificate verify failed (IP address mismatch)", "alert"},
        {"the server name told", &c.server_other_name, false, nullptr, -1, "other.kro.test", "",
         ""},
        {"a server for another name than told", &c.server, false, nullptr, -1, "other.kro.test",
         "certificate verify failed (hostname mismatch)", "alert"},
        {"a server of another CA", &c.server_other_ca, false, nullptr, -1, "",
         "certificate verify failed (unable to get local issuer certificate)", "alert"},
        {"no check, unsafe", &c.server_other_ca, false, nullptr, 0, "", "", ""},
        {"mutual, a good client", &c.server, true, &c.client, -1, "", "", ""},
        {"mutual, a client without certificate", &c.server, true, nullptr, -1, "", "alert",
         "peer did not return a certificate"},
        {"mutual, a client of another CA", &c.server, true, &c.client_other_ca, -1, "", "alert",
         "certificate verify failed (unable to get local issuer certificate)"},
        {"mutual, an expired client", &c.server, true, &c.client_expired, -1, "", "alert",
         "certificate verify failed (certificate has expired)"},
        {"mutual, a client certificate for servers only", &c.server, true, &c.client_server_only,
         -1, "", "alert", "certificate verify failed (unsuitable certificate purpose)"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        Kro k;
        void* rep = k.rep();
        std::string bound =
            bind_tls(rep, *t.server, t.mutual ? c.ca.ca_file() : "", t.mutual ? 1 : -1);
        ASSERT_NE(bound, "") << kro_strerror(kro_errno());
        void* req = k.req();
        ASSERT_EQ(client_tls(req, c.ca.ca_file(), t.client), 0);
        set_int(req, KRO_OPTION_TLS_VERIFY_PEER, t.client_verify);
        set_text(req, KRO_OPTION_TLS_SERVER_NAME, t.server_name);
        set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 50);
        ASSERT_EQ(kro_connect(req, bound.c_str()), 0);
        if (std::string(t.client_says).empty()) {
            EXPECT_EQ(round_trip(req, rep, {"let in"}), "");
            continue;
        }
        std::string client_error = wait_peer_error(req, t.client_says);
        EXPECT_TRUE(has(client_error, t.client_says)) << client_error;
        EXPECT_EQ(client_error.rfind(bound + ": ", 0), 0u) << client_error;
        std::string server_error = wait_peer_error(rep, t.server_says);
        EXPECT_TRUE(has(server_error, t.server_says)) << server_error;
        EXPECT_EQ(server_error.rfind(bound + ", peer 127.0.0.1:", 0), 0u) << server_error;
        // Nothing reaches the server, and the request waits for a peer.
        set_int(req, KRO_OPTION_SEND_TIMEOUT, 200);
        EXPECT_EQ(stress::send_frames(req, {"refused"}), EAGAIN);
        kro_pollitem_t item{rep, -1, KRO_POLLIN, 0};
        EXPECT_EQ(kro_poll(&item, 1, 100), 0) << "a refused peer's request reached the server";
    }
}

}  // namespace

#ifdef KROCAT
// krocat as a client of a mutual-TLS server: served with its certificate;
// without one, or distrusting the server, its request gives up and it
// says why.
TEST(TlsKrocat, RequestsAndRefusalsFromTheCommandLine) {
    Certificates& c = certs();
    EchoThread echo;
    std::string bound = bind_tls(echo.rep(), c.server, c.ca.ca_file(), 1);
    ASSERT_NE(bound, "");
    echo.start();
    TempDir out;
    struct Case {
        const char* what;
        std::string options;
        int status;
        std::string says;  // on standard output (status 0) or standard error
    };
    const std::string mine = " --tls-cert " + c.client.certificate + " --tls-key " + c.client.key;
    const Case cases[] = {
        {"with its certificate", "--tls-ca " + c.ca.ca_file() + mine, 0, "hello\n"},
        {"without a certificate", "--tls-ca " + c.ca.ca_file(), 1,
         "last peer error: " + bound + ": "},
        {"distrusting the server", "--tls-ca " + c.other_ca.ca_file() + mine, 1,
         "certificate verify failed"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        std::string command = std::string(KROCAT) + " --req --connect " + bound +
                              " --data hello --timeout 1000 " + t.options + " >" + out.file("out") +
                              " 2>" + out.file("err");
        int rc = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), t.status);
        std::ifstream file(out.file(t.status == 0 ? "out" : "err"));
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(t.says), std::string::npos) << text;
    }
}
#endif

#if defined(TLS_SERVER) && defined(TLS_CLIENT)
// The TLS examples against each other: the server says where it listens,
// the client trusting its CA gets every reply, and one trusting another CA
// gives up saying why.
TEST(TlsExamples, ServerAndClientOverTls) {
    Certificates& c = certs();
    TempDir out;
    const int count = 3;
    std::string server = std::string(TLS_SERVER) + " " + c.server.certificate + " " + c.server.key +
                         " tls+tcp://127.0.0.1:0 " + std::to_string(count);
    FILE* listening = popen(server.c_str(), "r");
    ASSERT_NE(listening, nullptr);
    char line[256] = "";
    ASSERT_NE(fgets(line, sizeof line, listening), nullptr) << "the server said nothing";
    std::string said = line;
    ASSERT_EQ(said.rfind("listening on tls+tcp://127.0.0.1:", 0), 0u) << said;
    std::string bound = said.substr(13, said.size() - 14);

    auto client = [&](const std::string& ca, int n) {
        std::string command = std::string(TLS_CLIENT) + " " + ca + " " + bound + " " +
                              std::to_string(n) + " >" + out.file("out") + " 2>" + out.file("err");
        int rc = std::system(command.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    auto text = [&](const char* file) {
        std::ifstream in(out.file(file));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Distrusting the server, the client sends nothing the server answers.
    EXPECT_EQ(client(c.other_ca.ca_file(), 1), 1);
    EXPECT_TRUE(has(text("err"), "certificate verify failed")) << text("err");
    EXPECT_EQ(client(c.ca.ca_file(), count), 0) << text("err");
    EXPECT_EQ(text("out"), "reply 1: hello 1\nreply 2: hello 2\nreply 3: hello 3\n");

    std::string rest;
    while (fgets(line, sizeof line, listening) != nullptr) rest += line;
    int rc = pclose(listening);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
    EXPECT_EQ(rest, "served 3 requests\n");
}
#endif
