/*
 * Turns a terminal screen checkpoint into a property list file and back. Writing checks that the
 * keyboard fields agree, gathers the values into one dictionary, encodes the grid and then
 * replaces the file through a temporary one. Loading bounds the file size and hands the bytes to
 * the parser, which gives up at the first value that is missing, mistyped or inconsistent. The
 * stored version ties the two sides together: 6 goes with a keyboard snapshot and 4 without one,
 * while 2 and 3 are accepted for reading but not written.
 */
#include "pemu/engine/checkpoint/screen_checkpoint.hpp"

#include <fcntl.h>

#include "pemu/engine/checkpoint/binary_plist.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine {

namespace platform = pemu::platform;
using platform::ErrorKind;
using platform::Result;

namespace {

// Far above any real screen and history; a larger file is not a checkpoint.
constexpr std::uint64_t max_file_bytes = 512ull * 1024 * 1024;

std::string as_text(std::span<const std::uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The span borrows the string's storage, so the string must stay alive and unchanged while the
// span is in use.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A snapshot may exist only in the present state, and its active flags must then equal
// keyboard_flags. In the other two states keyboard_flags is not examined. A checkpoint from parse
// passes, because parse takes both values from the same snapshot.
bool keyboard_consistent(const ScreenCheckpoint& c) {
    if (c.keyboard_enhancements == KeyboardEnhancements::present) {
        return c.keyboard_snapshot && c.keyboard_snapshot->active == c.keyboard_flags;
    }
    return !c.keyboard_snapshot;
}

}  // namespace

std::string ScreenCheckpoint::path_for_log(const std::string& log_path) {
    const auto slash = log_path.rfind('/');
    const auto dot = log_path.rfind('.');
    // A dot before the last slash belongs to a directory, not to an extension. So "/logs/a.log"
    // becomes "/logs/a.screen.plist", while "/logs.d/a" keeps its whole name and becomes
    // "/logs.d/a.screen.plist".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return log_path + ".screen.plist";
    }
    return log_path.substr(0, dot) + ".screen.plist";
}

// The history comes from the two arguments, not from c.history_rows, which is ignored here. The
// row count must match the payload, because parse decodes the payload with that count.
Result<void> ScreenCheckpoint::write_with_history(const ScreenCheckpoint& c,
                                                  const std::string& path,
                                                  std::uint64_t history_row_count,
                                                  std::span<const std::uint8_t> history_payload) {
    // This must come first: the snapshot is dereferenced below on the strength of the enhancement
    // state alone.
    if (!keyboard_consistent(c)) {
        return platform::fail(ErrorKind::other, "checkpoint keyboard flags and stacks disagree");
    }
    using plist::Value;
    std::vector<plist::Entry> top;
    const bool with_snapshot = c.keyboard_enhancements == KeyboardEnhancements::present;
    if (with_snapshot) {
        top.push_back({"keyboardSnapshot", Value::data(c.keyboard_snapshot->encode())});
    }
    // The unknown state is stored by leaving the key out, which parse reads back as unknown. A
    // snapshot needs this entry beside it, since parse refuses one without the other.
    if (c.keyboard_enhancements != KeyboardEnhancements::unknown) {
        top.push_back({"keyboardState",
                       Value::dictionary(
                           {{"version", Value::integer(1)},
                            {"applicationCursorKeys", Value::boolean(c.application_cursor_keys)},
                            {"applicationKeypad", Value::boolean(c.application_keypad)}})});
    }
    std::string metadata = record::write_text(c.history_metadata);
    // The same limit applies when reading, so oversized metadata fails here instead of yielding a
    // file that load would refuse.
    if (metadata.size() > max_metadata_json) {
        return platform::fail(ErrorKind::other, "checkpoint annotations exceed limit");
    }
    top.push_back({"historyMetadata", Value::data(std::move(metadata))});
    // Version 6 and the keyboardSnapshot key must appear together; parse rejects a file that has
    // one without the other.
    top.push_back({"version", Value::integer(with_snapshot ? 6 : 4)});
    top.push_back({"logOffset", Value::integer(c.log_offset)});
    auto grid = c.grid.encode_without_history();
    if (!grid) {
        return platform::fail(ErrorKind::invalid_data,
                              "checkpoint grid cannot be encoded: " + grid.error().display());
    }
    top.push_back({"gridPayload", Value::data(as_text(*grid))});
    top.push_back({"historyRowCount", Value::integer(history_row_count)});
    top.push_back({"historyPayload", Value::data(as_text(history_payload))});
    top.push_back({"markerBuffer", Value::data(c.marker_buffer)});
    top.push_back({"altScreen", Value::boolean(c.alt_screen)});
    top.push_back({"bracketedPaste", Value::boolean(c.bracketed_paste)});
    // parse consults this on/off value only in version 2 files; for the versions written here it
    // relies on the mode and encoding below.
    top.push_back({"mouseReporting", Value::boolean(c.mouse_tracking != 0)});
    top.push_back({"mouseTrackingMode", Value::integer(c.mouse_tracking)});
    // Encoding 3 is stored as 1 plus the mousePixelReports flag, and parse joins them again: 3
    // becomes 1 and true, then 3. Plain 1 carries no flag and stays 1.
    top.push_back({"mouseEncoding", Value::integer(c.mouse_encoding == 3 ? 1 : c.mouse_encoding)});
    if (c.mouse_encoding == 3) top.push_back({"mousePixelReports", Value::boolean(true)});

    // The complete file is built in memory before the disk is touched, so the failures above leave
    // an existing checkpoint as it was.
    const std::string bytes = plist::write(Value::dictionary(std::move(top)));
    return platform::private_files::replace_streamed(
        path + ".tmp", path, [&](platform::BufferedWriter& writer) { return writer.write(bytes); });
}

