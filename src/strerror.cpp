// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// strerror.cpp - error codes and the library's version by name: the texts of
// the library's own error codes, the C library's for all others, and the
// version the library was built as.
#include <cstring>

#include "kro.h"

namespace {

struct ErrorText {
    int code;
    const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {KRO_ETERM, "The socket's context has been terminated"},
    {KRO_EFSM, "Call out of turn in the request/reply exchange"},
};

// The C library's text for codes that are not ours, through strerror_r, so
// that threads do not share a buffer.  strerror_r comes in two forms: the
// GNU one returns the text (in `buffer` or a static string), the POSIX one
// fills `buffer` and returns 0 or an error code.  Overloading on the return
// type picks whichever this C library has.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}

thread_local char c_library_buffer[128];

}  // namespace

extern "C" {

const char* kro_strerror(int error) {
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.code == error) return entry.text;
    }
    return strerror_result(strerror_r(error, c_library_buffer, sizeof c_library_buffer),
                           c_library_buffer);
}

int kro_version(int* major, int* minor, int* patch) {
    if (major != nullptr) *major = KRO_VERSION_MAJOR;
    if (minor != nullptr) *minor = KRO_VERSION_MINOR;
    if (patch != nullptr) *patch = KRO_VERSION_PATCH;
    return KRO_VERSION;
}

}  // extern "C"
