// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls+tcp:// identity and renewal: each side's view of the other's verified
// certificate (KRO_OPTION_PEER_CERTIFICATE_SUBJECT, exact RFC 2253 text)
// and address; certificates renewed by setting the TLS options again on a
// socket with endpoints (files replaced at the same paths, or new paths in
// either order), new connections seeing the new certificate while the old
// ones keep theirs, under load too; sets that cannot serve failing and
// changing nothing.
#include <gtest/gtest.h>
#include <kro.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tls_support.hpp"

namespace {

using namespace tls_test;

const Frames hello = {"hello"};

// The certificates of these tests: two generations of a server's, a
// third of another key, and two of a client's.
struct Generations {
    pki::Issued v1, v2, stranger;
    pki::Issued alice, alice_v2;
    Generations() {
        pki::Authority& ca = certs().ca;
        auto server = [&](const std::string& cn) {
            pki::Request r;
            r.names = {cn};
            r.addresses = {"127.0.0.1"};
            r.usage = "serverAuth";
            r.organization = "Servers";
            return ca.issue(cn, r);
        };
        v1 = server("server-v1");
        v2 = server("server-v2");
        stranger = server("stranger");
        auto client = [&](const std::string& file, const std::string& cn) {
            pki::Request r;
            r.names = {cn};
            r.usage = "clientAuth";
            r.organization = "Example, Inc";
            return ca.issue(file, r);
        };
        alice = client("alice", "alice");
        alice_v2 = client("alice-v2", "alice-2");
    }
};
Generations& gen() {
    static Generations* made = new Generations;
    return *made;
}

const std::string v1_subject = "CN=server-v1,O=Servers";
const std::string v2_subject = "CN=server-v2,O=Servers";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Puts `from`'s content at `to` as certificate managers do: a new file
// renamed into place.
void replace_file(const std::string& to, const std::string& from) {
    std::string tmp = to + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << slurp(from);
    }
    ASSERT_EQ(std::rename(tmp.c_str(), to.c_str()), 0) << to;
}

// The live files of a server, in a directory of their own, as v1.
struct LiveFiles {
    TempDir dir;
    pki::Issued live{dir.file("live.crt"), dir.file("live.key")};
    LiveFiles() {
        replace_file(live.certificate, gen().v1.certificate);
        replace_file(live.key, gen().v1.key);
    }
};

int port_of(const std::string& endpoint) {
    return std::atoi(endpoint.c_str() + endpoint.rfind(':') + 1);
}

// A new client of `endpoint`, in `k`, trusting the test CA (with `cert`
// for mutual TLS): the subject of the server's certificate it sees after
// a round trip with `rep` on this thread, or "(failed: ...)".
std::string subject_for_new_client(Kro& k, void* rep, const std::string& endpoint,
                                   const pki::Issued* cert = nullptr) {
    void* req = k.req();
    if (client_tls(req, certs().ca.ca_file(), cert) != 0 || kro_connect(req, endpoint.c_str()) != 0)
        return "(failed: connect)";
    std::string failed = round_trip(req, rep, hello);
    if (!failed.empty()) return "(failed: " + failed + ")";
    return text_option(req, KRO_OPTION_PEER_CERTIFICATE_SUBJECT);
}

// ---- who is at the other end --------------------------------------------------------

struct SubjectCase {
    const char* name;
    int server_verify;        // KRO_OPTION_TLS_VERIFY_PEER of the server
    bool client_certificate;  // the client presents alice's
    int client_verify;        // of the client
    const char* server_sees;
    const char* client_sees;
};

class TlsPeer : public ::testing::TestWithParam<SubjectCase> {};

