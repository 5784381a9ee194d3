/*
 * Reads JSON messages line by line from one descriptor and writes the answers, one per line, to
 * another. The main thread parses and routes: handshake and odd messages are answered in place, a
 * read-only tool request gets a thread of its own up to a limit, and other tool requests with an
 * ID pass through a bounded queue to a single worker, which runs them in arrival order. A table of
 * unfinished requests, shared by all these threads, is what duplicate checks, the read-only limit
 * and cancellation work on. Tool requests are refused until the client has sent initialize and
 * then notifications/initialized. At the end of input read-only calls are cancelled, queued
 * changing calls still run, and the threads are joined.
 */
#include "pemu/mcp/runtime.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::mcp::runtime {
namespace {

// Lock order everywhere: the table, then the output. Nothing takes the
// table while it holds the output.

// Standard output, shared by every thread that answers; one whole line per
// message, so lines of different threads never interleave.
struct Output {
    std::mutex mutex;
    // Invalid when the constructor of Server could not duplicate the descriptor; respond then
    // drops each message.
    platform::UniqueFd fd;
};

// A write that fails (the reader went away) is dropped: the loop goes on and
// the calls still run, since a changing call may matter even unanswered.
void respond(Output& out, const json::Value& message) {
    // The text is built before the lock is taken, so a large answer holds up other threads only
    // while it is written.
    std::string line = json::to_text(message);
    line.push_back('\n');
    std::lock_guard lock(out.mutex);
    if (out.fd.valid()) (void)platform::write_all_to_pipe(out.fd.get(), line);
}

// Guarded by the mutex of the table. The cancellation is a copy of the one in the Task, and the
// code relies on both sharing one state: cancel_request cancels this copy, execute checks the
// other.
struct ActiveRequest {
    Cancellation cancellation;
    bool read_only = false;
    bool started = false;
};

// Every dispatched tool request that has not finished, by request key.
struct Table {
    std::mutex mutex;
    std::unordered_map<std::string, ActiveRequest> entries;
};

// The key is kept beside the message because execute moves the message into the handler and still
// needs the key afterwards to erase the table entry.
struct Task {
    std::string key;
    json::Value message;
    Cancellation cancellation;
};

// The bounded queue from the main thread to the worker. The worker's end
// may be gone (it could not be started), and then nothing is accepted.
class WorkerQueue {
  public:
    // False when full or when no worker will ever take it.
    bool try_send(Task& task) {
        std::lock_guard lock(mutex_);
        // The task is moved from only after this check, so a refused task is left as it was with
        // the caller.
        if (!receiver_alive_ || closed_ || tasks_.size() >= worker_queue_capacity) return false;
        tasks_.push_back(std::move(task));
        ready_.notify_one();
        return true;
    }
    // The next task in order; nothing once closed and empty.
    std::optional<Task> receive() {
        std::unique_lock lock(mutex_);
        // The predicate covers both reasons to wake and also absorbs spurious wakeups. A task sent
        // before the worker gets here is seen at once, without a wait.
        ready_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
        // Closing does not discard work: with two tasks queued at that moment, the next two calls
        // still return them and the third returns nothing.
        if (tasks_.empty()) return std::nullopt;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        return task;
    }
    // Refuses new tasks and wakes the worker so that it can drain the queue and leave its loop.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    // From here on try_send refuses, so dispatch answers busy instead of queueing a task that no
    // thread would take.
    void receiver_gone() {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        tasks_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> tasks_;
    bool closed_ = false;
    bool receiver_alive_ = true;
};

// What every thread of one serve shares.
struct Context {
    // The output and the table are held by shared pointers because each thread carries its own
    // copy of the Context, and a detached heartbeat may outlast the Server.
    std::shared_ptr<Output> out;
    std::shared_ptr<Table> table;
    // May be empty; backend_for then builds a direct backend from the environment.
    std::function<CallBackend(const Cancellation&)> backend_for_call;
    std::chrono::milliseconds heartbeat_period;
    std::function<std::optional<std::thread>(std::function<void()>)> start_thread;
};

// std::thread reports a failure to start by throwing. Turning that into an empty result lets each
// caller fall back: no heartbeat, or a busy answer.
std::optional<std::thread> start_std_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Nothing is ever sent on a heartbeat's channel; the call lets go of its
// end when it finishes, and that ends the heartbeat without polling.
struct StopChannel {
    std::mutex mutex;
    std::condition_variable changed;
    bool dropped = false;
};

// Holding this object is what keeps a heartbeat alive; destroying it stops the heartbeat.
class StopSender {
  public:
    explicit StopSender(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
    // A moved-from shared pointer is empty, and the destructor's null check depends on that.
    // Otherwise the temporary left behind by a move would stop a heartbeat that has just begun.
    StopSender(StopSender&&) = default;
    StopSender& operator=(StopSender&&) = delete;
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender() {
        if (!channel_) return;
        std::lock_guard lock(channel_->mutex);
        channel_->dropped = true;
        channel_->changed.notify_all();
    }

  private:
    std::shared_ptr<StopChannel> channel_;
};

// The heartbeat is never waited for: it owns what it writes through.
std::optional<StopSender> progress_heartbeat(const Context& context, json::Value token,
                                             std::string tool) {
    // The caller has to keep the returned sender for as long as the call runs, since a discarded
    // one ends the heartbeat right away.
    auto channel = std::make_shared<StopChannel>();
    auto thread =
        context.start_thread([channel, out = context.out, period = context.heartbeat_period,
                              token = std::move(token), tool = std::move(tool)] {
            const auto began = std::chrono::steady_clock::now();
            while (true) {
                {
                    std::unique_lock lock(channel->mutex);
                    // True means the sender is gone, false that a whole period passed. The first
                    // notification therefore comes after one full period, and a call shorter than
                    // that normally sends none.
                    if (channel->changed.wait_for(lock, period, [&] { return channel->dropped; })) {
                        return;
                    }
                }
                // Truncates to whole seconds, so 10.9 seconds are reported as 10. The steady clock
                // keeps the count unaffected by changes to the system time.
                const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now() - began);
                // The channel's lock is already released here, so the destructor of StopSender
                // does not have to wait for a slow write to the output.
                respond(*out, progress_notification(token, tool,
                                                    static_cast<std::uint64_t>(elapsed.count())));
            }
        });
    // Without a thread the call still runs, only without news on the way.
    if (!thread) return std::nullopt;
    thread->detach();
    return StopSender(std::move(channel));
}

// Busy is reported as a tool result inside a successful response, not as a protocol error like the
// refusals in route.
json::Value busy_answer(const json::Value& id) {
    return success(id, tool_content(std::unexpected(std::string(busy_text))));
}

// Called once per executed request, so that each backend is tied to the cancellation of its own
// call.
CallBackend backend_for(const Context& context, const Cancellation& cancellation) {
    if (context.backend_for_call) return context.backend_for_call(cancellation);
    return CallBackend(DirectBackend{Bridge::from_environment().with_cancellation(cancellation)});
}

// Runs one request from start to finish, on the worker or on a read-only thread. The order
// matters: mark as started, begin the heartbeat, call, stop the heartbeat, answer, erase the
// entry.
void execute(Task task, const Context& context) {
    const json::Value* raw_id = task.message.find("id");
    // A copy, because the message is moved into handle_message and the catch blocks below still
    // need the ID.
    const json::Value id = raw_id ? *raw_id : json::Value(nullptr);
    {
        std::lock_guard lock(context.table->mutex);
        if (auto found = context.table->entries.find(task.key);
            found != context.table->entries.end()) {
            // Set under the same lock that cancel_request takes, and before the cancellation is
            // checked below. A cancel for a changing call thus either comes first and keeps the
            // call from running, or comes later and is ignored.
            found->second.started = true;
        }
    }
    std::optional<StopSender> heartbeat;
    if (wants_heartbeat(task.message)) {
        // The unchecked lookups here and below rely on wants_heartbeat having verified params,
        // _meta, progressToken and name.
        const json::Value& params = task.message.as_object().at("params");
        const json::Value& meta = params.as_object().at("_meta");
        if (auto sender = progress_heartbeat(context, meta.as_object().at("progressToken"),
                                             params.as_object().at("name").as_string())) {
            heartbeat.emplace(std::move(*sender));
        }
    }
    std::optional<json::Value> answer;
    // A request cancelled while it waited in the queue skips the backend entirely and leaves the
    // answer empty.
    if (!task.cancellation.is_cancelled()) {
        try {
            CallBackend backend = backend_for(context, task.cancellation);
            answer = handle_message(backend, std::move(task.message));
        } catch (const std::exception& failure) {
            // The exception's text goes to the diagnostics only; the client gets a fixed text.
            platform::diagnostic(std::string("tool call failed unexpectedly: ") + failure.what());
            answer =
                success(id, tool_content(std::unexpected(std::string(unexpected_failure_text))));
        } catch (...) {
            platform::diagnostic("tool call failed unexpectedly");
            answer =
                success(id, tool_content(std::unexpected(std::string(unexpected_failure_text))));
        }
    }
    // Stopped before the answer is written, so the heartbeat does not go on for a request that is
    // already answered.
    heartbeat.reset();
    // A request cancelled at any moment up to here is never answered,
    // whatever the call produced.
    if (answer && !task.cancellation.is_cancelled()) respond(*context.out, *answer);
    // The entry goes last: until then the ID counts as in progress, and a read-only call still
    // takes up one of the limited places.
    std::lock_guard lock(context.table->mutex);
    context.table->entries.erase(task.key);
}

// Reads lines from a descriptor with a buffer of its own, never holding
// more of a line than the caller allows.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd), buffer_(64 * 1024) {}

