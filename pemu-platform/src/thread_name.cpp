/*
 * Names threads within the kernel's length limit and starts threads with a chosen stack size.
 * start packs the name and body into one heap object and passes it through pthread_create to
 * run_thread, which names the new thread from inside before running the body. The started_ flag
 * records that a join is still owed; it travels with the handle on a move and is cleared by join.
 */
#include "pemu/platform/thread_name.hpp"

#include <pthread.h>

#include <memory>
#include <utility>

namespace pemu::platform {

std::string cut_thread_name(std::string_view name) {
    // A NUL would end the name early in the kernel; cut there as well.
    if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    if (name.size() <= max_thread_name_bytes) return std::string(name);
    // name[end] is the first byte dropped. With a limit of 15 and a two-byte character at bytes 14
    // and 15, byte 15 is a continuation, so end moves to 14 and the whole character goes.
    std::size_t end = max_thread_name_bytes;
    // Step back over continuation bytes so no character is split.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

bool set_current_thread_name(std::string_view name) {
    const std::string cut = cut_thread_name(name);
    return pthread_setname_np(pthread_self(), cut.c_str()) == 0;
}

std::string current_thread_name() {
    // One byte more than the longest name, for the terminating NUL.
    char buffer[max_thread_name_bytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* run_thread(void* raw) {
    // Takes back the ownership given up by start, so the name and body are freed when the thread's
    // function returns.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    set_current_thread_name(start->name);
    start->body();
    return nullptr;
}

}  // namespace

// The source is left as not started, so only one of the two objects joins the thread.
SizedThread::SizedThread(SizedThread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
    if (this != &other) {
        // Waits for the thread held so far, which blocks until its body ends; overwriting the
        // handle first would leave that thread unjoined.
        join();
        handle_ = std::exchange(other.handle_, 0);
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

Result<SizedThread> SizedThread::start(std::string_view name, std::size_t stack_bytes,
                                       std::function<void()> body) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) return os_error(error);
    // The pthread calls return their error code rather than setting errno, hence os_error(error).
    // A size below the system's minimum is refused here.
    if (int error = pthread_attr_setstacksize(&attributes, stack_bytes); error != 0) {
        pthread_attr_destroy(&attributes);
        return os_error(error);
    }
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name), std::move(body)});
    pthread_t handle{};
    // Ownership stays with the unique_ptr during the call, so a failed creation frees the object
    // on return.
    const int error = pthread_create(&handle, &attributes, &run_thread, start.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) return os_error(error);
    start.release();  // the thread owns it now
    SizedThread thread;
    thread.handle_ = static_cast<unsigned long>(handle);
    thread.started_ = true;
    return thread;
}

void SizedThread::join() noexcept {
    // Makes a second join, or one on an empty object, do nothing.
    if (!started_) return;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    started_ = false;
}

}  // namespace pemu::platform