TEST_P(TlsPeer, EachSideTellsTheOthersVerifiedSubjectAndAddress) {
    const SubjectCase& c = GetParam();
    Kro k;
    void* rep = k.rep();
    void* req = k.req();
    std::string bound = bind_tls(rep, gen().v1, certs().ca.ca_file(), c.server_verify);
    ASSERT_NE(bound, "") << kro_strerror(kro_errno());
    ASSERT_EQ(client_tls(req, certs().ca.ca_file(), c.client_certificate ? &gen().alice : nullptr),
              0);
    ASSERT_EQ(set_int(req, KRO_OPTION_TLS_VERIFY_PEER, c.client_verify), 0);
    ASSERT_EQ(kro_connect(req, bound.c_str()), 0);
    ASSERT_EQ(round_trip(req, rep, hello), "");
    EXPECT_EQ(text_option(rep, KRO_OPTION_PEER_CERTIFICATE_SUBJECT), c.server_sees);
    EXPECT_EQ(text_option(req, KRO_OPTION_PEER_CERTIFICATE_SUBJECT), c.client_sees);
    // Addresses as over tcp, with the scheme of the endpoint.
    std::string server_address = text_option(req, KRO_OPTION_PEER_ADDRESS);
    EXPECT_EQ(server_address, "tls+tcp://127.0.0.1:" + std::to_string(port_of(bound)));
    std::string client_address = text_option(rep, KRO_OPTION_PEER_ADDRESS);
    EXPECT_EQ(client_address.rfind("tls+tcp://127.0.0.1:", 0), 0u) << client_address;
    EXPECT_NE(port_of(client_address), port_of(bound));
    int uid = 0;
    size_t size = sizeof uid;
    ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_PEER_UID, &uid, &size), 0);
    EXPECT_EQ(uid, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsPeer,
    ::testing::Values(
        SubjectCase{"mutual", 1, true, -1, "CN=alice,O=Example\\, Inc", "CN=server-v1,O=Servers"},
        // Not asked for, the client's certificate names nobody.
        SubjectCase{"server_does_not_verify", 0, true, -1, "", "CN=server-v1,O=Servers"},
        SubjectCase{"no_client_certificate", -1, false, -1, "", "CN=server-v1,O=Servers"},
        // A server the client does not check is not told as verified.
        SubjectCase{"client_does_not_verify", 1, true, 0, "CN=alice,O=Example\\, Inc", ""}),
    [](const ::testing::TestParamInfo<SubjectCase>& info) { return std::string(info.param.name); });

// ---- renewal ---------------------------------------------------------------------------

struct RenewCase {
    const char* name;
    // Renews `rep`, whose live files are `files`, to v2; checks in between
    // with `seen()`, the subject a new client sees then.
    std::function<void(void* rep, LiveFiles& files, const std::function<std::string()>& seen)>
        renew;
};

class TlsRenewal : public ::testing::TestWithParam<RenewCase> {};

TEST_P(TlsRenewal, NewConnectionsSeeTheNewCertificateAndOldOnesKeepTheirs) {
    Kro k;
    LiveFiles files;
    void* rep = k.rep();
    std::string bound = bind_tls(rep, files.live);
    ASSERT_NE(bound, "");
    void* old_client = k.req();
    ASSERT_EQ(client_tls(old_client, certs().ca.ca_file()), 0);
    ASSERT_EQ(kro_connect(old_client, bound.c_str()), 0);
    ASSERT_EQ(round_trip(old_client, rep, hello), "");
    ASSERT_EQ(text_option(old_client, KRO_OPTION_PEER_CERTIFICATE_SUBJECT), v1_subject);
    GetParam().renew(rep, files, [&] { return subject_for_new_client(k, rep, bound); });
    EXPECT_EQ(subject_for_new_client(k, rep, bound), v2_subject);
    // The connection made before is served still, with its certificate.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(round_trip(old_client, rep, hello), "");
    EXPECT_EQ(text_option(old_client, KRO_OPTION_PEER_CERTIFICATE_SUBJECT), v1_subject);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TlsRenewal,
    ::testing::Values(
        // Files replaced in place, then either option set again to its path.
        RenewCase{"same_paths_certificate_set",
                  [](void* rep, LiveFiles& f, const std::function<std::string()>& seen) {
                      replace_file(f.live.certificate, gen().v2.certificate);
                      replace_file(f.live.key, gen().v2.key);
                      // Not read before it is asked for.
                      EXPECT_EQ(seen(), v1_subject);
                      EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_CERTIFICATE, f.live.certificate), 0);
                  }},
        RenewCase{"same_paths_key_set",
                  [](void* rep, LiveFiles& f, const std::function<std::string()>&) {
                      replace_file(f.live.certificate, gen().v2.certificate);
                      replace_file(f.live.key, gen().v2.key);
                      EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_PRIVATE_KEY, f.live.key), 0);
                  }},
        // New paths: the first half is held (the old pair still serves)
        // until the second makes a pair with it.
        RenewCase{"new_paths_certificate_first",
                  [](void* rep, LiveFiles&, const std::function<std::string()>& seen) {
                      EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_CERTIFICATE, gen().v2.certificate), 0);
                      EXPECT_EQ(text_option(rep, KRO_OPTION_TLS_CERTIFICATE), gen().v2.certificate);
                      EXPECT_EQ(seen(), v1_subject);
                      EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_PRIVATE_KEY, gen().v2.key), 0);
                  }},
        RenewCase{"new_paths_key_first",
                  [](void* rep, LiveFiles&, const std::function<std::string()>& seen) {
                      EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_PRIVATE_KEY, gen().v2.key), 0);
                      EXPECT_EQ(seen(), v1_subject);
                      EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_CERTIFICATE, gen().v2.certificate), 0);
                  }},
        // A held half set again, to its right value this time.
        RenewCase{"held_half_set_again",
                  [](void* rep, LiveFiles&, const std::function<std::string()>& seen) {
                      EXPECT_EQ(
                          set_text(rep, KRO_OPTION_TLS_CERTIFICATE, gen().stranger.certificate), 0);
                      EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_CERTIFICATE, gen().v2.certificate), 0);
                      EXPECT_EQ(seen(), v1_subject);
                      EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_PRIVATE_KEY, gen().v2.key), 0);
                  }}),
    [](const ::testing::TestParamInfo<RenewCase>& info) { return std::string(info.param.name); });

