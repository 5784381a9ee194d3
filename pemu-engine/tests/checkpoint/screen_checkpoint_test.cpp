/*
 * Builds sample checkpoints, writes them to disk and checks the files from two sides: Python's
 * plistlib shows keys, order and types, and ScreenCheckpoint::load must give back an equal value.
 * Most tests start from sample(), change one thing and go through write(), which hands over the
 * separately encoded history payload as it stands. Further tests cover refused writes, files that
 * plistlib produces, random damage and the plist layer on its own. The tests that use plistlib
 * need python3 on the machine.
 */
#include "pemu/engine/checkpoint/screen_checkpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pemu/engine/checkpoint/binary_plist.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace screen_checkpoint_test {

using namespace pemu::engine;
using pemu::proto::GridCell;
using pemu::proto::GridRowCodec;
using pemu::proto::RowMetadata;
using pemu::test::TempDir;

namespace {

constexpr std::uint16_t cols = 6;

// Puts one byte in each cell, so the text must be ASCII. Longer text is cut at the width and
// shorter text leaves default cells behind it: "hello" in 6 columns fills five and leaves one.
std::vector<GridCell> text_row(std::string_view text, std::uint16_t width = cols) {
    std::vector<GridCell> row(width);
    for (std::size_t i = 0; i < text.size() && i < width; ++i) {
        row[i].ch = static_cast<std::uint32_t>(text[i]);
    }
    return row;
}

// The payload is kept beside the checkpoint because the writer takes both. A test may replace it
// to make a file whose history disagrees with the rows, and one that changes history_rows must
// encode the payload again.
struct Fixture {
    ScreenCheckpoint checkpoint;
    std::vector<std::uint8_t> payload;
};

// The tag decides which keyboard fields are filled in, so that each sample is one the writer
// accepts and the loader gives back unchanged.
Fixture sample(KeyboardEnhancements tag) {
    Fixture f;
    auto& c = f.checkpoint;
    c.grid.cols = cols;
    c.grid.rows = 2;
    c.grid.full = true;
    c.grid.cursor_visible = true;
    c.grid.cursor_col = 3;
    c.grid.changed_rows = {{0, text_row("hello"), {}}, {1, text_row("$ "), {}}};
    c.history_rows = {text_row("old 1"), text_row("old 2"), text_row("old 3")};
    // One entry for each of the three history rows, in the same order; only the middle row has a
    // link. Metadata that is not empty must match the number of rows, or the file does not load.
    c.history_metadata = {{}, RowMetadata{{{0, 3, "https://example.com"}}, {}, {}}, {}};
    // The length of 7 counts the escape byte, the bracket, the four digits and the semicolon; it
    // comes back as markerBuffer=data:7.
    c.marker_buffer = std::string("\x1b]7501;", 7);
    c.log_offset = 1234567;
    c.keyboard_enhancements = tag;
    // With the unknown tag no keyboardState is written, so a true here would be lost on loading
    // and the comparison with the original would fail.
    c.application_cursor_keys = tag != KeyboardEnhancements::unknown;
    c.application_keypad = false;
    c.mouse_encoding = 1;
    c.mouse_tracking = 2;
    c.alt_screen = true;
    c.bracketed_paste = true;
    if (tag == KeyboardEnhancements::present) {
        c.keyboard_snapshot = pemu::term::KeyboardSnapshot{{1, 5}, {2}, 5};
        // Must agree with the 5 that ends the snapshot; the writer refuses the checkpoint
        // otherwise.
        c.keyboard_flags = 5;
    }
    f.payload = *GridRowCodec::encode_rows(c.history_rows);
    return f;
}

pemu::platform::Result<void> write(const Fixture& f, const std::string& path) {
    return ScreenCheckpoint::write_with_history(f.checkpoint, path,
                                                f.checkpoint.history_rows.size(), f.payload);
}

// plistlib's reading of the file: one "key=type:value" line per key, in order.
std::string plistlib_view(const std::string& path) {
    // The script tests for bool before int because a Python bool is also an int, and True would
    // otherwise be shown as an integer. Data is shown by its length alone, so its content has to
    // be checked by loading the file.
    const std::string script =
        "import plistlib,sys\n"
        "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "def show(v):\n"
        "    if isinstance(v, bool): return 'bool:' + str(v)\n"
        "    if isinstance(v, int): return 'int:' + str(v)\n"
        "    if isinstance(v, bytes): return 'data:' + str(len(v))\n"
        "    if isinstance(v, dict): return 'dict:' + ','.join(k + '=' + show(x) for k, x in "
        "v.items())\n"
        "    return 'other'\n"
        "for k, v in d.items(): print(k + '=' + show(v))\n";
    TempDir dir;
    pemu::test::write_file(dir / "view.py", script);
    // Only standard output is returned. If Python fails, the text comes back empty or short and
    // the caller's comparison fails.
    return pemu::test::run_shell("python3 " + (dir / "view.py") + " " + path).out;
}

TEST(ScreenCheckpoint, WritesTheKeysInOrderAndLoadsBack) {
    struct Case {
        KeyboardEnhancements tag;
        std::string head;  // the lines before historyMetadata
        std::string version;
    };
    // A keyboard snapshot calls for version 6; without one the file is version 4, whether or not
    // keyboardState is there.
    const std::vector<Case> cases = {
        {KeyboardEnhancements::present,
         "keyboardSnapshot=data:9\nkeyboardState=dict:version=int:1,applicationCursorKeys="
         "bool:True,applicationKeypad=bool:False\n",
         "6"},
        {KeyboardEnhancements::absent,
         "keyboardState=dict:version=int:1,applicationCursorKeys=bool:True,applicationKeypad="
         "bool:False\n",
         "4"},
        {KeyboardEnhancements::unknown, "", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + c.head);
        TempDir dir;
        const std::string path = dir / "s.screen.plist";
        const Fixture f = sample(c.tag);
        ASSERT_TRUE(write(f, path));
        EXPECT_EQ(pemu::test::mode_of(path), 0600u);
        // No file with the .tmp suffix may be left beside the checkpoint after a write that
        // succeeded.
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
        // The expected lengths of metadata and grid are worked out with the encoders themselves,
        // so the view stays right when a sample changes.
        const std::string metadata = pemu::record::write_text(f.checkpoint.history_metadata);
        // The grid is encoded without its history, which has a key of its own in the file.
        const std::string grid = std::to_string(f.checkpoint.grid.encode_without_history()->size());
        EXPECT_EQ(
            plistlib_view(path),
            c.head + "historyMetadata=data:" + std::to_string(metadata.size()) +
                "\nversion=int:" + c.version + "\nlogOffset=int:1234567\ngridPayload=data:" + grid +
                "\nhistoryRowCount=int:3\nhistoryPayload=data:" + std::to_string(f.payload.size()) +
                "\nmarkerBuffer=data:7\naltScreen=bool:True\nbracketedPaste=bool:True\n"
                "mouseReporting=bool:True\nmouseTrackingMode=int:2\nmouseEncoding=int:1\n");
        auto loaded = ScreenCheckpoint::load(path);
        ASSERT_TRUE(loaded);
        // The view above compares lengths only; this comparison covers the content of every field
        // that takes part in equality.
        EXPECT_EQ(*loaded, f.checkpoint);
    }
}

TEST(ScreenCheckpoint, PixelMouseEncodingTravelsAsAFlag) {
    TempDir dir;
    const std::string path = dir / "s.screen.plist";
    Fixture f = sample(KeyboardEnhancements::absent);
    // Encoding 3 has no number of its own in the file. It is written as mouseEncoding 1 with
    // mousePixelReports set, and loading joins the two into 3 again. Tracking 0 is also what turns
    // mouseReporting to False.
    f.checkpoint.mouse_encoding = 3;
    f.checkpoint.mouse_tracking = 0;
    ASSERT_TRUE(write(f, path));
    const std::string view = plistlib_view(path);
    EXPECT_NE(view.find("mouseReporting=bool:False\nmouseTrackingMode=int:0\nmouseEncoding=int:1\n"
                        "mousePixelReports=bool:True\n"),
              std::string::npos)
        << view;
    EXPECT_EQ(ScreenCheckpoint::load(path)->mouse_encoding, 3);
}

TEST(ScreenCheckpoint, LargeOffsetsRoundTrip) {
    TempDir dir;
    const std::string path = dir / "s.screen.plist";
    // The values need integers of different widths: 255 is the last that fits one byte and 65536
    // the first that needs more than two. The largest, 2^64 - 1, lies beyond a signed eight-byte
    // integer, which plistlib would read as -1.
    for (std::uint64_t offset : {0ull, 255ull, 65536ull, 1ull << 40, ~0ull}) {
        Fixture f = sample(KeyboardEnhancements::unknown);
        f.checkpoint.log_offset = offset;
        ASSERT_TRUE(write(f, path));
        EXPECT_NE(plistlib_view(path).find("logOffset=int:" + std::to_string(offset) + "\n"),
                  std::string::npos);
        EXPECT_EQ(ScreenCheckpoint::load(path)->log_offset, offset);
    }
}

TEST(ScreenCheckpoint, RefusalsLeaveThePreviousFile) {
    TempDir dir;
    const std::string path = dir / "s.screen.plist";
    ASSERT_TRUE(write(sample(KeyboardEnhancements::unknown), path));
    // The bytes of a good file are kept, to show after the refusals that none of them touched it.
    const std::string before = pemu::test::file_bytes(path);

    Fixture flags = sample(KeyboardEnhancements::present);
    // The snapshot says 5 and the flags now say 1. The next two samples break the same rule in
    // other ways: a present tag without a snapshot, and an absent tag with one.
    flags.checkpoint.keyboard_flags = 1;
    Fixture no_snapshot = sample(KeyboardEnhancements::present);
    no_snapshot.checkpoint.keyboard_snapshot.reset();
    Fixture stray = sample(KeyboardEnhancements::absent);
    stray.checkpoint.keyboard_snapshot = pemu::term::KeyboardSnapshot{};
    for (const Fixture* f : {&flags, &no_snapshot, &stray}) {
        auto written = write(*f, path);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message, "checkpoint keyboard flags and stacks disagree");
        EXPECT_EQ(written.error().kind, pemu::platform::ErrorKind::other);
    }

