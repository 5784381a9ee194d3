// The budget's watchdog thread.
#include "internal.hpp"

namespace pemu::script {

// The thread starts running loop() from this initializer list, so the members loop() reads must be
// declared ahead of thread_.
Watchdog::Watchdog(lua_Hook hook) : hook_(hook), thread_([this] { loop(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Watchdog::set_hooks(bool on) {
  for (lua_State* co : chain_) {
    if (on)
      lua_sethook(co, hook_, LUA_MASKCOUNT, 1);
    else
      lua_sethook(co, nullptr, 0, 0);
  }
}

void Watchdog::arm(Instant at, lua_State* co) {
  {
    std::lock_guard lock(mutex_);
    // The old chain must lose its hooks before it is replaced, since set_hooks only reaches
    // coroutines still listed.
    set_hooks(false);
    chain_.assign(1, co);
    due_ = at;
    fired_ = false;
  }
  wake_.notify_all();
}

void Watchdog::disarm() {
  std::lock_guard lock(mutex_);
  set_hooks(false);
  chain_.clear();
  due_.reset();
  fired_ = false;
}

void Watchdog::rearm(Instant at) {
  {
    std::lock_guard lock(mutex_);
    set_hooks(false);
    due_ = at;
    fired_ = false;
  }
  wake_.notify_all();
}

void Watchdog::enter(lua_State* co) {
  std::lock_guard lock(mutex_);
  chain_.push_back(co);
  // set_hooks(true) ran once, when the deadline passed, so a coroutine entered later needs its own
  // hook.
  if (fired_) lua_sethook(co, hook_, LUA_MASKCOUNT, 1);
}

void Watchdog::leave() {
  std::lock_guard lock(mutex_);
  // The run's own coroutine stays until disarm.
  if (chain_.size() > 1) chain_.pop_back();
}

void Watchdog::loop() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (!due_ || fired_) {
      wake_.wait(lock);
      continue;
    }
    const Instant at = *due_;
    wake_.wait_until(lock, at);
    // The wait can end early, spuriously or after a rearm to another instant, so the state is
    // checked again before firing.
    if (quit_ || !due_ || fired_ || *due_ != at || Clock::now() < at) continue;
    fired_ = true;
    set_hooks(true);
  }
}

}  // namespace pemu::script
