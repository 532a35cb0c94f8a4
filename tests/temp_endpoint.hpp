// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// temp_endpoint.hpp - private ipc:// endpoints for tests: each TempDir is a
// fresh directory under /tmp, removed with whatever is left in it, so that
// tests can run in parallel without sharing socket files; inproc_endpoint
// makes a fresh inproc:// name for the same reason.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kro-test-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (DIR* d = ::opendir(path_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                // A test may leave a directory where an endpoint would go.
                std::string entry = path_ + "/" + name;
                if (name != "." && name != ".." && ::unlink(entry.c_str()) != 0)
                    ::rmdir(entry.c_str());
            }
            ::closedir(d);
        }
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // The file path for `name` in this directory, and its endpoint.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string endpoint(const std::string& name = "ep") const { return "ipc://" + file(name); }

private:
    std::string path_;
};

// An inproc:// endpoint no other call of this process returns: the
// process's id (names are of one process, but a test that forks keeps
// them apart too), a count, and `tag` to tell a test's names apart.
inline std::string inproc_endpoint(const std::string& tag = "ep") {
    static std::atomic<unsigned> count{0};
    return "inproc://kro-test-" + std::to_string(::getpid()) + "-" + std::to_string(count++) + "-" +
           tag;
}