// Sets that cannot serve fail, and the server goes on with what it had.
struct BadCase {
    const char* name;
    // Breaks the renewal of `rep` (live files `f`), each step's result
    // checked; returns the option whose value must read as before, or 0.
    std::function<int(void* rep, LiveFiles& f, const std::string& garbage)> act;
};

class TlsBadRenewal : public ::testing::TestWithParam<BadCase> {};

TEST_P(TlsBadRenewal, FailsAndChangesNothing) {
    Kro k;
    LiveFiles files;
    void* rep = k.rep();
    std::string bound = bind_tls(rep, files.live);
    ASSERT_NE(bound, "");
    std::string garbage = files.dir.file("garbage.pem");
    {
        std::ofstream out(garbage);
        out << "not a PEM file\n";
    }
    int kept = GetParam().act(rep, files, garbage);
    if (kept == KRO_OPTION_TLS_CERTIFICATE) {
        EXPECT_EQ(text_option(rep, kept), files.live.certificate);
    } else if (kept == KRO_OPTION_TLS_PRIVATE_KEY) {
        EXPECT_EQ(text_option(rep, kept), files.live.key);
    }
    EXPECT_EQ(subject_for_new_client(k, rep, bound), v1_subject);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsBadRenewal,
    ::testing::Values(
        // Read again from the same paths, the pair does not match.
        BadCase{"same_path_certificate_of_another_key",
                [](void* rep, LiveFiles& f, const std::string&) {
                    replace_file(f.live.certificate, gen().stranger.certificate);
                    EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_CERTIFICATE, f.live.certificate),
                              EINVAL);
                    return KRO_OPTION_TLS_CERTIFICATE;
                }},
        BadCase{"certificate_of_no_pem",
                [](void* rep, LiveFiles&, const std::string& garbage) {
                    EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_CERTIFICATE, garbage), EINVAL);
                    return KRO_OPTION_TLS_CERTIFICATE;
                }},
        BadCase{"certificate_missing",
                [](void* rep, LiveFiles& f, const std::string&) {
                    EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_CERTIFICATE, f.dir.file("none.crt")),
                              ENOENT);
                    return KRO_OPTION_TLS_CERTIFICATE;
                }},
        BadCase{"key_of_no_pem",
                [](void* rep, LiveFiles&, const std::string& garbage) {
                    EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_PRIVATE_KEY, garbage), EINVAL);
                    return KRO_OPTION_TLS_PRIVATE_KEY;
                }},
        BadCase{"ca_missing",
                [](void* rep, LiveFiles& f, const std::string&) {
                    EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_CA, f.dir.file("none-ca.crt")), ENOENT);
                    EXPECT_EQ(text_option(rep, KRO_OPTION_TLS_CA), "");
                    return 0;
                }},
        // Both halves new, and no pair: the second set fails.
        BadCase{"new_certificate_then_another_key",
                [](void* rep, LiveFiles&, const std::string&) {
                    EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_CERTIFICATE, gen().v2.certificate), 0);
                    EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_PRIVATE_KEY, gen().stranger.key),
                              EINVAL);
                    return KRO_OPTION_TLS_PRIVATE_KEY;
                }},
        BadCase{"another_option_while_a_half_is_held",
                [](void* rep, LiveFiles&, const std::string&) {
                    EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_PRIVATE_KEY, gen().v2.key), 0);
                    EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_CA, certs().ca.ca_file()), EINVAL);
                    EXPECT_EQ(text_option(rep, KRO_OPTION_TLS_CA), "");
                    return KRO_OPTION_TLS_CERTIFICATE;
                }}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// A client renewed presents its new certificate on its next connection.
