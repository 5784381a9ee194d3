/*
 * Carries telemetry events from many threads to one writer, which appends them as JSON lines to
 * files in a folder. Producers go through Sender into Channel, a lock-free ring; Writer::run takes
 * messages out in batches, serialises them into a buffer and answers flush requests once that
 * buffer has been pushed out. A file is named .open while it is written and renamed to .jsonl when
 * it is full, after which prune deletes the oldest finished files. Channel allows just one
 * consuming thread, since the read position is advanced without any claim on it.
 */
#include "pemu/telemetry/spool.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <tuple>

#include "pemu/json/writer.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::telemetry::spool {
namespace fs = std::filesystem;

// clean_line in the uploader picks these keys by name: a field added here but not to kept_keys
// there is dropped before upload.
PEMU_RECORD(SpoolLine) {
    static const record::RecordDesc d = record::Record<SpoolLine>("SpoolLine")
                                            .field("t", &SpoolLine::t)
                                            .field("seq", &SpoolLine::seq)
                                            .field("p", &SpoolLine::p)
                                            .field("pid", &SpoolLine::pid)
                                            .field("k", &SpoolLine::k)
                                            .field("s", &SpoolLine::s)
                                            .field("f", &SpoolLine::f);
    return d;
}

// ---------------------------------------------------------------------------
// The queue: a ring of cells, each with a sequence number telling producers
// and the consumer whose turn the cell is.

// A ring of one cell cannot tell full from empty, so it has at least two.
Channel::Channel(std::size_t capacity)
    : cells_(std::bit_ceil(std::max<std::size_t>(capacity, 2))), mask_(cells_.size() - 1) {
    // A cell whose number equals a position is free for the producer of that position. Capacity 5
    // gives 8 cells and mask 7, so position 9 lands in cell 1.
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        cells_[i].seq.store(i, std::memory_order_relaxed);
    }
}

// Moves from message only when it returns queued; after full the caller still has the content and
// can try again, as send_timeout_compat does.
Channel::Sent Channel::try_send(Message& message) {
    if (receiver_gone_.load(std::memory_order_acquire)) return Sent::closed;
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell;
    while (true) {
        cell = &cells_[pos & mask_];
        const std::uint64_t seq = cell->seq.load(std::memory_order_acquire);
        // Zero means the cell is free for pos. Negative means it still belongs to the lap before,
        // so the ring is full. Positive means another producer took pos, so tail_ is read anew.
        const auto diff = static_cast<std::int64_t>(seq - pos);
        if (diff == 0) {
            if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            return Sent::full;
        } else {
            pos = tail_.load(std::memory_order_relaxed);
        }
    }
    // Winning the exchange reserves the cell but does not publish it. The message has to be in
    // place before the release store of pos + 1, the value try_receive waits for.
    cell->message.emplace(std::move(message));
    cell->seq.store(pos + 1, std::memory_order_release);
    // Pairs with the fence in receive(): either the consumer sees this cell
    // before it sleeps, or this thread sees that it sleeps and wakes it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (consumer_sleeping_.load(std::memory_order_relaxed)) {
        wake_.fetch_add(1, std::memory_order_release);
        wake_.notify_one();
    }
    return Sent::queued;
}

std::optional<Message> Channel::try_receive() {
    Cell& cell = cells_[head_ & mask_];
    const std::uint64_t seq = cell.seq.load(std::memory_order_acquire);
    // Also taken when a producer has reserved this cell but not yet published it, even if later
    // cells are filled, which keeps delivery in position order.
    if (seq != head_ + 1) return std::nullopt;
    std::optional<Message> message = std::move(cell.message);
    cell.message.reset();
    // Frees the cell for the producer one lap on. With four cells, cell 0 goes from 0 to 1 when
    // filled and to 0 + 3 + 1 = 4 when emptied, which is what position 4 looks for.
    cell.seq.store(head_ + mask_ + 1, std::memory_order_release);
    ++head_;
    return message;
}

std::optional<Message> Channel::receive() {
    while (true) {
        if (auto message = try_receive()) return message;
        // The last sender may have queued something between the try above and this load, so one
        // more look is needed before reporting the end.
        if (senders_gone_.load(std::memory_order_acquire)) return try_receive();
        // Read before the flag is set and the ring is checked again: a wake-up in between changes
        // the counter, so the wait below returns at once instead of sleeping through it.
        const std::uint32_t seen = wake_.load(std::memory_order_acquire);
        consumer_sleeping_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (auto message = try_receive()) {
            consumer_sleeping_.store(false, std::memory_order_relaxed);
            return message;
        }
        if (!senders_gone_.load(std::memory_order_acquire)) {
            wake_.wait(seen, std::memory_order_acquire);
        }
        consumer_sleeping_.store(false, std::memory_order_relaxed);
    }
}

