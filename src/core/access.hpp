// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// access.hpp - who may connect to a socket's bound endpoints: the user and
// group ids it accepts peers of, and the permission bits of the socket
// files its later binds make.
#pragma once

#include <sys/types.h>

#include <vector>

namespace kro {

class Access {
public:
    // KRO_OPTION_IPC_FILE_MODE, KRO_OPTION_ALLOW_UID, KRO_OPTION_ALLOW_GID:
    // 0, or EINVAL for a value out of range.
    int set(int option, int value);
    // The mode for socket files, or -1 for the umask's.
    int file_mode() const { return file_mode_; }
    // Whether a list is set: only then are peers checked at all.
    bool restricted() const { return !uids_.empty() || !gids_.empty(); }
    // Whether a peer may stay: its uid or its gid is listed.
    bool admits(uid_t uid, gid_t gid) const;

private:
    int file_mode_ = -1;
    std::vector<uid_t> uids_;
    std::vector<gid_t> gids_;
};

}  // namespace kro