TEST(TlsRenewalClient, AReconnectPresentsTheNewCertificate) {
    Kro k;
    void* rep = k.rep();
    std::string bound = bind_tls(rep, gen().v1, certs().ca.ca_file(), 1);
    ASSERT_NE(bound, "");
    void* req = k.req();
    ASSERT_EQ(set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 1), 0);
    ASSERT_EQ(set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 100), 0);
    ASSERT_EQ(client_tls(req, certs().ca.ca_file(), &gen().alice), 0);
    ASSERT_EQ(kro_connect(req, bound.c_str()), 0);
    ASSERT_EQ(round_trip(req, rep, hello), "");
    EXPECT_EQ(text_option(rep, KRO_OPTION_PEER_CERTIFICATE_SUBJECT), "CN=alice,O=Example\\, Inc");
    ASSERT_EQ(set_text(req, KRO_OPTION_TLS_CERTIFICATE, gen().alice_v2.certificate), 0);
    ASSERT_EQ(set_text(req, KRO_OPTION_TLS_PRIVATE_KEY, gen().alice_v2.key), 0);
    // Its connection as it was, until the server goes and comes back.
    ASSERT_EQ(round_trip(req, rep, hello), "");
    EXPECT_EQ(text_option(rep, KRO_OPTION_PEER_CERTIFICATE_SUBJECT), "CN=alice,O=Example\\, Inc");
    ASSERT_EQ(kro_unbind(rep, bound.c_str()), 0);
    void* again = k.rep();
    ASSERT_EQ(bind_tls(again, gen().v1, certs().ca.ca_file(), 1, bound), bound);
    kro_close(rep);
    ASSERT_EQ(round_trip(req, again, hello), "");
    EXPECT_EQ(text_option(again, KRO_OPTION_PEER_CERTIFICATE_SUBJECT),
              "CN=alice-2,O=Example\\, Inc");
}

// A client connected by name renews its settings: its next connection
// still checks the server for the name, not for the address it reached.
TEST(TlsRenewalClient, ANameIsStillWhatTheServerIsCheckedFor) {
    pki::Request r;
    r.names = {"localhost"};  // valid for the name alone, no address
    r.usage = "serverAuth";
    static const pki::Issued name_only = certs().ca.issue("name-only", r);
    Kro k;
    void* rep = k.rep();
    std::string bound = bind_tls(rep, name_only);
    ASSERT_NE(bound, "");
    const std::string by_name = "tls+tcp://localhost:" + std::to_string(port_of(bound));
    void* req = k.req();
    ASSERT_EQ(set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 1), 0);
    ASSERT_EQ(set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 100), 0);
    ASSERT_EQ(client_tls(req, certs().ca.ca_file()), 0);
    ASSERT_EQ(kro_connect(req, by_name.c_str()), 0);
    ASSERT_EQ(round_trip(req, rep, hello), "");
    // Renewed (its CA read again), then a new connection.
    ASSERT_EQ(set_text(req, KRO_OPTION_TLS_CA, certs().ca.ca_file()), 0);
    void* again = k.rep();
    ASSERT_EQ(kro_unbind(rep, bound.c_str()), 0);
    ASSERT_EQ(bind_tls(again, name_only, "", -1, bound), bound);
    kro_close(rep);
    EXPECT_EQ(round_trip(req, again, hello), "") << text_option(req, KRO_OPTION_LAST_PEER_ERROR);
}

