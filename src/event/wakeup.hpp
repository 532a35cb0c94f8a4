// wakeup.hpp - each thread's wake-up descriptor: an eventfd through which
// other threads tell a thread waiting inside the library that something it
// may wait for has changed.
#pragma once

namespace kro::event {

// The calling thread's descriptor, made on first use; -1 when it cannot be
// made (out of descriptors), in which case the caller waits with a bounded
// sleep instead.
int thread_wakeup_fd();
// Makes `fd` readable (an eventfd: further signals add up to one wake-up).
void signal_wakeup(int fd);
// Reads an eventfd empty.
void drain_wakeup(int fd);

}  // namespace kro::event
