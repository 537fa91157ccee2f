// Timer: a one-shot timer that runs a callback on its own thread once a delay has
// passed, and can be re-armed (also after it fired), cancelled and shut down. Used
// for the database's debounced auto-commit.
//
// The thread is started by the first Reset and lives until Shutdown (or the
// destructor), which waits for a callback that is running. The callback runs
// without the timer's lock held, so it may take other locks; it must not call
// Shutdown.
//
// Thread-safety: every method may be called from any thread.
#ifndef VEXA_DB_TIMER_H_
#define VEXA_DB_TIMER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vexa::core {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Timer(std::function<void()> fire);
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire `delay` from now, replacing any pending firing.
  void Reset(std::chrono::nanoseconds delay);
  // Cancels a pending firing; a callback already running goes on.
  void Stop();
  // Cancels any pending firing, waits for a running callback and ends the thread.
  // Later Resets do nothing.
  void Shutdown();
  // True while a firing is pending.
  bool Pending() const;

 private:
  void run();

  std::function<void()> fire_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  bool shutdown_ = false;
  std::thread thread_;
};

}  // namespace vexa::core

#endif  // VEXA_DB_TIMER_H_
