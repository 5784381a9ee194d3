/*
 * Turns telemetry values into JSON text and reduces outside text, paths and errors to short forms
 * fit for recording. A Value holds one of several alternatives, and writing walks it recursively:
 * write_value visits the alternative held, and a nested object goes to write_fields, which comes
 * back to write_value for each member. The three codecs lead the record layer into these same two
 * functions, so a value looks the same whether it is written alone or inside a larger record. They
 * work in one direction only and refuse to read.
 */
#include "pemu/telemetry/value.hpp"

#include <array>
#include <cerrno>

#include "pemu/json/writer.hpp"
#include "pemu/platform/sha256.hpp"

namespace pemu::telemetry {
namespace {

namespace rec = record;

// kind_name indexes this by the enumerator's number, so the order must follow the enum's own. The
// spelling must also stay equal to the list in PEMU_ENUM(ProcessKind).
constexpr std::array<std::string_view, 3> kind_names = {"app", "engine", "holder"};
// Indexed by level_name in the same way, and repeated in PEMU_ENUM(Level).
constexpr std::array<std::string_view, 5> level_names = {"debug", "info", "warn", "error",
                                                         "incident"};

// Event fields are produced by this program and only ever written; the
// uploader reads spool lines as plain JSON.
json::Error written_only(std::string_view what) {
    return json::Error::custom(std::string(what) + " is written, never read");
}

// Declared ahead because write_fields and write_value call each other.
void write_value(json::Writer& w, const Value& value);

// Members go out in the order they were added. Nothing merges keys here, so a key added twice
// appears twice in the object.
void write_fields(json::Writer& w, const Fields& fields) {
    w.begin_object();
    for (const Field& field : fields) {
        w.key(field.key.text);
        write_value(w, field.value);
    }
    w.end_object();
}

// An alternative added to the variant needs its own overload in Visit. Without one the call either
// fails to compile or settles on another overload, as a float would on double.
void write_value(json::Writer& w, const Value& value) {
    struct Visit {
        json::Writer& w;
        void operator()(std::monostate) const { w.null(); }
        void operator()(bool b) const { w.boolean(b); }
        void operator()(std::int64_t v) const { w.i64(v); }
        // Kept apart from the signed overload so that numbers above the signed 64-bit maximum keep
        // their value.
        void operator()(std::uint64_t v) const { w.u64(v); }
        // NaN and the infinities have no JSON form: the writer makes them null.
        void operator()(double v) const { w.f64(v); }
        void operator()(StaticText t) const { w.string(t.text); }
        void operator()(const std::string& t) const { w.string(t); }
        void operator()(const List& items) const {
            w.begin_array();
            // Each level of nesting in the data costs a level of call stack. An empty list gives
            // [].
            for (const Value& item : items) write_value(w, item);
            w.end_array();
        }
        void operator()(const Fields& fields) const { write_fields(w, fields); }
    };
    std::visit(Visit{w}, value.storage());
}

// The codec interface asks for both directions. Reading fails with an error and leaves the output
// argument as it was.
class StaticTextCodec final : public rec::TypedCodec<StaticText> {
  public:
    bool read_value(const json::Value&, StaticText&, rec::Error& err) const override {
        err = written_only("static text");
        return false;
    }
    void write(json::Writer& w, const StaticText& in) const override { w.string(in.text); }
};

class FieldsCodec final : public rec::TypedCodec<Fields> {
  public:
    bool read_value(const json::Value&, Fields&, rec::Error& err) const override {
        err = written_only("telemetry fields");
        return false;
    }
    void write(json::Writer& w, const Fields& in) const override { write_fields(w, in); }
};

class ValueCodec final : public rec::TypedCodec<Value> {
  public:
    bool read_value(const json::Value&, Value&, rec::Error& err) const override {
        err = written_only("a telemetry value");
        return false;
    }
    void write(json::Writer& w, const Value& in) const override { write_value(w, in); }
};

// The ranges are compared by hand, so the locale has no say. A space, a slash, '@' and the bytes
// of non-ASCII characters all fail.
bool id_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.' || c == ':' || c == '_';
}

// Several numbers may share a name, as EACCES and EPERM do, so the number cannot be recovered from
// the kind alone.
struct ErrnoKind {
    int number;
    std::string_view name;
};

// How the operating system's error numbers group into kinds.
constexpr ErrnoKind errno_kinds[] = {
    {E2BIG, "ArgumentListTooLong"},  {EACCES, "PermissionDenied"},
    {EPERM, "PermissionDenied"},     {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"}, {EBUSY, "ResourceBusy"},
    {ECONNABORTED, "ConnectionAborted"}, {ECONNREFUSED, "ConnectionRefused"},
    {ECONNRESET, "ConnectionReset"}, {EDEADLK, "Deadlock"},
    {EDQUOT, "QuotaExceeded"},       {EEXIST, "AlreadyExists"},
    {EFBIG, "FileTooLarge"},         {EHOSTUNREACH, "HostUnreachable"},
    {EINTR, "Interrupted"},          {EINVAL, "InvalidInput"},
    {EISDIR, "IsADirectory"},        {ELOOP, "FilesystemLoop"},
    {ENOENT, "NotFound"},            {ENOMEM, "OutOfMemory"},
    {ENOSPC, "StorageFull"},         {ENOSYS, "Unsupported"},
    {EMLINK, "TooManyLinks"},        {ENAMETOOLONG, "InvalidFilename"},
    {ENETDOWN, "NetworkDown"},       {ENETUNREACH, "NetworkUnreachable"},
    {ENOTCONN, "NotConnected"},      {ENOTDIR, "NotADirectory"},
    {ENOTEMPTY, "DirectoryNotEmpty"}, {EPIPE, "BrokenPipe"},
    {EROFS, "ReadOnlyFilesystem"},   {ESPIPE, "NotSeekable"},
    {ESTALE, "StaleNetworkFileHandle"}, {ETIMEDOUT, "TimedOut"},
    {ETXTBSY, "ExecutableFileBusy"}, {EXDEV, "CrossesDevices"},
    {EINPROGRESS, "InProgress"},     {EAGAIN, "WouldBlock"},
    {EMFILE, "TooManyOpenFiles"},    {ENFILE, "TooManyOpenFiles"},
    {EIO, "InputOutputError"},       {EOPNOTSUPP, "Unsupported"},
};

// The switch has no default label, which lets a compiler warn when an enumerator is added and not
// handled. The return after it serves values outside the enumerators.
std::string_view platform_kind_name(platform::ErrorKind kind) noexcept {
    using K = platform::ErrorKind;
    switch (kind) {
        case K::not_found: return "NotFound";
        case K::permission_denied: return "PermissionDenied";
        case K::connection_refused: return "ConnectionRefused";
        case K::connection_aborted: return "ConnectionAborted";
        case K::not_connected: return "NotConnected";
        case K::address_in_use: return "AddrInUse";
        case K::already_exists: return "AlreadyExists";
        case K::would_block: return "WouldBlock";
        case K::invalid_input: return "InvalidInput";
        case K::invalid_data: return "InvalidData";
        case K::timed_out: return "TimedOut";
        case K::write_zero: return "WriteZero";
        case K::interrupted: return "Interrupted";
        case K::unsupported: return "Unsupported";
        case K::unexpected_eof: return "UnexpectedEof";
        case K::broken_pipe: return "BrokenPipe";
        case K::out_of_memory: return "OutOfMemory";
        case K::directory_not_empty: return "DirectoryNotEmpty";
        case K::other: return "Other";
    }
    return "Other";
}

}  // namespace

PEMU_ENUM(ProcessKind) {
    static const rec::EnumDesc d =
        rec::string_enum("ProcessKind", {"app", "engine", "holder"}, ProcessKind::app);
    return d;
}

PEMU_ENUM(Level) {
    static const rec::EnumDesc d = rec::string_enum(
        "Level", {"debug", "info", "warn", "error", "incident"}, Level::debug);
    return d;
}

PEMU_CODEC(StaticText) {
    static const StaticTextCodec c;
    return c;
}

PEMU_CODEC(Fields) {
    static const FieldsCodec c;
    return c;
}

PEMU_CODEC(Value) {
    static const ValueCodec c;
    return c;
}

// The kind must be one of the three enumerators, because the index is not checked.
std::string_view kind_name(ProcessKind kind) noexcept {
    return kind_names[static_cast<std::size_t>(kind)];
}

std::string_view level_name(Level level) noexcept {
    return level_names[static_cast<std::size_t>(level)];
}

Fields::Fields(std::initializer_list<Field> entries) : entries_(entries) {}

// Appends without looking for the key; a second entry under the same key is kept but find does not
// reach it.
void Fields::add(StaticText key, Value value) { entries_.push_back({key, std::move(value)}); }

// Searches from the front and returns the first match, or null when there is none. The pointer
// leads into entries_, so do not hold it across a later add.
const Value* Fields::find(std::string_view key) const noexcept {
    for (const Field& field : entries_) {
        if (field.key.text == key) return &field.value;
    }
    return nullptr;
}

// Order counts: the same fields added in another order compare unequal.
bool Fields::operator==(const Fields& other) const { return entries_ == other.entries_; }

// The alternatives must match as well as the contents, so a signed 5 differs from an unsigned 5.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

std::string to_json(const Fields& fields) { return rec::write_text(fields); }
std::string to_json(const Value& value) { return rec::write_text(value); }

namespace value {

// All or nothing: one byte outside the set replaces the whole text with invalid_id, and so does an
// empty or overlong text. Thus "v1.2-beta" passes unchanged while "my file" does not. The limit
// counts bytes.
std::string id(std::string_view text) {
    if (text.empty() || text.size() > max_id_bytes) return std::string(invalid_id);
    for (char c : text) {
        if (!id_byte(static_cast<unsigned char>(c))) return std::string(invalid_id);
    }
    return std::string(text);
}

// The letter p and the first 12 hex digits of the SHA-256, 13 characters in all. The path is
// hashed as given, so "/a" and "/a/" get different hashes.
std::string path_hash(std::string_view path) {
    std::string hash = "p";
    hash.append(platform::sha256_hex(path), 0, 12);
    return hash;
}

// The name returned is a string literal and stays valid for the life of the program. A number
// without a row, 0 included, gives "Uncategorized".
std::string_view errno_kind_name(int number) noexcept {
    for (const ErrnoKind& row : errno_kinds) {
        if (row.number == number) return row.name;
    }
    return "Uncategorized";
}

// A nonzero system error number decides the kind, and the platform's own kind counts only without
// one. ENOENT gives kind "NotFound" plus its errno, while a timed_out error with os_error 0 gives
// just kind "TimedOut".
Value io_error(const platform::Error& error) {
    Fields fields;
    const std::string_view kind =
        error.os_error != 0 ? errno_kind_name(error.os_error) : platform_kind_name(error.kind);
    fields.add("kind", Value::text(id(kind)));
    if (error.os_error != 0) fields.add("errno", Value::i64(error.os_error));
    return Value::fields(std::move(fields));
}

}  // namespace value

Value id_value(std::string_view text) { return Value::text(value::id(text)); }

}  // namespace pemu::telemetry
