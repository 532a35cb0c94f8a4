// access.hpp - what a socket's bound endpoints let through: the permission
// bits of the socket files its later binds make.
#pragma once

namespace kro {

class Access {
public:
    // KRO_OPTION_IPC_FILE_MODE: 0, or EINVAL for a value out of range.
    int set(int option, int value);
    // The mode for socket files, or -1 for the umask's.
    int file_mode() const { return file_mode_; }

private:
    int file_mode_ = -1;
};

}  // namespace kro
