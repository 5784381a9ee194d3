#pragma once

// The spool: the bounded queue between recording threads and the one writer
// thread, the writer that appends one JSON line per event to this process's
// own file, rotation at 2 MiB, the folder's size limit, and the file-name
// grammar the uploader reads back.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::telemetry::spool {

inline constexpr std::size_t queue_capacity = 8192;
inline constexpr std::size_t write_buffer_bytes = 65536;
inline constexpr std::uint64_t rotate_bytes = 2097152;
inline constexpr std::uint64_t folder_limit_bytes = 67108864;
inline constexpr std::size_t line_reserve_bytes = 512;
inline constexpr std::chrono::milliseconds send_retry{5};

struct Record {
    StaticText name;
    Fields fields;
    std::uint64_t t = 0;
    std::uint64_t seq = 0;
    Level level = Level::info;
};

// Answered once everything received before it is handed to the system.
struct Flush {
    std::promise<void> ack;
    // The writer answers and then ends: the process is exiting.
    bool last = false;
};

using Message = std::variant<Record, Flush>;

// The process-wide counters: sequence numbers and events lost to a full queue.
struct Counters {
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> dropped{0};
};

// A bounded multi-producer, single-consumer queue. Producers never wait: a
// slot is claimed with one compare-and-swap, and the consumer is woken only
// when it sleeps.
class Channel {
  public:
    enum class Sent { queued, full, closed };

    // `capacity` is rounded up to a power of two, at least 2.
    explicit Channel(std::size_t capacity);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // On any result but `queued` the message is left with the caller.
    Sent try_send(Message& message);
    // The next message without waiting.
    std::optional<Message> try_receive();
    // Waits for the next message; none once every sender is gone and the
    // queue is empty.
    std::optional<Message> receive();

    void add_sender() noexcept;
    void drop_sender() noexcept;
    void drop_receiver() noexcept;
    std::size_t capacity() const noexcept { return mask_ + 1; }

  private:
    struct Cell {
        std::atomic<std::uint64_t> seq{0};
        std::optional<Message> message;
    };
    std::vector<Cell> cells_;
    std::size_t mask_;
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::uint64_t head_ = 0;
    alignas(64) std::atomic<bool> consumer_sleeping_{false};
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<std::size_t> senders_{0};
    std::atomic<bool> senders_gone_{false};
    std::atomic<bool> receiver_gone_{false};
};

// A sending end; the queue closes when the last one is dropped.
class Sender {
  public:
    explicit Sender(std::shared_ptr<Channel> channel);
    Sender(const Sender& other);
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender();
    Channel::Sent try_send(Message& message) const { return channel_->try_send(message); }

  private:
    std::shared_ptr<Channel> channel_;
};

// The receiving end; sends fail as closed once it is dropped.
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver();
    std::optional<Message> receive() { return channel_->receive(); }
    std::optional<Message> try_receive() { return channel_->try_receive(); }

  private:
    std::shared_ptr<Channel> channel_;
};

// Queues the message, retrying every 5 ms while the queue is full, until
// `timeout` has passed; true when it was queued.
bool send_timeout_compat(const Sender& sender, Message message, std::chrono::milliseconds timeout);

// One spool line, keys in the order the uploader expects.
struct SpoolLine {
    std::uint64_t t = 0;
    std::uint64_t seq = 0;
    ProcessKind p = ProcessKind::engine;
    std::uint32_t pid = 0;
    StaticText k;
    Level s = Level::info;
    Fields f;
};
PEMU_RECORD(SpoolLine);

// Formats one line of every value kind and throws it away, so that whatever
// formatting needs exists before the caller goes on (see the recorder's
// end at exit).
void prepare_line_format();

// The parsed name of a spool file: kind-pid-start-NNNN.open or .jsonl.
struct SpoolName {
    std::string kind;
    std::uint64_t started_ms = 0;
    std::uint32_t pid = 0;
    std::uint32_t counter = 0;
    bool finished = false;

    static std::optional<SpoolName> parse(std::string_view name);
    bool operator==(const SpoolName&) const = default;
};

std::string file_name(ProcessKind kind, std::uint32_t pid, std::uint64_t started_ms,
                      std::uint32_t counter, bool finished);

// Deletes the oldest finished (".jsonl") files until the regular files of the
// folder add up to at most `limit` bytes. Other files count but stay.
void prune(const std::string& folder, std::uint64_t limit);

// The state of the writer thread: this process's one open spool file.
class Writer {
  public:
    Writer(std::string dir, ProcessKind kind, std::uint32_t pid, std::uint64_t started_ms,
           Counters& counters);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Writes out what the buffer holds; the file keeps its ".open" name.
    ~Writer();

    // Drains the queue in batches until every sender is gone or a last flush
    // has been answered.
    void run(Receiver& receiver);
    // Formats and appends one line, opening, rotating and pruning as needed.
    void write(Record record, std::string& line);

    std::uint32_t next_file() const noexcept { return next_file_; }

  private:
    struct OpenFile {
        std::string path;
        platform::UniqueFd fd;
        std::string buffer;
    };
    void append(std::string_view bytes);
    void push_out();
    void rotate();
    void mark_urgent() const;

    std::string dir_;
    std::optional<OpenFile> current_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ms_;
    std::uint32_t pid_;
    std::uint32_t next_file_ = 0;
    ProcessKind kind_;
    Counters& counters_;
};

}  // namespace pemu::telemetry::spool
