// The programs a user let a script run: remembered answers in the state
// folder's script-grants.json, and the question on the terminal.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/files/paths.hpp"
#include "pemu/script/driver.hpp"
#include "pemu/script/engine.hpp"

namespace pemu::script::driver::grants {

namespace {

json::Value empty_document() {
  json::Object doc;
  doc.insert_or_assign("grants", json::Value(json::Array{}));
  return json::Value(std::move(doc));
}

std::string joined(const std::vector<std::string>& names, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += between;
    out += names[i];
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<std::filesystem::path> default_store() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return proto::paths::state_dir(*home) / std::string(file_name);
}

json::Value read(const std::filesystem::path& store) {
  auto text = platform::read_file(store.string());
  if (!text) return empty_document();
  auto doc = json::parse(*text);
  if (!doc) return empty_document();
  return std::move(*doc);
}

bool remembered(const std::filesystem::path& store, std::string_view digest,
                const std::vector<std::string>& programs) {
  if (programs.empty()) return true;
  const json::Value doc = read(store);
  std::vector<std::string> granted;
  const json::Value* list = doc.find("grants");
  if (list && list->is_array()) {
    for (const auto& entry : list->as_array()) {
      const json::Value* d = entry.find("digest");
      const json::Value* exec = entry.find("exec");
      if (!d || !d->is_string() || d->as_string() != digest || !exec || !exec->is_array()) continue;
      for (const auto& p : exec->as_array())
        if (p.is_string()) granted.push_back(p.as_string());
    }
  }
  if (granted.empty()) return false;
  for (const auto& p : programs)
    if (std::find(granted.begin(), granted.end(), p) == granted.end()) return false;
  return true;
}

std::expected<void, std::string> remember(const std::filesystem::path& store, const GrantRequest& request,
                                          const std::vector<std::string>& programs) {
  json::Value doc = read(store);
  const json::Value* list = doc.find("grants");
  if (!list || !list->is_array()) doc = empty_document();
  json::Array exec;
  for (const auto& p : programs) exec.emplace_back(p);
  json::Object entry;
  entry.insert_or_assign("digest", json::Value(request.digest));
  entry.insert_or_assign("exec", json::Value(std::move(exec)));
  entry.insert_or_assign("script", json::Value(request.script));
  doc.as_object()["grants"].as_array().emplace_back(std::move(entry));
  if (store.has_parent_path()) {
    if (auto made = platform::private_files::create_dir_all(store.parent_path().string()); !made)
      return std::unexpected(made.error().message);
  }
  // Written whole under a temporary name and renamed over the file, so a
  // second script doing the same never leaves half a file behind.
  const std::string temporary = store.string() + ".tmp-" + std::to_string(::getpid());
  if (auto written = platform::private_files::replace_via(temporary, store.string(), json::to_pretty(doc)); !written)
    return std::unexpected(written.error().message);
  return {};
}

Answer answer_of(std::string_view line) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  std::string lower(line);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "y" || lower == "yes") return Answer::once;
  if (lower == "a" || lower == "always") return Answer::always;
  return Answer::no;
}

Answer ask(std::string_view script, const std::vector<std::string>& programs, const RunEnd* end) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return Answer::unavailable;
  const int reader = ::fcntl(tty, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) {
    ::close(tty);
    return Answer::unavailable;
  }
  const std::string prompt = std::string(script) + " asks to run: " + joined(programs, ", ") +
                             "\nAllow? [y] this run, [a] always for this version of the file, [N] no: ";
  (void)platform::write_all(tty, prompt);
  std::string line;
  bool failed = false;
  bool cut = false;
  for (;;) {
    if (end) {
      // Looked at between waits for the answer: an interrupt or the run
      // time must not wait for a user who is gone.
      pollfd fd{reader, POLLIN, 0};
      const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(engine::end_step);
      const int ready = ::poll(&fd, 1, static_cast<int>(step.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (end->due(Clock::now())) {
        end->note_cut();
        cut = true;
        break;
      }
      if (ready == 0) continue;
    }
    char buffer[8192];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl + 1);
      break;
    }
  }
  // The question's line ends, so that what comes next starts on its own.
  if (cut) (void)platform::write_all(tty, "\n");
  ::close(reader);
  ::close(tty);
  if (cut) return Answer::no;
  if (failed || !platform::utf8::valid(line)) return Answer::unavailable;
  return answer_of(line);
}

std::string hint(std::string_view script, const std::vector<std::string>& programs) {
  return "pemutal: " + std::string(script) + " asks to run " + joined(programs, ", ") + "; allow it with --allow-exec " +
         joined(programs, " --allow-exec ") + ", or run it from a terminal to be asked";
}

}  // namespace pemu::script::driver::grants
