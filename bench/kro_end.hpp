// kro_end.hpp - one libkro socket seen through the same three operations as
// RawEnd, so that a benchmark loop drives either without knowing which.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kro.h"
#include "raw_end.hpp"

namespace bench {

// A context that is terminated when it goes out of scope.
class KroContext {
public:
    KroContext();
    ~KroContext();
    KroContext(const KroContext&) = delete;
    KroContext& operator=(const KroContext&) = delete;
    void* get() const { return ctx_; }

private:
    void* ctx_;
};

class KroEnd {
public:
    // Makes a socket of `type` in `ctx` with send and receive time-outs long
    // enough for any benchmark and short enough that a lost peer ends the run
    // instead of hanging it.
    KroEnd(const KroContext& ctx, int type);
    ~KroEnd();
    KroEnd(const KroEnd&) = delete;
    KroEnd& operator=(const KroEnd&) = delete;

    void bind(const std::string& endpoint);
    // The endpoint of the last bind as bound (the port a tcp:// bind got).
    std::string last_endpoint() const;
    void connect(const std::string& endpoint);

    void send(const Frame* frames, size_t count);
    size_t recv(void* buffer, size_t capacity, bool* more);
    // Receives one message into message objects, sends its frames back and
    // releases them.  Returns the message's size, all frames together.
    size_t echo_once();

private:
    bool more();

    void* socket_;
    std::vector<kro_msg_t> echo_;
};

}  // namespace bench