    // Metadata JSON of exactly the limit is written, one byte more refused.
    Fixture big = sample(KeyboardEnhancements::unknown);
    // The link starts with an empty address, so the size measured next is that of everything
    // except the address.
    big.checkpoint.history_metadata = {{}, {}, RowMetadata{{{0, 1, ""}}, {}, {}}};
    const std::size_t base = pemu::record::write_text(big.checkpoint.history_metadata).size();
    // Each "u" adds one byte to the JSON, so this length makes it one byte too long. If the base
    // were 60 bytes, 262085 letters would give 262145 against a limit of 262144.
    big.checkpoint.history_metadata[2].links[0].uri =
        std::string(ScreenCheckpoint::max_metadata_json + 1 - base, 'u');
    auto refused = write(big, path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "checkpoint annotations exceed limit");
    EXPECT_EQ(pemu::test::file_bytes(path), before);

    // Taking one letter off brings the JSON to the limit exactly, which must still be written.
    big.checkpoint.history_metadata[2].links[0].uri.pop_back();
    ASSERT_EQ(pemu::record::write_text(big.checkpoint.history_metadata).size(),
              ScreenCheckpoint::max_metadata_json);
    ASSERT_TRUE(write(big, path));
    EXPECT_NE(plistlib_view(path).find("historyMetadata=data:262144\n"), std::string::npos);
}