void Channel::add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }

void Channel::drop_sender() noexcept {
    // fetch_sub returns the count before the subtraction, so 1 marks the last sender.
    // senders_gone_ is set before wake_ is bumped, so a consumer that wakes can see it and end.
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    senders_gone_.store(true, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_all();
}

void Channel::drop_receiver() noexcept { receiver_gone_.store(true, std::memory_order_release); }

Sender::Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
    channel_->add_sender();
}

Sender::Sender(const Sender& other) : channel_(other.channel_) { channel_->add_sender(); }

Sender::~Sender() {
    if (channel_) channel_->drop_sender();
}

Receiver::~Receiver() {
    if (channel_) channel_->drop_receiver();
}

// Tries at least once, even with a timeout of zero, then polls, because nothing wakes a producer
// when a cell comes free.
bool send_timeout_compat(const Sender& sender, Message message, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        switch (sender.try_send(message)) {
            case Channel::Sent::queued: return true;
            case Channel::Sent::closed: return false;
            case Channel::Sent::full: break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(send_retry);
    }
}

// ---------------------------------------------------------------------------
// File names.

std::string file_name(ProcessKind kind, std::uint32_t pid, std::uint64_t started_ms,
                      std::uint32_t counter, bool finished) {
    // Four digits are a minimum: 7 becomes 0007, 12345 stays as it is. A 32-bit value has at most
    // ten digits and fits.
    char counter_text[16];
    std::snprintf(counter_text, sizeof counter_text, "%04u", counter);
    std::string name(kind_name(kind));
    name += '-';
    name += std::to_string(pid);
    name += '-';
    name += std::to_string(started_ms);
    name += '-';
    name += counter_text;
    name += finished ? ".jsonl" : ".open";
    return name;
}

namespace {

// A decimal with at most one leading "+"; nothing else, no overflow.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Reads back what file_name writes. Kind names must hold no dash, because a fifth part makes the
// whole name invalid; the kind text itself is not compared with the known kinds.
std::optional<SpoolName> SpoolName::parse(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    SpoolName parsed;
    if (extension == "jsonl") {
        parsed.finished = true;
    } else if (extension != "open") {
        return std::nullopt;
    }
    std::string_view rest = name.substr(0, dot);
    std::string_view parts[4];
    std::size_t count = 0;
    while (true) {
        const auto dash = rest.find('-');
        if (count == 4) return std::nullopt;
        parts[count++] = rest.substr(0, dash);
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    if (count != 4) return std::nullopt;
    const auto pid = parse_decimal<std::uint32_t>(parts[1]);
    const auto started = parse_decimal<std::uint64_t>(parts[2]);
    const auto counter = parse_decimal<std::uint32_t>(parts[3]);
    if (!pid || !started || !counter) return std::nullopt;
    parsed.kind = std::string(parts[0]);
    parsed.pid = *pid;
    parsed.started_ms = *started;
    parsed.counter = *counter;
    return parsed;
}

// ---------------------------------------------------------------------------
// Size limit.

void prune(const std::string& folder, std::uint64_t limit) {
    struct Entry {
        fs::file_time_type mtime;
        std::uint64_t size;
        fs::path path;
    };
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        const auto status = fs::symlink_status(path, ec);
        if (ec || !fs::is_regular_file(status)) continue;
        const auto size = fs::file_size(path, ec);
        if (ec) continue;
        auto mtime = fs::last_write_time(path, ec);
        // A file whose time cannot be read sorts as very old and so is among the first to go.
        if (ec) mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        entries.push_back({mtime, size, path});
        total += size;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.mtime, a.size, a.path) < std::tie(b.mtime, b.size, b.path);
    });
    // Open files and markers count toward the total but are not deleted, so the folder can stay
    // above the limit. With a limit of 100 and finished files of 60, 50 and 30, oldest first,
    // deleting the 60 leaves 80 and the loop stops.
    for (const Entry& entry : entries) {
        if (total <= limit) break;
        if (entry.path.extension() != ".jsonl") continue;
        fs::remove(entry.path, ec);  // another party may have removed it first
        total -= std::min(total, entry.size);
    }
}

// ---------------------------------------------------------------------------
// The writer.

Writer::Writer(std::string dir, ProcessKind kind, std::uint32_t pid, std::uint64_t started_ms,
               Counters& counters)
    : dir_(std::move(dir)), started_ms_(started_ms), pid_(pid), kind_(kind), counters_(counters) {}