    // Appends up to and including the next line feed, at most `limit`
    // bytes. False at the end of the input or on a read error (which ends
    // the input too).
    bool read_line(std::string& line, std::size_t limit) {
        while (line.size() < limit) {
            // A last line without a line feed still counts: input ending in "abc" gives true with
            // "abc", and the next call, on an empty line, gives false. After a read error the
            // partial line is given up.
            if (begin_ == end_ && !fill()) return !line.empty() && !failed_;
            const std::size_t room = limit - line.size();
            // Only bytes that still fit are searched and taken. With a limit of 10, 8 bytes in the
            // line and 5 in the buffer, 2 are looked at and the other 3 stay for the next read.
            const std::size_t available = std::min(end_ - begin_, room);
            const char* start = buffer_.data() + begin_;
            const void* lf = std::memchr(start, '\n', available);
            const std::size_t take =
                lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : available;
            line.append(start, take);
            begin_ += take;
            if (lf) return true;
        }
        // The limit was reached without a line feed; the caller tells this case by the last
        // character.
        return true;
    }

    // Drops bytes up to and including the next line feed, or to the end.
    void skip_line() {
        while (true) {
            if (begin_ == end_ && !fill()) return;
            const char* start = buffer_.data() + begin_;
            const void* lf = std::memchr(start, '\n', end_ - begin_);
            if (lf) {
                begin_ += static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
                return;
            }
            begin_ = end_;
        }
    }