TEST(ScreenCheckpoint, ChecksOfOurOwnFiles) {
    TempDir dir;
    const std::string path = dir / "s.screen.plist";
    Fixture wide = sample(KeyboardEnhancements::unknown);
    // The middle row has 7 cells where the grid has 6 columns. The writer passes the payload
    // through unchecked, so it is the loader that has to notice.
    wide.payload = *GridRowCodec::encode_rows(std::vector<std::vector<GridCell>>{
        text_row("a", cols), text_row("b", cols + 1), text_row("c", cols)});
    ASSERT_TRUE(write(wide, path));
    EXPECT_FALSE(ScreenCheckpoint::load(path)) << "a history row of the wrong width";

    Fixture too_many = sample(KeyboardEnhancements::unknown);
    // Called directly because write() takes the count from history_rows. A payload of 100 bytes
    // would be declared as 51 rows here, one more than half its size.
    ASSERT_TRUE(ScreenCheckpoint::write_with_history(
        too_many.checkpoint, path, too_many.payload.size() / 2 + 1, too_many.payload));
    EXPECT_FALSE(ScreenCheckpoint::load(path)) << "more rows than half the payload";

    EXPECT_FALSE(ScreenCheckpoint::load(dir / "missing.screen.plist"));
    // The first eight bytes are right and the rest is not a plist, so the refusal cannot come from
    // the opening mark.
    pemu::test::write_file(dir / "junk",
                           "bplist00 and then nothing useful at all, not even a trailer");
    EXPECT_FALSE(ScreenCheckpoint::load(dir / "junk"));
}

