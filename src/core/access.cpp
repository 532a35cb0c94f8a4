// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// access.cpp - the allow-lists and the socket file mode.
#include "core/access.hpp"

#include <algorithm>
#include <cerrno>

#include "kro.h"

namespace kro {

namespace {

// Adds an id to a list (once), or clears the list for -1.
template <typename Id>
int update(std::vector<Id>& list, int value) {
    if (value == -1) {
        list.clear();
    } else if (value < 0) {
        return EINVAL;
    } else if (std::find(list.begin(), list.end(), static_cast<Id>(value)) == list.end()) {
        list.push_back(static_cast<Id>(value));
    }
    return 0;
}

template <typename Id>
bool listed(const std::vector<Id>& list, Id id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

int Access::set(int option, int value) {
    switch (option) {
    case KRO_OPTION_IPC_FILE_MODE:
        if (value != -1 && (value < 0 || value > 0777)) return EINVAL;
        file_mode_ = value;
        return 0;
    case KRO_OPTION_ALLOW_UID:
        return update(uids_, value);
    case KRO_OPTION_ALLOW_GID:
        return update(gids_, value);
    default:
        return EINVAL;
    }
}

bool Access::admits(uid_t uid, gid_t gid) const { return listed(uids_, uid) || listed(gids_, gid); }

}  // namespace kro
