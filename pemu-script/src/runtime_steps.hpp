#pragma once
// The resume/settle cycle shared by loading, timers and event delivery.
#include "internal.hpp"

namespace pemu::script {

// A runtime coroutine and the registry reference that keeps it alive.
struct Thread {
  lua_State* co = nullptr;
  int ref = LUA_NOREF;
};

// The outcome of one resume. A finished step leaves its `results` values on
// the coroutine's stack.
struct Step {
  enum Kind { finished, failed, paused } kind = finished;
  int results = 0;
  std::string error;
  Until until;
};

// Makes an owned coroutine of the function on top of the main stack (popped).
std::expected<Thread, std::string> thread(Shared& s);
Step resume(Shared& s, lua_State* co, int nargs, Duration limit);
void suspend(Shared& s, Thread t, std::string name, Completion completion, Until until);
void settle(Shared& s, Thread t, Step step, std::string name, Completion completion);
// Resumes a waiter with the `nargs` values on top of the main stack.
void resume_waiter(Shared& s, Waiter w, int nargs);
void drop_waiter(Shared& s, Waiter& w);
void call_stored(Shared& s, std::uint64_t id, int arg_ref, std::string name, Completion completion);
void settle_error(Shared& s, std::string_view name, const std::string& text, const Completion& completion);
std::expected<std::filesystem::path, std::string> module_path(const std::filesystem::path& folder,
                                                              std::string_view name);

}  // namespace pemu::script