// Files plistlib writes: variants of one checkpoint of ours.
TEST(ScreenCheckpoint, LoadsAndRefusesFilesWrittenByPlistlib) {
    TempDir dir;
    const std::string base = dir / "base.screen.plist";
    const std::string snapshot_base = dir / "v6.screen.plist";
    // Two sources are needed: a version 4 file without a snapshot and a version 6 file with one.
    // Most variants change the first.
    ASSERT_TRUE(write(sample(KeyboardEnhancements::absent), base));
    ASSERT_TRUE(write(sample(KeyboardEnhancements::present), snapshot_base));
    // variant() works on a copy and takes None to mean that the key is removed. The v2 dictionary
    // is changed in place instead, and each put() writes the state it has reached, so the order of
    // those lines matters.
    const std::string script =
        "import plistlib,sys\n"
        "base = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "v6 = plistlib.load(open(sys.argv[2], 'rb'))\n"
        "out = sys.argv[3]\n"
        "def put(name, d): open(out + '/' + name, 'wb').write(plistlib.dumps(d, "
        "fmt=plistlib.FMT_BINARY, sort_keys=False))\n"
        "def variant(name, src, **changes):\n"
        "    d = dict(src)\n"
        "    for k, v in changes.items():\n"
        "        if v is None: d.pop(k, None)\n"
        "        else: d[k] = v\n"
        "    put(name, d)\n"
        "v2 = dict(base); [v2.pop(k) for k in ('mouseTrackingMode', 'mouseEncoding')]\n"
        "v2['version'] = 2; v2['mouseReporting'] = True; put('v2-reporting', v2)\n"
        "v2['mouseReporting'] = False; put('v2-off', v2)\n"
        "v2.pop('mouseReporting'); put('v2-no-reporting', v2)\n"
        "variant('v3', base, version=3)\n"
        "variant('v4', base)\n"
        "variant('v5', base, version=5)\n"
        "variant('v7', base, version=7)\n"
        "variant('v6', v6)\n"
        "variant('v6-no-snapshot', v6, keyboardSnapshot=None)\n"
        "variant('v6-no-state', v6, keyboardState=None)\n"
        "variant('v4-snapshot', v6, version=4)\n"
        "variant('encoding-2', base, mouseEncoding=2)\n"
        "variant('tracking-4', base, mouseTrackingMode=4)\n"
        "variant('negative-offset', base, logOffset=-1)\n"
        "variant('pixels', base, mousePixelReports=True)\n"
        "variant('pixels-default', base, mouseEncoding=0, mousePixelReports=True)\n"
        "variant('short-metadata', base, historyMetadata=b'[{}]')\n"
        "variant('empty-metadata', base, historyMetadata=b'[]')\n"
        "variant('no-metadata', base, historyMetadata=None)\n"
        "variant('metadata-text', base, historyMetadata='[]')\n"
        "variant('state-version-2', base, keyboardState={'version': 2, 'applicationCursorKeys': "
        "True, 'applicationKeypad': False})\n"
        "variant('no-state', base, keyboardState=None)\n"
        "variant('marker-missing', base, markerBuffer=None)\n"
        "variant('alt-as-int', base, altScreen=1)\n"
        "variant('extra-keys', base, note='hello', listed=[1, 2], real=1.5)\n"
        "put('array-top', [1, 2])\n";
    pemu::test::write_file(dir / "variants.py", script);
    const std::string out = dir / "out";
    // The script opens its files inside this folder and does not create it.
    std::filesystem::create_directory(out);
    ASSERT_EQ(pemu::test::run_shell("python3 " + (dir / "variants.py") + " " + base + " " +
                                    snapshot_base + " " + out)
                  .status,
              0);

    struct Case {
        const char* name;
        bool loads;
    };
    // Metadata may be absent or an empty list, but one entry for three rows is refused. Types are
    // strict, so altScreen as the integer 1 fails, while unknown keys are passed over. Version 6
    // needs both keyboard keys, and version 4 must not have the snapshot.
    const std::vector<Case> cases = {
        {"v2-reporting", true},
        {"v2-off", true},
        {"v2-no-reporting", false},
        {"v3", true},
        {"v4", true},
        {"v5", false},
        {"v7", false},
        {"v6", true},
        {"v6-no-snapshot", false},
        {"v6-no-state", false},
        {"v4-snapshot", false},
        {"encoding-2", false},
        {"tracking-4", false},
        {"negative-offset", false},
        {"pixels", true},
        {"pixels-default", true},
        {"short-metadata", false},
        {"empty-metadata", true},
        {"no-metadata", true},
        {"metadata-text", false},
        {"state-version-2", false},
        {"no-state", true},
        {"marker-missing", false},
        {"alt-as-int", false},
        {"extra-keys", true},
        {"array-top", false},
    };
    for (const auto& c : cases) {
        auto loaded = ScreenCheckpoint::load(out + "/" + c.name);
        EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
    }
    auto v2 = ScreenCheckpoint::load(out + "/v2-reporting");
    ASSERT_TRUE(v2);
    // Version 2 has only the mouseReporting switch, so on is read as tracking 1 with encoding 1,
    // and off as 0 for both.
    EXPECT_EQ(v2->mouse_tracking, 1);
    EXPECT_EQ(v2->mouse_encoding, 1);
    auto off = ScreenCheckpoint::load(out + "/v2-off");
    EXPECT_EQ(off->mouse_tracking, 0);
    EXPECT_EQ(off->mouse_encoding, 0);
    // The pixel flag turns encoding 1 into 3 but leaves encoding 0 as it is.
    EXPECT_EQ(ScreenCheckpoint::load(out + "/pixels")->mouse_encoding, 3);
    EXPECT_EQ(ScreenCheckpoint::load(out + "/pixels-default")->mouse_encoding, 0);
    EXPECT_TRUE(ScreenCheckpoint::load(out + "/empty-metadata")->history_metadata.empty());
    EXPECT_EQ(ScreenCheckpoint::load(out + "/no-state")->keyboard_enhancements,
              KeyboardEnhancements::unknown);
    // Compares with a fresh sample, so this checkpoint has passed through our writer, plistlib and
    // our loader without a change.
    EXPECT_EQ(*ScreenCheckpoint::load(out + "/v6"),
              sample(KeyboardEnhancements::present).checkpoint);
}

