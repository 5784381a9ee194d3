// proto-probe: reads JSON from standard input and prints what the JSON core
// and the record frame make of it, so both can be checked from a shell.
//
//   proto-probe parse
//   proto-probe read <Record> --from bytes|value|buffered
//   proto-probe write <Record> --to text|value|count|pretty
//   proto-probe schema <Record>
//   proto-probe schemas      (every record: {"name","schema","default"} per line)
//   proto-probe roundtrip <Record>   (reads back what it wrote, in every form)
//   proto-probe roundtrips   (the same for every record's default-made value)
//
// Success prints the result and a line feed, exit status 0; a read error
// prints its exact text on standard output, exit status 1.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "probe_registry.hpp"
#include "stdin_text.hpp"

namespace pemu::probe::control {
// proto-probe control: one control line read and written back.
std::optional<int> run(int argc, char** argv);
}  // namespace pemu::probe::control

namespace pemu::probe::files {
// The file-side commands (paths, atomic writes, include updates, naming).
std::optional<int> run(int argc, char** argv);
}  // namespace pemu::probe::files
namespace pemu::probe::methods {
// b64 enc|dec.
std::optional<int> run(int argc, char** argv);
}  // namespace pemu::probe::methods
namespace pemu::probe::workspace {
// layout.
std::optional<int> run(int argc, char** argv);
}  // namespace pemu::probe::workspace

namespace pemu::probe::terminal_wire {
// grid recode, frames and mouse-wheel over the terminal wire codecs.
std::optional<int> run(int argc, char** argv);
}  // namespace pemu::probe::terminal_wire

namespace pemu::probe::remote_pty {
// remote-frames, remote-encode and grid-digest over the remote-PTY codec.
std::optional<int> run(int argc, char** argv);
}  // namespace pemu::probe::remote_pty

namespace {


int usage() {
  std::fputs(
      "usage: proto-probe parse\n"
      "       proto-probe control\n"
      "       proto-probe read <Record> --from bytes|value|buffered\n"
      "       proto-probe write <Record> --to text|value|count|pretty\n"
      "       proto-probe records\n"
      "       proto-probe schema <Record>\n"
      "       proto-probe schemas\n"
      "       proto-probe roundtrip <Record>\n"
      "       proto-probe roundtrips\n"
      "       proto-probe b64 enc|dec\n"
      "       proto-probe layout\n"
      "       proto-probe paths|packaged-resources|atomic-write|include-add|include-store|\n"
      "                   include-load|name-user|name-agent ...\n"
      "       proto-probe grid recode|frames|mouse-wheel ...\n"
      "       proto-probe remote-frames|remote-encode <Message>|grid-digest KEYHEX COLS\n",
      stderr);
  return 2;
}

int emit(const pemu::probe::Outcome& out) {
  std::fwrite(out.text.data(), 1, out.text.size(), stdout);
  std::fputc('\n', stdout);
  return out.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (auto status = pemu::probe::files::run(argc, argv)) return *status;
  if (auto status = pemu::probe::methods::run(argc, argv)) return *status;
  if (auto status = pemu::probe::workspace::run(argc, argv)) return *status;
  if (auto status = pemu::probe::terminal_wire::run(argc, argv)) return *status;
  if (auto status = pemu::probe::remote_pty::run(argc, argv)) return *status;
  const std::string_view command = argv[1];
  if (auto status = pemu::probe::control::run(argc, argv)) return *status;
  if (command == "parse" && argc == 2) {
    const std::string input = pemu::probe::read_all_stdin();
    auto v = pemu::json::parse(input);
    if (!v) return emit({false, v.error().display()});
    return emit({true, pemu::json::to_text(*v)});
  }
  if (command == "records" && argc == 2) {
    for (const auto& entry : pemu::probe::registry()) std::printf("%s\n", entry.name.c_str());
    return 0;
  }
  if (command == "schemas" && argc == 2) {
    for (const auto& entry : pemu::probe::registry()) {
      std::printf("{\"name\":%s,\"schema\":%s,\"default\":%s}\n",
                  pemu::json::to_text(pemu::json::Value(entry.name)).c_str(), entry.schema({}).text.c_str(),
                  entry.default_written({}).text.c_str());
    }
    return 0;
  }
  if (command == "roundtrips" && argc == 2) {
    // Every record's default-made value, one line each: name, then ok or
    // the form whose read differs.
    int status = 0;
    for (const auto& entry : pemu::probe::registry()) {
      const pemu::probe::Outcome r = entry.round_trip(entry.default_written({}).text);
      std::printf("%s %s %s\n", entry.name.c_str(), r.ok ? "ok" : "differs", r.text.c_str());
      if (!r.ok) status = 1;
    }
    return status;
  }
  if (command == "roundtrip" && argc == 3) {
    const pemu::probe::Entry* entry = pemu::probe::find(argv[2]);
    if (!entry) {
      std::fprintf(stderr, "proto-probe: unknown record %s\n", argv[2]);
      return 2;
    }
    return emit(entry->round_trip(pemu::probe::read_all_stdin()));
  }
  if (command == "schema" && argc == 3) {
    const pemu::probe::Entry* entry = pemu::probe::find(argv[2]);
    if (!entry) {
      std::fprintf(stderr, "proto-probe: unknown record %s\n", argv[2]);
      return 2;
    }
    return emit(entry->schema({}));
  }
  if ((command == "read" || command == "write") && argc == 5) {
    const std::string_view name = argv[2];
    const std::string_view flag = argv[3];
    const std::string_view form = argv[4];
    const pemu::probe::Entry* entry = pemu::probe::find(name);
    if (!entry) {
      std::fprintf(stderr, "proto-probe: unknown record %s\n", argv[2]);
      return 2;
    }
    const std::string input = pemu::probe::read_all_stdin();
    if (command == "read" && flag == "--from") {
      if (form == "bytes") return emit(entry->read_bytes(input));
      if (form == "value") return emit(entry->read_value(input));
      if (form == "buffered") return emit(entry->read_buffered(input));
    }
    if (command == "write" && flag == "--to") {
      if (form == "text") return emit(entry->write_text(input));
      if (form == "value") return emit(entry->write_value(input));
      if (form == "count") return emit(entry->write_count(input));
      if (form == "pretty") return emit(entry->write_pretty(input));
    }
  }
  return usage();
}