Writer::~Writer() { push_out(); }

// Blocks for the first message, then drains the queue so that a burst shares the push_out at the
// end. Messages already queued behind a flush marked last are still written before the loop ends.
void Writer::run(Receiver& receiver) {
    std::string line;
    line.reserve(line_reserve_bytes);
    bool last = false;
    while (!last) {
        auto message = receiver.receive();
        if (!message) break;
        std::vector<std::promise<void>> acks;
        bool incident = false;
        do {
            if (auto* flush = std::get_if<Flush>(&*message)) {
                acks.push_back(std::move(flush->ack));
                last = last || flush->last;
            } else {
                auto& record = std::get<Record>(*message);
                incident = incident || record.level == Level::incident;
                write(std::move(record), line);
            }
            message = receiver.try_receive();
        } while (message);
        if (const auto dropped = counters_.dropped.exchange(0); dropped != 0) {
            Fields fields;
            fields.add("count", Value::u64(dropped));
            write(Record{"telemetry.dropped", std::move(fields), now_ms(),
                         counters_.seq.fetch_add(1, std::memory_order_relaxed), Level::warn},
                  line);
        }
        push_out();
        // The marker comes after push_out, so that an uploader reacting to it finds the incident
        // in the file. The acks wait for the same step.
        if (incident) mark_urgent();
        for (auto& ack : acks) ack.set_value();
    }
}

// Serialises one sample line and throws it away, so that state built on first use, such as the
// static description of SpoolLine, exists before the first real event.
void prepare_line_format() {
    Fields inner;
    inner.add("b", Value::boolean(true));
    List list;
    list.push_back(Value::i64(-1));
    list.push_back(Value::f64(0.5));
    list.push_back(Value::null());
    Fields fields;
    fields.add("u", Value::u64(1));
    fields.add("s", Value::static_text("s"));
    fields.add("t", Value::text("t"));
    fields.add("l", Value::list(std::move(list)));
    fields.add("f", Value::fields(std::move(inner)));
    const SpoolLine line{0, 0, ProcessKind::engine, 0, "prepare", Level::info, std::move(fields)};
    std::string text;
    json::StringWriter out(text);
    record::write_to(out, line);
}

void Writer::write(Record record, std::string& line) {
    line.clear();
    SpoolLine spool_line{record.t,    record.seq,   kind_,
                         pid_,        record.name,  record.level,
                         std::move(record.fields)};
    json::StringWriter out(line);
    record::write_to(out, spool_line);
    line += '\n';

    // The file is opened with the first event, so an idle process leaves none. next_file_ moves on
    // before the open, so a name that failed is not tried twice.
    if (!current_) {
        const std::string path = dir_ + "/" + file_name(kind_, pid_, started_ms_, next_file_, false);
        ++next_file_;
        auto fd = platform::private_files::open_append(path);
        if (!fd) return;  // this event is lost; the next one tries the next name
        current_.emplace(OpenFile{path, std::move(*fd), {}});
        current_->buffer.reserve(write_buffer_bytes);
        written_ = 0;
    }
    append(line);
    // Checked after the whole line is in, so a line is not split between files and a file can pass
    // rotate_bytes by up to one line.
    if (written_ >= rotate_bytes) rotate();
}

void Writer::append(std::string_view bytes) {
    std::string& buffer = current_->buffer;
    if (buffer.size() + bytes.size() > write_buffer_bytes) {
        // Earlier lines go out first to keep the order; a line as large as the whole buffer then
        // bypasses it.
        push_out();
        if (bytes.size() >= write_buffer_bytes) {
            if (platform::write_all(current_->fd.get(), bytes)) written_ += bytes.size();
            return;
        }
    }
    buffer.append(bytes);
    written_ += bytes.size();
}

void Writer::push_out() {
    if (!current_ || current_->buffer.empty()) return;
    (void)platform::write_all(current_->fd.get(), current_->buffer);
    current_->buffer.clear();
}

void Writer::rotate() {
    push_out();
    // Emptying current_ makes the next write open a new file. The descriptor is closed before the
    // rename because the uploader takes .jsonl to mean that nothing more will be appended.
    OpenFile file = std::move(*current_);
    current_.reset();
    file.fd.reset();
    std::string finished = file.path;
    finished.replace(finished.size() - std::string_view(".open").size(), std::string::npos,
                     ".jsonl");
    std::error_code ec;
    fs::rename(file.path, finished, ec);
    prune(dir_, folder_limit_bytes);
}

void Writer::mark_urgent() const {
    (void)platform::private_files::create(dir_ + "/urgent");
}

}  // namespace pemu::telemetry::spool