TEST(ScreenCheckpoint, PathBesideTheLog) {
    EXPECT_EQ(ScreenCheckpoint::path_for_log("/d/s1.bin"), "/d/s1.screen.plist");
    // Only a dot in the last part of the path starts an extension; the one in the folder name
    // "d.x" must stay.
    EXPECT_EQ(ScreenCheckpoint::path_for_log("/d.x/s1"), "/d.x/s1.screen.plist");
}

// Damaged files: every mutation of a real checkpoint parses or is refused,
// and nothing crashes (the sanitizer build checks the reads).
TEST(BinaryPlist, SurvivesDamagedFiles) {
    Fixture f = sample(KeyboardEnhancements::present);
    TempDir dir;
    ASSERT_TRUE(write(f, dir / "s.screen.plist"));
    const std::string good = pemu::test::file_bytes(dir / "s.screen.plist");
    // The fixed seed gives the same damage on every run, so a failure can be repeated.
    std::mt19937 rng(107);
    for (int round = 0; round < 3000; ++round) {
        std::string bad = good;
        // Each round makes one to four edits: overwrite a byte, remove up to eight bytes, or cut
        // the file off at a point.
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % bad.size();
            switch (rng() % 3) {
                case 0:
                    bad[at] = static_cast<char>(rng());
                    break;
                case 1:
                    // Near the end fewer bytes may be left than asked for; erase then stops at the
                    // end of the string.
                    bad.erase(at, 1 + rng() % 8);
                    break;
                default:
                    bad.resize(at);
                    break;
            }
            // An edit can remove everything, and the next one takes a remainder by the size, which
            // must not be zero. One byte is put back for that reason.
            if (bad.empty()) bad = "b";
        }
        (void)ScreenCheckpoint::parse(bad);
    }
    // A dictionary that refers to itself ends at the depth limit.
    std::string loop = "bplist00";
    loop += "\xD1\x01\x00";  // {key 1: value 0}
    loop += "\x51k";
    const std::size_t table = loop.size();
    loop += "\x08\x0b";
    loop += std::string(6, '\0') + "\x01\x01" + std::string(7, '\0') + "\x02" +
            std::string(8, '\0') + std::string(7, '\0') + static_cast<char>(table);
    EXPECT_FALSE(pemu::engine::plist::read(loop));
}