// ---- under load ----------------------------------------------------------------------

// A server of two threads, each on a channel, and a client on a thread of
// its own sending request after request over the connection it made
// first: the server is renewed meanwhile; a client that connects then sees
// the new certificate, and the first client goes on being served, with
// the certificate it had.
TEST(TlsRenewalLoad, OldConnectionsServeWhileNewOnesSeeTheNewCertificate) {
    LiveFiles files;
    Kro server;
    void* rep = server.rep();
    std::string bound = bind_tls(rep, files.live);
    ASSERT_NE(bound, "");
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    std::atomic<int> worker_failures{0};
    for (int t = 0; t < 2; ++t) {
        void* channel = kro_channel(rep);
        if (channel == nullptr || set_int(channel, KRO_OPTION_RECEIVE_TIMEOUT, 20) != 0) {
            ++worker_failures;
            continue;
        }
        workers.emplace_back([channel, &stop, &worker_failures] {
            while (!stop.load()) {
                Frames got;
                int err = stress::recv_frames(channel, got);
                if (err == EAGAIN) continue;
                if (err != 0 || stress::send_frames(channel, got) != 0) ++worker_failures;
            }
            kro_close(channel);
        });
    }
    // The first client, on a thread and a context of its own.
    std::atomic<int> served{0};
    std::atomic<bool> client_stop{false};
    std::string client_failure, client_subject_before, client_subject_after;
    std::thread client([&] {
        Kro c;
        void* req = c.req();
        if (client_tls(req, certs().ca.ca_file()) != 0 || kro_connect(req, bound.c_str()) != 0) {
            client_failure = "connect";
            return;
        }
        // Bounded: at most this many requests.
        for (int i = 0; i < 200000 && !client_stop.load(); ++i) {
            Frames frames = {"request " + std::to_string(i)}, got;
            int err = stress::send_frames(req, frames);
            if (err == 0) err = stress::recv_frames(req, got);
            if (err != 0 || got != frames) {
                client_failure = "request " + std::to_string(i) + ": " +
                                 (err != 0 ? kro_strerror(err) : "another reply");
                return;
            }
            if (i == 0)
                client_subject_before = text_option(req, KRO_OPTION_PEER_CERTIFICATE_SUBJECT);
            ++served;
        }
        client_subject_after = text_option(req, KRO_OPTION_PEER_CERTIFICATE_SUBJECT);
    });
    auto wait_served = [&](int at_least) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        while (served.load() < at_least && client_failure.empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return served.load() >= at_least;
    };
    EXPECT_TRUE(wait_served(50));
    replace_file(files.live.certificate, gen().v2.certificate);
    replace_file(files.live.key, gen().v2.key);
    EXPECT_EQ(set_text(rep, KRO_OPTION_TLS_CERTIFICATE, files.live.certificate), 0);
    int at_renewal = served.load();
    // New clients, from this thread, served by the workers.
    auto new_client = [&]() -> std::string {
        Kro c;
        void* req = c.req();
        Frames got;
        if (client_tls(req, certs().ca.ca_file()) != 0 || kro_connect(req, bound.c_str()) != 0)
            return "(connect failed)";
        if (stress::send_frames(req, hello) != 0 || stress::recv_frames(req, got) != 0 ||
            got != hello)
            return "(round trip failed)";
        return text_option(req, KRO_OPTION_PEER_CERTIFICATE_SUBJECT);
    };
    for (int n = 0; n < 3; ++n) EXPECT_EQ(new_client(), v2_subject);
    EXPECT_TRUE(wait_served(at_renewal + 50)) << "the first client was not served after renewal";
    client_stop = true;
    client.join();
    stop = true;
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(client_failure, "");
    EXPECT_EQ(worker_failures.load(), 0);
    EXPECT_EQ(client_subject_before, v1_subject);
    EXPECT_EQ(client_subject_after, v1_subject);
}

}  // namespace
