/*
 * Exercises the spool folder from names to threads: parsing and building file names, pruning by
 * total size, the writer's line format and rotation, and the bounded channel that feeds it. Most
 * writer tests call write directly, with the line buffer passed in and reused. Others go through a
 * Recorder or through RunningWriter, which runs a Writer on its own thread until the channel is
 * closed and empty. Each test that touches files works in its own temporary folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/spool.hpp"
#include "telemetry_test_support.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::telemetry::spool {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(SpoolName, ParsesTheFileNameGrammar) {
    struct Case {
        std::string name;
        std::optional<SpoolName> expected;
    };
    // The struct lists the second number of the name before the first, so engine-1-2-3 gives 2, 1,
    // 3. A single plus sign and leading zeros are accepted. The first and third numbers must fit
    // 32 bits and the second 64 bits: the largest values parse, and one more in any of the three
    // is refused rather than wrapped.
    const Case cases[] = {
        {"engine-1-2-3.open", SpoolName{"engine", 2, 1, 3, false}},
        {"app-+1-02-3.jsonl", SpoolName{"app", 2, 1, 3, true}},
        {"holder-4294967295-18446744073709551615-4294967295.jsonl",
         SpoolName{"holder", 18446744073709551615ull, 4294967295u, 4294967295u, true}},
        {"engine-1-2.open", std::nullopt},
        {"engine-1-2-3-4.open", std::nullopt},
        {"engine-1-2-3.json", std::nullopt},
        {"engine-1-2-3", std::nullopt},
        {"engine-x-2-3.open", std::nullopt},
        {"engine-1-2-4294967296.open", std::nullopt},
        {"engine-4294967296-2-3.open", std::nullopt},
        {"engine-1-18446744073709551616-3.open", std::nullopt},
        {"engine--2-3.open", std::nullopt},
        {"engine-+-2-3.open", std::nullopt},
        {"engine-++1-2-3.open", std::nullopt},
        {"engine-1-2-3 .open", std::nullopt},
        {"urgent", std::nullopt},
        {"offsets.json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SpoolName::parse(c.name), c.expected) << c.name;
}

TEST(SpoolName, FileNamesPadTheCounterToFourDigits) {
    EXPECT_EQ(file_name(ProcessKind::engine, 812, 1000, 0, false), "engine-812-1000-0000.open");
    EXPECT_EQ(file_name(ProcessKind::holder, 812, 1000, 42, true), "holder-812-1000-0042.jsonl");
    // Four digits are a minimum width, so 10000 is written in full and not cut.
    EXPECT_EQ(file_name(ProcessKind::app, 1, 2, 10000, false), "app-1-2-10000.open");
}

// A file of the given apparent size (sparse, so tests stay quick) and age.
void make_file(const std::string& path, std::uint64_t size, int age_seconds) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    // The time is set last because creating and resizing the file both renew it.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

// The sizes add up to 70 MiB only with the open files and offsets.json counted, although none of
// those may be deleted. Removing the two oldest .jsonl files brings the sum to 64 MiB, which is
// low enough, so the 34 MiB file stays.
TEST(Prune, DeletesOldestFinishedFilesAndPassesOverOthers) {
    TempDir dir;
    constexpr std::uint64_t mib = 1024 * 1024;
    make_file(dir / "engine-1-1-0000.open", 10 * mib, 500);    // oldest: never deleted
    make_file(dir / "holder-2-1-0000.open", 10 * mib, 400);
    make_file(dir / "engine-1-1-0001.jsonl", 3 * mib, 300);    // deleted
    make_file(dir / "engine-1-1-0002.jsonl", 3 * mib, 200);    // deleted: 70 -> 67 -> 64
    make_file(dir / "engine-1-1-0003.jsonl", 34 * mib, 100);   // kept
    make_file(dir / "offsets.json", 10 * mib, 600);
    fs::create_directory(dir / "sub");
    prune(dir.path(), folder_limit_bytes);
    EXPECT_TRUE(fs::exists(dir / "engine-1-1-0000.open"));
    EXPECT_TRUE(fs::exists(dir / "holder-2-1-0000.open"));
    EXPECT_FALSE(fs::exists(dir / "engine-1-1-0001.jsonl"));
    EXPECT_FALSE(fs::exists(dir / "engine-1-1-0002.jsonl"));
    EXPECT_TRUE(fs::exists(dir / "engine-1-1-0003.jsonl"));
    EXPECT_TRUE(fs::exists(dir / "offsets.json"));
}

TEST(Prune, StopsWhenNoFinishedFileIsLeftAndIgnoresLinks) {
    TempDir dir;
    make_file(dir / "a.open", 100, 50);
    make_file(dir / "b.jsonl", 100, 40);
    make_file(dir / "target.bin", 100, 40);
    fs::create_symlink(dir / "target.bin", dir / "c.jsonl");
    // The three regular files hold 300 bytes. Only b.jsonl may go, which leaves 200, still over
    // the limit of 10, and prune must return all the same. These names do not fit the SpoolName
    // grammar, so the ending alone decides here. The link ends in .jsonl too but is no regular
    // file.
    prune(dir.path(), 10);
    EXPECT_TRUE(fs::exists(dir / "a.open"));
    EXPECT_FALSE(fs::exists(dir / "b.jsonl"));
    EXPECT_TRUE(fs::is_symlink(dir / "c.jsonl"));
    prune(dir / "missing", 10);  // an unlistable folder is no error
}

Record event(std::string_view name, Level level, Fields fields = {}) {
    // The sequence number runs on across all tests in the process, so no test can count on its
    // value.
    static std::uint64_t seq = 0;
    return Record{StaticText(name), std::move(fields), 1000, seq++, level};
}

TEST(Writer, FirstEventOpensCounterZeroAndTwoMibRotate) {
    TempDir dir;
    Counters counters;
    const std::string spool = dir.path();
    std::string line;
    {
        Writer writer(spool, ProcessKind::engine, 812, 1000, counters);
        writer.write(event("test.first", Level::info), line);
        const std::string open0 = dir / "engine-812-1000-0000.open";
        EXPECT_TRUE(fs::exists(open0));
        EXPECT_EQ(test::mode_of(open0), 0600u);
        // 1 KiB of text per event: the 2048th line crosses 2 MiB.
        const std::string filler(1000, 'x');
        std::size_t events = 1;
        while (!fs::exists(dir / "engine-812-1000-0000.jsonl")) {
            writer.write(event("test.fill", Level::info, {{"pad", Value::text(filler)}}), line);
            // Ends the loop if rotation never happens; about 2048 events should be enough.
            ASSERT_LT(++events, 5000u);
        }
        EXPECT_FALSE(fs::exists(open0));
        const auto size = fs::file_size(dir / "engine-812-1000-0000.jsonl");
        EXPECT_GE(size, rotate_bytes);
        // Rotation follows the line that reaches the limit, so the file exceeds it by less than
        // that line, which is still in the buffer.
        EXPECT_LT(size, rotate_bytes + line.size());
        // The next file is not opened by the rotation but by the next event.
        EXPECT_FALSE(fs::exists(dir / "engine-812-1000-0001.open"));
        writer.write(event("test.after", Level::info), line);
        EXPECT_EQ(writer.next_file(), 2u);
    }
    // Read after the writer is gone, so nothing depends on when it flushes. The name still ends in
    // .open: ending a writer does not finish its file.
    const auto after = test::file_bytes(dir / "engine-812-1000-0001.open");
    EXPECT_NE(after.find("\"k\":\"test.after\""), std::string::npos);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1);
}

TEST(Writer, LinesHaveTheirKeysInOrder) {
    TempDir dir;
    Counters counters;
    {
        Writer writer(dir.path(), ProcessKind::holder, 7, 5, counters);
        std::string line;
        writer.write(Record{"area.event", {{"n", Value::i64(-1)}}, 1234, 9, Level::incident}, line);
        // An event without fields still gets an empty f object.
        writer.write(Record{"area.none", {}, 1235, 10, Level::debug}, line);
    }
    EXPECT_EQ(test::file_bytes(dir / "holder-7-5-0000.open"),
              "{\"t\":1234,\"seq\":9,\"p\":\"holder\",\"pid\":7,\"k\":\"area.event\",\"s\":"
              "\"incident\",\"f\":{\"n\":-1}}\n"
              "{\"t\":1235,\"seq\":10,\"p\":\"holder\",\"pid\":7,\"k\":\"area.none\",\"s\":"
              "\"debug\",\"f\":{}}\n");
}

TEST(Writer, AnUnwritableFolderLosesEventsSilently) {
    TempDir dir;
    // A file where the folder should be: no open can succeed, root or not.
    test::write_file(dir / "spool", "");
    Counters counters;
    Writer writer(dir / "spool", ProcessKind::engine, 1, 1, counters);
    std::string line;
    writer.write(event("lost.one", Level::info), line);
    writer.write(event("lost.two", Level::incident), line);
    EXPECT_EQ(writer.next_file(), 2u);  // each failed open used up a counter
}

// Runs a writer over a channel on a thread of its own.
struct RunningWriter {
    // The thread starts in the initialiser list and uses receiver, so receiver must stay declared
    // before thread. The folder name is copied, but counters is held by reference and must outlive
    // this object.
    RunningWriter(const std::string& dir, std::shared_ptr<Channel> channel, Counters& counters)
        : receiver(channel), thread([this, dir, &counters] {
              Writer writer(dir, ProcessKind::engine, 3, 4, counters);
              writer.run(receiver);
          }) {}
    // Blocks until run returns, which needs the last sender gone; a caller that still holds one
    // would wait here forever.
    ~RunningWriter() { thread.join(); }
    Receiver receiver;
    std::thread thread;
};

TEST(Writer, IncidentsRaiseTheUrgentMarkerOtherLevelsNever) {
    TempDir dir;
    Recorder recorder(ProcessKind::engine, dir.path());
    ASSERT_TRUE(recorder.start());
    for (Level level : {Level::debug, Level::info, Level::warn, Level::error}) {
        recorder.record("test.plain", level, {});
    }
    // The flush gives the writer time to handle the four records, so that the missing marker means
    // something.
    recorder.flush(std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(dir / "urgent"));
    // Old content and wider permissions are left here on purpose: the marker must end up empty
    // with mode 0600, which merely opening the existing file would not achieve.
    test::write_file(dir / "urgent", "stale", 0644);
    recorder.record("test.incident", Level::incident, {});
    recorder.flush(std::chrono::seconds(5));
    EXPECT_EQ(test::file_bytes(dir / "urgent"), "");
    EXPECT_EQ(test::mode_of(dir / "urgent"), 0600u);
}

TEST(Channel, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
    // Room for 64 against 160000 messages keeps the queue full much of the time, so the retry path
    // is really used.
    auto channel = std::make_shared<Channel>(64);
    constexpr int producers = 8;
    constexpr std::uint64_t each = 20000;
    std::map<std::uint64_t, std::uint64_t> next;  // producer -> next index
    std::uint64_t received = 0;
    {
        Sender sender(channel);
        Receiver receiver(channel);
        std::thread consumer([&] {
            while (auto message = receiver.receive()) {
                const auto& r = std::get<Record>(*message);
                // The time field carries the producer's number and seq its running index, so a
                // gap, a repeat or a swap within one producer shows at once.
                const auto producer = r.t;
                EXPECT_EQ(r.seq, next[producer]);
                next[producer] = r.seq + 1;
                ++received;
            }
        });
        {
            std::vector<std::jthread> threads;
            for (int p = 0; p < producers; ++p) {
                // Each thread holds its own copy of the sender, so the channel stays open while
                // any producer runs. The vector's end joins them all.
                threads.emplace_back([&, p, sender] {
                    for (std::uint64_t i = 0; i < each; ++i) {
                        // One message is offered again until it is queued, so a refused try_send
                        // must leave it intact.
                        Message m{Record{"x", {}, static_cast<std::uint64_t>(p), i, Level::info}};
                        while (sender.try_send(m) != Channel::Sent::queued) std::this_thread::yield();
                    }
                });
            }
        }
        // The last sender goes here; the consumer drains and stops.
        { Sender last = std::move(sender); }
        consumer.join();
    }
    EXPECT_EQ(received, producers * each);
}

TEST(Channel, SendWithDeadlineGivesUpOnAFullOrClosedQueue) {
    auto channel = std::make_shared<Channel>(2);
    Sender sender(channel);
    // Held in an optional so that it can be dropped while the sender lives. The first two sends
    // fill the queue and succeed even with no time to wait; the third finds no room and must use
    // up its 30 ms. With the receiver gone, the last send has to fail although its deadline is a
    // minute away.
    auto receiver = std::make_optional<Receiver>(channel);
    EXPECT_TRUE(send_timeout_compat(sender, Record{}, std::chrono::milliseconds(0)));
    EXPECT_TRUE(send_timeout_compat(sender, Record{}, std::chrono::milliseconds(0)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(send_timeout_compat(sender, Record{}, std::chrono::milliseconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    receiver.reset();
    EXPECT_FALSE(send_timeout_compat(sender, Record{}, std::chrono::seconds(60)));
}

TEST(Channel, ReceiveWakesForLateMessages) {
    auto channel = std::make_shared<Channel>(8);
    Counters counters;
    TempDir dir;
    std::optional<Sender> sender;
    sender.emplace(channel);
    {
        RunningWriter writer(dir.path(), channel, counters);
        for (int i = 0; i < 20; ++i) {
            // The pause lets the writer empty the queue and go to sleep, so that each message has
            // to wake it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Message m{Record{"late", {}, 1, static_cast<std::uint64_t>(i), Level::info}};
            ASSERT_TRUE(send_timeout_compat(*sender, std::move(m), std::chrono::seconds(5)));
        }
        sender.reset();  // the writer ends once the queue is closed and empty
    }
    const auto text = test::file_bytes(dir / "engine-3-4-0000.open");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
}

}  // namespace
}  // namespace pemu::telemetry::spool
