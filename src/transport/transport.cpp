// transport.cpp - finding an endpoint's transport by its scheme.
#include "transport/transport.hpp"

#include <cerrno>
#include <cstring>

#include "transport/ipc.hpp"

namespace kro::transport {

int parse(const char* endpoint, bool for_bind, Endpoint& out) {
    if (endpoint == nullptr) return EINVAL;
    const char* sep = std::strstr(endpoint, "://");
    if (sep == nullptr || sep == endpoint) return EINVAL;
    const Transport* transports[] = {&ipc::transport()};
    for (const Transport* t : transports) {
        size_t n = std::strlen(t->scheme());
        if (static_cast<size_t>(sep - endpoint) != n || std::strncmp(endpoint, t->scheme(), n) != 0)
            continue;
        std::string address = sep + 3;
        if (int err = t->check(address, for_bind)) return err;
        out.transport = t;
        out.address = std::move(address);
        return 0;
    }
    return EPROTONOSUPPORT;
}

}  // namespace kro::transport