  private:
    // Overwrites the buffer from its start, so it may be called only when nothing unread is left,
    // that is when begin_ equals end_.
    bool fill() {
        // Both ends are final: once the input has ended or failed, the descriptor is not read
        // again.
        if (failed_ || ended_) return false;
        auto n = platform::read_some(fd_, buffer_.data(), buffer_.size());
        if (!n) {
            failed_ = true;
            return false;
        }
        if (*n == 0) {
            ended_ = true;
            return false;
        }
        begin_ = 0;
        end_ = *n;
        return true;
    }

    int fd_;
    std::vector<char> buffer_;
    // The unread bytes are those from begin_ up to, but not including, end_.
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool failed_ = false;
    bool ended_ = false;
};

// Also true for an empty line. The line feed is in the set because read_line leaves it on the
// line.
bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    });
}

bool is_string(const json::Value* value) { return value && value->is_string(); }

// Checks presence and types only: an empty capabilities object passes, and so does any string as
// the protocol version.
bool valid_initialize(const json::Value& message) {
    const json::Value* params = message.find("params");
    if (!params || !params->is_object()) return false;
    const json::Value* capabilities = params->find("capabilities");
    const json::Value* client = params->find("clientInfo");
    return is_string(params->find("protocolVersion")) && capabilities &&
           capabilities->is_object() && client && client->is_object() &&
           is_string(client->find("name")) && is_string(client->find("version"));
}