TEST(BinaryPlist, WritesWhatPlistlibReadsBack) {
    using pemu::engine::plist::Value;
    std::vector<pemu::engine::plist::Entry> entries;
    // With 300 numbers and the blob there are more than 255 objects, so one byte is no longer
    // enough to refer to each of them.
    for (int i = 0; i < 300; ++i) {
        entries.push_back(
            {"k" + std::to_string(i), Value::integer(static_cast<std::uint64_t>(i) * 1000)});
    }
    // 70000 is above 65535, so the length of the blob does not fit in two bytes.
    entries.push_back({"blob", Value::data(std::string(70000, 'x'))});
    TempDir dir;
    const std::string path = dir / "many.plist";
    pemu::test::write_file(path, pemu::engine::plist::write(Value::dictionary(entries)));
    auto run = pemu::test::run_shell(
        "python3 -c \"import plistlib,sys; d = plistlib.load(open(sys.argv[1], 'rb')); "
        "print(len(d), d['k299'], len(d['blob']))\" " +
        path);
    // 301 keys are the 300 numbers and the blob, and k299 holds 299 times 1000.
    EXPECT_EQ(run.out, "301 299000 70000\n");
    auto back = pemu::engine::plist::read(pemu::test::file_bytes(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Value::dictionary(entries));
}

}  // namespace

namespace {

// The fuzz seeds are real checkpoints, written by plistlib (which shares
// equal objects between keys).
TEST(ScreenCheckpoint, FuzzSeedsLoad) {
    // The seeds are read from the source tree, so a change in the format that makes them
    // unreadable shows up here.
    const std::string folder =
        pemu::test::source_dir() + "/pemu-engine/fuzz/corpus/fuzz_checkpoint/";
    for (const char* name : {"v2", "v4", "v6"}) {
        auto loaded = ScreenCheckpoint::load(folder + name);
        ASSERT_TRUE(loaded) << name;
        EXPECT_EQ(loaded->log_offset, 4096u);
    }
    EXPECT_EQ(ScreenCheckpoint::load(folder + "v6")->keyboard_flags, 5);
    // The v4 seed loads with the pixel encoding, which a file expresses as encoding 1 plus the
    // pixel flag.
    EXPECT_EQ(ScreenCheckpoint::load(folder + "v4")->mouse_encoding, 3);
}

}  // namespace

}  // namespace screen_checkpoint_test
