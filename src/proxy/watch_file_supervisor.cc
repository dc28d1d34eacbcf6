#include "proxy/watch_file_supervisor.h"

#include <utility>

#include "ini/store.h"

namespace zelvar::proxy {

WatchFileSupervisor::WatchFileSupervisor(log::Logger logger, std::string envFile,
                                         WatchFileSupervisorOptions options)
    : logger_(std::move(logger)), envFile_(std::move(envFile)), options_(std::move(options)) {}

std::optional<int> WatchFileSupervisor::Run() {
  // The store lives as long as the watch: a re-read merges into it, so a
  // line that disappears from the file keeps its old value.
  ini::Store store;
  std::string roomId;
  if (options_.inherited) {
    const WatchFileState& was = *options_.inherited;
    if (was.counting) return Countdown(was.lastActivity);
    roomId = was.roomId;
  } else {
    // The start counts as activity; taken before anything is logged, so
    // that whoever reads the log knows which time the countdown runs from.
    const auto lastActivity = options_.now();
    Status loaded = store.LoadFile(envFile_);
    if (!loaded.ok()) {
      logger_.Warn("Fail to read file " + envFile_ + ": " + loaded.message());
      return Countdown(lastActivity);
    }
    roomId = store.Get(kKey).value_or("");
    if (roomId.empty()) {
      logger_.Last(log::Level::kError, "envFile load error");
      return Exit(-1);
    }
    logger_.Debug("envfile item " + roomId);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = WatchFileState{roomId, false, {}};
  }
  auto lastActivity = options_.now();

  while (true) {
    lastActivity = options_.now();
    if (!store.LoadFile(envFile_).ok()) {
      logger_.Error("Fail to read file", {log::Str("envFile", envFile_)});
      return Countdown(lastActivity);
    }
    std::string current = store.Get(kKey).value_or("");
    if (current != roomId) {
      logger_.Last(log::Level::kInfo, "envfile item", {log::Str("currentRoomId", current)});
      return Exit(0);
    }
    if (!Pause()) return std::nullopt;
  }
}

// Once counting down, the file is never read again.
std::optional<int> WatchFileSupervisor::Countdown(
    WatchFileSupervisorOptions::Clock::time_point lastActivity) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = WatchFileState{state_ ? state_->roomId : "", true, lastActivity};
  }
  while (true) {
    if (lastActivity < options_.now() - options_.countdown) {
      logger_.Last(log::Level::kInfo, "timeout exit: lastActivity earlier than 120s");
      return Exit(0);
    }
    if (!Pause()) return std::nullopt;
  }
}

int WatchFileSupervisor::Exit(int status) {
  options_.exit(status);
  return status;
}

bool WatchFileSupervisor::Pause() {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, options_.interval, [this] { return stopped_; });
}

std::optional<WatchFileState> WatchFileSupervisor::State() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void WatchFileSupervisor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace zelvar::proxy
