#pragma once
// The records proto-probe knows, each registered from a file of its family
// with one line: PEMU_PROBE_RECORD(TerminalProgress) for a record of
// pemu::proto, or PEMU_PROBE_RECORD_AS("Name", some::Type) for any other.

#include <string>
#include <string_view>
#include <vector>

namespace pemu::probe {

struct Outcome {
  bool ok = false;
  std::string text;  // the written record, or the error's display text
};

using Operation = Outcome (*)(std::string_view input);

struct Entry {
  std::string name;
  Operation read_bytes;
  Operation read_value;
  Operation read_buffered;
  Operation write_text;
  Operation write_value;
  Operation write_count;
  Operation write_pretty;
  Operation schema;           // input unused
  Operation default_written;  // a default-made record as written; input unused
  // Reads the input, then reads what was written back through text, a
  // parsed value and buffered content (and the sorted value through a
  // parsed value): ok with the written text when every read gives the same
  // record, else the form that differs.
  Operation round_trip;
};

std::vector<Entry>& registry();
const Entry* find(std::string_view name);
bool add(Entry entry);

}  // namespace pemu::probe

#if __has_include("pemu/record/record.hpp")
#include "probe_record.hpp"
#endif
