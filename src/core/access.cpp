// access.cpp - the socket file mode.
#include "core/access.hpp"

#include <cerrno>

#include "kro.h"

namespace kro {

int Access::set(int option, int value) {
    switch (option) {
    case KRO_OPTION_IPC_FILE_MODE:
        if (value != -1 && (value < 0 || value > 0777)) return EINVAL;
        file_mode_ = value;
        return 0;
    default:
        return EINVAL;
    }
}

}  // namespace kro
