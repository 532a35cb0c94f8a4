// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// krocat's threads: one task per thread, the first failure ending them all.
#ifndef KROCAT_THREADS_HPP
#define KROCAT_THREADS_HPP

#include <cstddef>
#include <functional>

namespace krocat {

// Runs task(i) for each i below `count`, each on a thread of its own, and
// returns once all have ended.  The first task to fail (a Failure, or any
// other exception) ends the run: `stop` is called once, on the calling
// thread, to wake the tasks still waiting (their own failures then do not
// count), and that first failure is thrown once every thread has ended.  A
// thread that cannot be started fails the same way.
void run_on_threads(std::size_t count, const std::function<void(std::size_t)>& task,
                    const std::function<void()>& stop);

}  // namespace krocat

#endif  // KROCAT_THREADS_HPP
