/*
 * Callers set or clear one shared deadline under the mutex and wake a single worker thread, which
 * sleeps until it passes.
 */
#include "src/db/timer.h"

namespace vexa::core {

Timer::Timer(std::function<void()> fire) : fire_(std::move(fire)) {}

Timer::~Timer() { Shutdown(); }

void Timer::Reset(std::chrono::nanoseconds delay) {
  std::lock_guard<std::mutex> lk(mu_);
  if (shutdown_) return;
  deadline_ = Clock::now() + delay;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_one();
}

void Timer::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  deadline_.reset();
  cv_.notify_one();
}

bool Timer::Pending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return deadline_.has_value();
}

void Timer::Shutdown() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    shutdown_ = true;
    deadline_.reset();
    cv_.notify_one();
    // Taken out under the lock but joined after its release, because run() needs mu_ to see
    // shutdown_ and return.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void Timer::run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!shutdown_) {
    if (!deadline_) {
      cv_.wait(lk);
      continue;
    }
    if (Clock::now() < *deadline_) {
      cv_.wait_until(lk, *deadline_);
      continue;
    }
    // Cleared before the callback runs, so that a Reset made meanwhile, even by the callback,
    // stays pending for the next pass.
    deadline_.reset();
    lk.unlock();
    fire_();
    lk.lock();
  }
}

}  // namespace vexa::core