// Moves forward only, one step at a time. Just the main thread reads or changes it, so it needs no
// lock.
enum class InitState { uninitialized, initializing, ready };

// The constructor starts the worker and run joins it through finish. A Server has to go through
// run before it is destroyed, because destroying a std::thread that is still joinable terminates
// the process.
class Server {
  public:
    explicit Server(ServeOptions options)
        : input_fd_(options.input_fd), inline_backend_{Bridge::from_environment()} {
        auto out = std::make_shared<Output>();
        // The duplicate belongs to Output, so a late heartbeat does not depend on the caller's
        // descriptor staying open. Close-on-exec keeps it out of programs the process starts.
        out->fd.reset(::fcntl(options.output_fd, F_DUPFD_CLOEXEC, 0));
        context_.out = std::move(out);
        context_.table = std::make_shared<Table>();
        context_.backend_for_call = std::move(options.backend_for_call);
        context_.heartbeat_period = options.heartbeat_period;
        context_.start_thread =
            options.start_thread ? std::move(options.start_thread) : start_std_thread;
        queue_ = std::make_shared<WorkerQueue>();
        // The lambda copies the context at this point, so every field has to be set before. It
        // captures the queue and the context rather than the Server itself.
        worker_ = context_.start_thread([queue = queue_, context = context_] {
            try {
                while (auto task = queue->receive()) execute(std::move(*task), context);
            } catch (...) {
                // execute catches what a call throws; anything else leaves the
                // queue without a worker, and later calls are answered busy.
            }
            queue->receiver_gone();
        });
        // With no worker every changing call is answered busy at once.
        if (!worker_) queue_->receiver_gone();
    }

    void run() {
        LineReader reader(input_fd_);
        std::string line;
        while (true) {
            line.clear();
            // The one extra byte tells a full frame from an oversized one. The line feed counts:
            // were the limit 10, 9 characters plus a line feed would pass and 10 plus a line feed
            // would be refused.
            if (!reader.read_line(line, frame_limit + 1)) break;
            if (line.size() > frame_limit) {
                // If the extra byte was itself the line feed, the line is already consumed, and
                // skipping would swallow the next message.
                if (line.back() != '\n') reader.skip_line();
                respond(*context_.out,
                        error(nullptr, -32600, "MCP message exceeds the frame limit"));
                continue;
            }
            if (blank(line)) continue;
            auto message = json::parse(line);
            if (!message) {
                respond(*context_.out, error(nullptr, -32700, "Parse error"));
                continue;
            }
            route(std::move(*message));
        }
        finish();
    }

  private:
    // Runs on the main thread, so no further input is read until it returns. handle_message may
    // yield nothing, and then nothing is written.
    void answer_inline(json::Value message) {
        if (auto answer = handle_message(inline_backend_, std::move(message))) {
            respond(*context_.out, *answer);
        }
    }

