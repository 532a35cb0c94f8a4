// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of kro_strerror and kro_version: a text of the library's own for
// every KRO_E* code in kro.h (the list is read from the header at configure
// time, so a new code without a text fails here), the C library's text for
// all other codes, per-thread texts for unknown codes, and the version, the
// header's and the library's, which must be the project's (KRO_PROJECT_VERSION,
// from CMakeLists.txt).
#include <gtest/gtest.h>
#include <kro.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct NamedCode {
    const char* name;
    int code;
};

// {"KRO_ETERM", KRO_ETERM}, ... for every KRO_E* code kro.h defines.
constexpr NamedCode kOwnCodes[] = {
#include "kro_error_codes.inc"
};

std::string c_library_text(int code) { return std::strerror(code); }

TEST(StrError, EveryOwnCodeHasADistinctTextOfItsOwn) {
    std::set<std::string> names;
    std::set<std::string> texts;
    for (const NamedCode& c : kOwnCodes) {
        SCOPED_TRACE(c.name);
        names.insert(c.name);
        const char* text = kro_strerror(c.code);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
        EXPECT_NE(text, c_library_text(c.code)) << "falls back to the C library";
        EXPECT_TRUE(texts.insert(text).second) << "text shared with another code: " << text;
    }
    // The list read from the header holds at least the codes known here.
    EXPECT_EQ(names.count("KRO_ETERM"), 1u);
    EXPECT_EQ(names.count("KRO_EFSM"), 1u);
}

TEST(StrError, OtherCodesGetTheCLibraryText) {
    // POSIX codes the library returns, success, and codes that are nobody's.
    const int posix[] = {0, EAGAIN, EINVAL, EFAULT, ENOTSOCK, EADDRINUSE, ECONNRESET, ENOMEM};
    const int unknown[] = {-1, 99999, KRO_ERROR_BASE, KRO_ERROR_BASE + 1000, INT_MIN};
    std::vector<int> codes(std::begin(posix), std::end(posix));
    codes.insert(codes.end(), std::begin(unknown), std::end(unknown));
    for (int code : codes) {
        SCOPED_TRACE(code);
        const char* text = kro_strerror(code);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, c_library_text(code));
    }
}

// The C library's text for an unknown code is built in a buffer; two threads
// must not share it.
TEST(StrError, ThreadsDoNotShareTheTextOfUnknownCodes) {
    auto check = [](int code, bool* ok) {
        const std::string expected = c_library_text(code);
        *ok = true;
        for (int i = 0; i < 20000 && *ok; ++i) {
            const char* text = kro_strerror(code);
            *ok = text != nullptr && expected == text;
        }
    };
    bool ok_a = false;
    bool ok_b = false;
    std::thread a(check, 123457, &ok_a);
    std::thread b(check, 765432, &ok_b);
    a.join();
    b.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
}

TEST(Version, RunTimeVersionIsTheHeaders) {
    int major = -1;
    int minor = -1;
    int patch = -1;
    EXPECT_EQ(kro_version(&major, &minor, &patch), KRO_VERSION);
    EXPECT_EQ(major, KRO_VERSION_MAJOR);
    EXPECT_EQ(minor, KRO_VERSION_MINOR);
    EXPECT_EQ(patch, KRO_VERSION_PATCH);
    // Any of the parts may be left out.
    EXPECT_EQ(kro_version(nullptr, nullptr, nullptr), KRO_VERSION);
    minor = -1;
    EXPECT_EQ(kro_version(nullptr, &minor, nullptr), KRO_VERSION);
    EXPECT_EQ(minor, KRO_VERSION_MINOR);
}

std::string dotted(int major, int minor, int patch) {
    return std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
}

// The number is written once, in project(); a kro_version.h left from
// another version, found on the include path before the build's, fails here.
TEST(Version, HeaderAndLibraryAreTheProjectVersion) {
    EXPECT_EQ(dotted(KRO_VERSION_MAJOR, KRO_VERSION_MINOR, KRO_VERSION_PATCH), KRO_PROJECT_VERSION);
    int major = -1;
    int minor = -1;
    int patch = -1;
    kro_version(&major, &minor, &patch);
    EXPECT_EQ(dotted(major, minor, patch), KRO_PROJECT_VERSION);
}

TEST(Version, MakeVersionOrdersVersions) {
    EXPECT_LT(KRO_MAKE_VERSION(0, 9, 99), KRO_MAKE_VERSION(1, 0, 0));
    EXPECT_LT(KRO_MAKE_VERSION(1, 2, 3), KRO_MAKE_VERSION(1, 3, 0));
    EXPECT_LT(KRO_MAKE_VERSION(1, 2, 3), KRO_MAKE_VERSION(1, 2, 4));
}

}  // namespace