std::optional<ScreenCheckpoint> ScreenCheckpoint::load(const std::string& path) {
    auto fd = platform::open_file(path, O_RDONLY);
    if (!fd) return std::nullopt;
    auto size = platform::file_size(fd->get());
    // The size is checked before reading, so an oversized file is refused without being loaded.
    // The cap is passed to the read as well, because the file can grow in between.
    if (!size || *size > max_file_bytes) return std::nullopt;
    auto bytes = platform::read_all(fd->get(), static_cast<std::size_t>(max_file_bytes));
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

// Values collect in a local checkpoint that is returned only at the end, so a caller gets a
// complete one or nothing, with no reason given.
std::optional<ScreenCheckpoint> ScreenCheckpoint::parse(std::string_view file) {
    auto top = plist::read(file);
    if (!top || !top->as_dictionary()) return std::nullopt;
    // A null result covers both a missing key and a wrong type. The pointer refers into top and is
    // valid only as long as top is.
    auto data_of = [&](std::string_view key) -> const std::string* {
        const plist::Value* v = top->find(key);
        if (v == nullptr || !v->as_data()) return nullptr;
        return &v->as_data()->bytes;
    };
    auto unsigned_of = [&](const plist::Value& dict, std::string_view key) {
        const plist::Value* v = dict.find(key);
        return v == nullptr ? std::nullopt : v->as_unsigned();
    };
    auto boolean_of = [&](const plist::Value& dict, std::string_view key) -> std::optional<bool> {
        const plist::Value* v = dict.find(key);
        if (v == nullptr || !v->as_boolean()) return std::nullopt;
        return *v->as_boolean();
    };

    ScreenCheckpoint c;
    const auto version = unsigned_of(*top, "version");
    if (!version || !(*version == 2 || *version == 3 || *version == 4 || *version == 6)) {
        return std::nullopt;
    }

    const std::string* grid = data_of("gridPayload");
    if (grid == nullptr) return std::nullopt;
    auto decoded = proto::GridUpdate::decode(as_bytes(*grid));
    if (!decoded) return std::nullopt;
    c.grid = std::move(*decoded);

    const std::string* history = data_of("historyPayload");
    const auto row_count = unsigned_of(*top, "historyRowCount");
    // The count is held to half the payload's bytes before the decoder sees it: 100 bytes allow at
    // most 50 rows, and an empty payload allows none.
    if (history == nullptr || !row_count || *row_count > history->size() / 2) return std::nullopt;
    auto rows =
        proto::GridRowCodec::decode_rows(as_bytes(*history), static_cast<std::size_t>(*row_count));
    if (!rows) return std::nullopt;
    // History rows must be as wide as the grid, which is why the grid is decoded first.
    for (const auto& row : *rows) {
        if (row.size() != c.grid.cols) return std::nullopt;
    }
    c.history_rows = std::move(*rows);

    if (const plist::Value* metadata = top->find("historyMetadata")) {
        if (!metadata->as_data() || metadata->as_data()->bytes.size() > max_metadata_json) {
            return std::nullopt;
        }
        auto list = record::read_bytes<std::vector<proto::RowMetadata>>(metadata->as_data()->bytes);
        if (!list) return std::nullopt;
        // An empty list is fine beside any number of rows; otherwise there must be one entry per
        // row. With 3 rows, 0 or 3 entries pass and 2 fail.
        if (!list->empty() && list->size() != c.history_rows.size()) return std::nullopt;
        for (const auto& entry : *list) {
            if (!entry.validate(c.grid.cols)) return std::nullopt;
        }
        c.history_metadata = std::move(*list);
    }

    // Version 2 files are read by their on/off value alone, so true becomes tracking mode 1 with
    // encoding 1.
    if (*version == 2) {
        const auto reporting = boolean_of(*top, "mouseReporting");
        if (!reporting) return std::nullopt;
        c.mouse_tracking = *reporting ? 1 : 0;
        c.mouse_encoding = *reporting ? 1 : 0;
    } else {
        const auto tracking = unsigned_of(*top, "mouseTrackingMode");
        const auto encoding = unsigned_of(*top, "mouseEncoding");
        if (!tracking || *tracking >= 4) return std::nullopt;
        if (!encoding || !(*encoding == 0 || *encoding == 1 || *encoding == 3)) {
            return std::nullopt;
        }
        c.mouse_tracking = static_cast<std::uint8_t>(*tracking);
        c.mouse_encoding = static_cast<std::uint8_t>(*encoding);
        // Comparing the optional with true makes a missing or mistyped flag count as off.
        if (boolean_of(*top, "mousePixelReports") == true && c.mouse_encoding == 1) {
            c.mouse_encoding = 3;
        }
    }

    const plist::Value* state = top->find("keyboardState");
    if (state != nullptr) {
        const auto state_version = unsigned_of(*state, "version");
        const auto cursor = boolean_of(*state, "applicationCursorKeys");
        const auto keypad = boolean_of(*state, "applicationKeypad");
        if (!state->as_dictionary() || state_version != 1u || !cursor || !keypad) {
            return std::nullopt;
        }
        // This is provisional: the snapshot block below raises it to present when a snapshot was
        // stored.
        c.keyboard_enhancements = KeyboardEnhancements::absent;
        c.application_cursor_keys = *cursor;
        c.application_keypad = *keypad;
    } else {
        c.keyboard_enhancements = KeyboardEnhancements::unknown;
    }

    const plist::Value* snapshot_value = top->find("keyboardSnapshot");
    if ((snapshot_value != nullptr) != (*version == 6)) return std::nullopt;
    if (snapshot_value != nullptr) {
        if (!snapshot_value->as_data() || state == nullptr) return std::nullopt;
        auto snapshot = term::KeyboardSnapshot::decode(snapshot_value->as_data()->bytes);
        // The active flags must fit in five bits, so 31 is the highest value accepted.
        if (!snapshot || snapshot->active >= 32) return std::nullopt;
        c.keyboard_enhancements = KeyboardEnhancements::present;
        c.keyboard_flags = snapshot->active;
        c.keyboard_snapshot = std::move(*snapshot);
    }

    const auto offset = unsigned_of(*top, "logOffset");
    const std::string* marker = data_of("markerBuffer");
    const auto alt = boolean_of(*top, "altScreen");
    const auto paste = boolean_of(*top, "bracketedPaste");
    if (!offset || marker == nullptr || !alt || !paste) return std::nullopt;
    c.log_offset = *offset;
    c.marker_buffer = *marker;
    c.alt_screen = *alt;
    c.bracketed_paste = *paste;
    return c;
}

}  // namespace pemu::engine