    void route(json::Value message) {
        // Malformed messages are left to handle_message to answer. Past this check the method is a
        // string, an ID is an integer or string, and params, if present, is an object; the code
        // below relies on that.
        if (!passes_shape(message)) {
            answer_inline(std::move(message));
            return;
        }
        const std::string method = message.as_object().at("method").as_string();
        // Points into the message, so it must not be used after the message has been moved on.
        const json::Value* id = message.find("id");
        if (method == "initialize" && id) {
            if (state_ != InitState::uninitialized) {
                respond(*context_.out, error(*id, -32600, "MCP is already initialized"));
            } else if (valid_initialize(message)) {
                answer_inline(std::move(message));
                // Reached only for a valid initialize. A rejected one leaves the state alone, so
                // the client may try again.
                state_ = InitState::initializing;
            } else {
                respond(*context_.out,
                        error(*id, -32602,
                              "initialize requires protocolVersion, capabilities, and clientInfo"));
            }
            return;
        }
        if (method == "notifications/initialized" && !id) {
            // Sent too early or repeated, this notification changes nothing.
            if (state_ == InitState::initializing) state_ = InitState::ready;
            return;
        }
        const bool tool_request = method == "tools/list" || method == "tools/call";
        if (tool_request && state_ != InitState::ready) {
            // Without an ID the message is a notification, which JSON-RPC does not answer, so it
            // is dropped silently.
            if (id) {
                respond(
                    *context_.out,
                    error(*id, -32000, "MCP initialization must complete before tool requests"));
            }
            return;
        }
        if (method == "notifications/cancelled" && !id) {
            cancel_request(message);
            return;
        }
        if (tool_request && id) {
            dispatch(std::move(message));
            return;
        }
        answer_inline(std::move(message));
    }

    void cancel_request(const json::Value& message) {
        const json::Value* params = message.find("params");
        const json::Value* request_id = params ? params->find("requestId") : nullptr;
        if (!request_id) return;
        std::lock_guard lock(context_.table->mutex);
        // The key is built just as in dispatch, so the ID must match in type as well: cancelling
        // "7" does not touch request 7. Unknown and already finished IDs are ignored.
        auto found = context_.table->entries.find(request_key(*request_id));
        if (found == context_.table->entries.end()) return;
        // A changing call that has begun runs to its end: stopping it halfway
        // could leave the daemon's state half changed.
        if (found->second.read_only || !found->second.started) found->second.cancellation.cancel();
    }

    // Registers the request, then hands it to a thread or to the queue. If neither takes it, the
    // registration is undone and the client is told busy.
    void dispatch(json::Value message) {
        const json::Value id = message.as_object().at("id");
        Task task{request_key(id), std::move(message), Cancellation()};
        const bool is_read_only = read_only(task.message);
        {
            std::lock_guard lock(context_.table->mutex);
            auto& entries = context_.table->entries;
            // The first request keeps its entry and runs on; only the duplicate is refused.
            if (entries.contains(task.key)) {
                respond(*context_.out,
                        error(id, -32600,
                              "request ID is already in progress; duplicate was not dispatched"));
                return;
            }
            if (is_read_only) {
                // The entries themselves are the count, so a place is free again as soon as
                // execute erases its entry.
                const auto running =
                    std::count_if(entries.begin(), entries.end(),
                                  [](const auto& e) { return e.second.read_only; });
                if (static_cast<std::size_t>(running) >= read_only_limit) {
                    respond(*context_.out, busy_answer(id));
                    return;
                }
            }
            // Registered before any thread can see the task, so that execute finds the entry to
            // mark and a cancel finds it to act on.
            entries.emplace(task.key, ActiveRequest{task.cancellation, is_read_only, false});
        }
        // Copied because a read-only task is moved away even when its thread cannot be started,
        // and the clean-up below needs the key.
        const std::string key = task.key;
        if (is_read_only) {
            prune_finished();
            auto done = std::make_shared<std::atomic<bool>>(false);
            auto thread = context_.start_thread(
                [task = std::make_shared<Task>(std::move(task)), context = context_, done] {
                    execute(std::move(*task), context);
                    done->store(true);
                });
            if (thread) {
                read_only_threads_.push_back({std::move(*thread), std::move(done)});
                return;
            }
        } else if (queue_->try_send(task)) {
            return;
        }
        {
            std::lock_guard lock(context_.table->mutex);
            // Erased before the busy answer goes out, so the client can reuse the ID as soon as it
            // reads that answer.
            context_.table->entries.erase(key);
        }
        respond(*context_.out, busy_answer(id));
    }

