// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// krocat's threads: run_on_threads starts the tasks, waits until they have
// all ended or one has failed, and then stops and joins the rest.
#include "threads.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "failure.hpp"

namespace krocat {

namespace {

// What the threads share: how many still run, and the first failure.
class Outcome {
public:
    explicit Outcome(std::size_t running) : running_(running) {}

    // A thread has ended, with `failure` or without.
    void ended(std::optional<Failure> failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        record(std::move(failure));
        --running_;
        changed_.notify_all();
    }
    // `count` threads never started, for `failure`.
    void not_started(std::size_t count, Failure failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        record(std::move(failure));
        running_ -= count;
    }
    // Waits until every thread has ended or one has failed; true on a failure.
    bool wait_end_or_failure() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return running_ == 0 || failure_.has_value(); });
        return failure_.has_value();
    }
    // The first failure, once every thread has ended.
    const std::optional<Failure>& failure() const { return failure_; }

private:
    void record(std::optional<Failure> failure) {
        if (failure && !failure_) failure_ = std::move(failure);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t running_;
    std::optional<Failure> failure_;
};

// A task's exception as a Failure, so that it never leaves its thread.
std::optional<Failure> failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure;
    } catch (const std::exception& e) {
        return Failure{kRuntimeFailure, e.what()};
    }
    return std::nullopt;
}

}  // namespace

void run_on_threads(std::size_t count, const std::function<void(std::size_t)>& task,
                    const std::function<void()>& stop) {
    Outcome outcome(count);
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<Failure> failed = failure_of([&] {
            threads.emplace_back(
                [&outcome, &task, i] { outcome.ended(failure_of([&] { task(i); })); });
        });
        if (failed) {
            failed->message = "cannot start a thread: " + failed->message;
            outcome.not_started(count - i, std::move(*failed));
            break;
        }
    }
    if (outcome.wait_end_or_failure()) stop();
    for (std::thread& thread : threads) thread.join();
    if (outcome.failure()) throw Failure(*outcome.failure());
}

}  // namespace krocat
