#include "log/flood_limit.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zelvar::log {

struct FloodLimitedLog::State {
  State(Logger l, Level lv, std::string_view m) : logger(std::move(l)), level(lv), msg(m) {}

  const Logger logger;
  const Level level;
  const std::string_view msg;

  std::mutex mu;
  bool windowOpen = false;
  int64_t windowStart = 0;
  int linesInWindow = 0;
  uint64_t suppressed = 0;      // in the current window
  bool flushScheduled = false;  // for the current window

  void Emit(std::initializer_list<Field> fields) const {
    switch (level) {
      case Level::kDebug:
        logger.Debug(msg, fields);
        break;
      case Level::kInfo:
        logger.Info(msg, fields);
        break;
      case Level::kWarn:
        logger.Warn(msg, fields);
        break;
      default:
        logger.Error(msg, fields);
        break;
    }
  }

  void EmitSuppressed(uint64_t n) const {
    if (n > 0) Emit({Int("suppressed", static_cast<int64_t>(n > INT64_MAX ? INT64_MAX : n))});
  }

  // The flusher's part: the count of window `window`, unless a later call
  // has opened the next window and written it already.
  uint64_t TakeAtWindowEnd(int64_t window) {
    std::lock_guard<std::mutex> lock(mu);
    if (!windowOpen || windowStart != window) return 0;
    // flushScheduled stays set: a late call of this window is counted and
    // written with the next window, so counts stay a second apart.
    return std::exchange(suppressed, 0);
  }
};

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes the count of a window that ended without a further call. One
// thread for the process, started with the first suppressed line; it lives
// until the process ends. Without it (the thread could not start) the count
// still comes out with the next call after the window.
class Flusher {
 public:
  void Schedule(std::shared_ptr<FloodLimitedLog::State> state, int64_t window) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      started_ = true;
    }
    const int64_t due = window + FloodLimitedLog::kWindowNanos;
    const bool earliest = queue_.empty() || due < queue_.top().due;
    queue_.push(Entry{due, window, std::move(state)});
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    int64_t due;
    int64_t window;
    std::shared_ptr<FloodLimitedLog::State> state;
    bool operator>(const Entry& o) const { return due > o.due; }
  };

  [[noreturn]] void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const int64_t wait = queue_.top().due - SteadyNanos();
      if (wait > 0) {
        cv_.wait_for(lock, std::chrono::nanoseconds(wait));
        continue;
      }
      Entry entry = queue_.top();
      queue_.pop();
      lock.unlock();
      entry.state->EmitSuppressed(entry.state->TakeAtWindowEnd(entry.window));
      entry.state.reset();  // may be the last owner; not under mu_
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool started_ = false;
};

Flusher& GetFlusher() {
  static Flusher* flusher = new Flusher();  // never destroyed: its thread runs to the end
  return *flusher;
}

}  // namespace

FloodLimitedLog::FloodLimitedLog(const Logger* logger, Level level, std::string_view msg)
    : logger_(logger), msg_(msg), level_(level) {}

FloodLimitedLog::FloodLimitedLog(FloodLimitedLog&& other) noexcept
    : logger_(other.logger_),
      msg_(other.msg_),
      level_(other.level_),
      made_(other.made_.load(std::memory_order_relaxed)),
      state_(std::move(other.state_)) {}

FloodLimitedLog& FloodLimitedLog::operator=(FloodLimitedLog&& other) noexcept {
  logger_ = other.logger_;
  msg_ = other.msg_;
  level_ = other.level_;
  made_.store(other.made_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  state_ = std::move(other.state_);
  return *this;
}

FloodLimitedLog::State& FloodLimitedLog::state() const {
  if (!made_.load(std::memory_order_acquire)) {
    // One lock for every log's first line; never destroyed, like the
    // flusher.
    static std::mutex* making = new std::mutex();
    std::lock_guard<std::mutex> lock(*making);
    if (!made_.load(std::memory_order_relaxed)) {
      // A copy: the flusher may write a count after the owner is gone.
      state_ = std::make_shared<State>(*logger_, level_, msg_);
      made_.store(true, std::memory_order_release);
    }
  }
  return *state_;
}

void FloodLimitedLog::Write(std::initializer_list<Field> fields) const {
  if (!enabled()) return;
  WriteAt(SteadyNanos(), fields);
}

void FloodLimitedLog::WriteAt(int64_t now, std::initializer_list<Field> fields) const {
  if (!enabled()) return;
  State& s = state();
  uint64_t endedWindowCount = 0;
  bool write = false;
  bool schedule = false;
  int64_t window = 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.windowOpen || now - s.windowStart >= kWindowNanos) {
      // A new window; the count of the last one goes out first.
      endedWindowCount = std::exchange(s.suppressed, 0);
      s.windowOpen = true;
      s.windowStart = now;
      s.linesInWindow = 0;
      s.flushScheduled = false;
    }
    if (s.linesInWindow < kLinesPerWindow) {
      ++s.linesInWindow;
      write = true;
    } else {
      ++s.suppressed;
      if (!s.flushScheduled) {
        s.flushScheduled = true;
        schedule = true;
        window = s.windowStart;
      }
    }
  }
  s.EmitSuppressed(endedWindowCount);
  if (write) s.Emit(fields);
  if (schedule) GetFlusher().Schedule(state_, window);
}

}  // namespace zelvar::log