    // Finished threads are joined as new ones start, so the list stays as
    // short as the calls in flight.
    void prune_finished() {
        std::erase_if(read_only_threads_, [](ReadOnlyThread& t) {
            // The flag is set as the last step of the thread's body, so the join that follows is
            // short and does not hold up reading.
            if (!t.done->load()) return false;
            t.thread.join();
            return true;
        });
    }

    // Read-only calls are cancelled since their results no longer matter, while queued changing
    // calls are carried out. The table's lock is released before the joins, because each execute
    // needs it to erase its entry and would otherwise deadlock.
    void finish() {
        {
            std::lock_guard lock(context_.table->mutex);
            for (auto& [key, entry] : context_.table->entries) {
                if (entry.read_only) entry.cancellation.cancel();
            }
        }
        // Has to come before the join: a worker waiting on an open, empty queue would not return.
        queue_->close();
        if (worker_) worker_->join();
        for (ReadOnlyThread& t : read_only_threads_) t.thread.join();
        read_only_threads_.clear();
    }

    struct ReadOnlyThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    int input_fd_;
    Context context_;
    DirectBackend inline_backend_;
    std::shared_ptr<WorkerQueue> queue_;
    std::optional<std::thread> worker_;
    std::vector<ReadOnlyThread> read_only_threads_;
    InitState state_ = InitState::uninitialized;
};

// Refuses null, booleans and fractions such as 1.5 as request IDs.
bool integer_or_string(const json::Value& id) {
    if (id.is_string()) return true;
    const json::Number* number = id.if_number();
    return number && number->is_integer();
}

}  // namespace

// A missing ID is fine and marks a notification; missing params are fine too, but params given as
// an array are refused.
bool passes_shape(const json::Value& message) {
    if (!message.is_object()) return false;
    const json::Value* version = message.find("jsonrpc");
    if (!version || !version->is_string() || version->as_string() != "2.0") return false;
    if (!is_string(message.find("method"))) return false;
    if (const json::Value* id = message.find("id"); id && !integer_or_string(*id)) return false;
    if (const json::Value* params = message.find("params"); params && !params->is_object()) {
        return false;
    }
    return true;
}

// The JSON text keeps the quotes of a string, so the number 7 and the string "7" give different
// keys.
std::string request_key(const json::Value& id) { return json::to_text(id); }

// The elapsed seconds serve both as the progress value and in the text, for example "spawn_agent:
// still waiting after 30s".
json::Value progress_notification(const json::Value& token, std::string_view tool,
                                  std::uint64_t elapsed_seconds) {
    std::string text(tool);
    text += ": still waiting after " + std::to_string(elapsed_seconds) + "s";
    return json::Object{
        {"jsonrpc", "2.0"},
        {"method", "notifications/progress"},
        {"params", json::Object{{"progressToken", token},
                                {"progress", elapsed_seconds},
                                {"message", std::move(text)}}},
    };
}

// True only if the client supplied a progress token and the tool is one that may take long. It
// checks each field that execute then reads without checking.
bool wants_heartbeat(const json::Value& message) {
    const json::Value* params = message.find("params");
    if (!params || !params->is_object()) return false;
    const json::Value* meta = params->find("_meta");
    if (!meta || !meta->is_object() || !meta->find("progressToken")) return false;
    const json::Value* name = params->find("name");
    if (!name || !name->is_string()) return false;
    const std::string& tool = name->as_string();
    return tool.starts_with("wait_") || tool == "spawn_agent" || tool == "spawn_agents";
}

// Blocks until the input ends and the worker and read-only threads are joined.
void serve(ServeOptions options) {
    Server server(std::move(options));
    server.run();
}

void serve() { serve(ServeOptions{}); }

}  // namespace pemu::mcp::runtime
