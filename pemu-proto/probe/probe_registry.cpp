/*
 * Keeps the one list of record entries, which add fills during static initialization and find
 * searches by name.
 */
#include "probe_registry.hpp"

namespace pemu::probe {

std::vector<Entry>& registry() {
  // Built on the first call, so add works from any file's static initializer, whichever file is
  // initialized first.
  static std::vector<Entry> entries;
  return entries;
}

const Entry* find(std::string_view name) {
  for (const Entry& e : registry()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool add(Entry entry) {
  registry().push_back(std::move(entry));
  return true;
}

}  // namespace pemu::probe
