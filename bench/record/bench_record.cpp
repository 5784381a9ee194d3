// Session-like records (~3 KB, two pull requests with checks and
// discussion each) read straight from bytes, read through a parsed value,
// written as text and counted; nlohmann-json's DOM parse of the same bytes
// in the same run as the yardstick.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"

namespace bench {

using namespace pemu;

// The structs are ordered from the inside out, because a record that holds another in a vector or
// optional needs its type first. Check and Discussion therefore come before PullRequest, and
// Session is last.
struct Check {
  std::string name, result;
  std::optional<std::string> detail, url;
};
// Followed by a semicolon the macro only declares the type's description. The definition with the
// field list comes further down, under the same macro with a body.
PEMU_RECORD(Check);
struct Discussion {
  std::string kind, author, body;
  std::optional<std::string> state;
  std::optional<double> created_at;
  std::optional<std::string> url;
};
PEMU_RECORD(Discussion);
// The plain numbers and the flag have initializers, so a PullRequest made without reading JSON
// starts with zeros and false instead of indeterminate values. The strings and optionals start
// empty by themselves.
struct PullRequest {
  std::string url;
  std::int64_t number = 0;
  std::optional<std::string> title, author, body;
  std::string state;
  bool is_draft = false;
  std::int64_t additions = 0, deletions = 0, changed_files = 0, comment_count = 0, review_count = 0;
  std::int64_t checks_passed = 0, checks_failed = 0, checks_pending = 0;
  std::optional<std::vector<Check>> checks;
  std::optional<std::vector<Discussion>> discussion;
  double fetched_at = 0;
};
PEMU_RECORD(PullRequest);
struct Evidence {
  // Held as a JSON value instead of a typed member, so this benchmark does not depend on the shape
  // of the status. Session does the same for its kind and status.
  json::Value status;
  std::string source;
  double signal_at = 0;
  bool startup_grace = false, anti_flicker = false;
  std::optional<std::string> manifest_id, manifest_version;
};
PEMU_RECORD(Evidence);
struct Caps {
  bool resume = false, fork = false, archive = false, send_text = false, quick_approve = false, reliable = false;
};
PEMU_RECORD(Caps);
struct Port {
  std::int64_t port = 0;
  std::string process_name;
};
PEMU_RECORD(Port);
// The pids and the start times are separate lists, and only the second is optional. Nothing in
// this struct ties their lengths together.
struct Hibernation {
  double since = 0;
  std::string reason;
  std::vector<std::int32_t> tree_pids;
  std::optional<std::vector<std::int64_t>> tree_start_times;
};
PEMU_RECORD(Hibernation);
struct Progress {
  // An unsigned byte can hold 0 to 255, so the type alone does not keep the percentage at or below
  // 100.
  std::string state;
  std::uint8_t percent = 0;
};
PEMU_RECORD(Progress);
// The top-level record: one corpus document is read into one Session, and the other structs are
// reached through it. This makes a single read exercise nested records, optional ones, lists of
// records and raw JSON values together.
struct Session {
  std::string id;
  json::Value kind;
  std::string cwd, project_id;
  std::optional<std::string> worktree_path, git_branch;
  std::string title;
  std::int64_t title_source = 0;
  std::optional<std::string> originating_prompt;
  json::Value status;
  std::optional<Evidence> evidence;
  std::string resumability;
  std::optional<Caps> capabilities;
  double created_at = 0, updated_at = 0;
  bool pinned = false;
  // The optional around the vector keeps a missing list apart from an empty one, a difference that
  // a plain vector could not hold.
  std::optional<std::vector<PullRequest>> pull_requests;
  std::optional<std::vector<Port>> ports;
  std::optional<Hibernation> hibernation;
  std::optional<Progress> progress;
};
PEMU_RECORD(Session);

// Ties each JSON key to a member pointer. The description is a static local, so it is built on the
// first call only, and the benchmarks do not pay for building it again with each record. The
// strings are the names used in the JSON, so a C++ member can be renamed freely while its key has
// to stay as the corpus has it.
PEMU_RECORD(Check) {
  static const record::RecordDesc d = record::Record<Check>("PrCheck")
                                          .field("name", &Check::name)
                                          .field("result", &Check::result)
                                          .field("detail", &Check::detail)
                                          .field("url", &Check::url);
  return d;
}
// The key and the member name may differ: created_at goes by createdAt. The name given to the
// record, PrDiscussionItem, also differs from the C++ type.
PEMU_RECORD(Discussion) {
  static const record::RecordDesc d = record::Record<Discussion>("PrDiscussionItem")
                                          .field("kind", &Discussion::kind)
                                          .field("author", &Discussion::author)
                                          .field("body", &Discussion::body)
                                          .field("state", &Discussion::state)
                                          .field("createdAt", &Discussion::created_at)
                                          .field("url", &Discussion::url);
  return d;
}
// Most of the counters here share the type std::int64_t, so pairing a key with the wrong one, say
// checksFailed with checks_passed, would still compile and show only in the values.
PEMU_RECORD(PullRequest) {
  static const record::RecordDesc d = record::Record<PullRequest>("PullRequestStatus")
                                          .field("url", &PullRequest::url)
                                          .field("number", &PullRequest::number)
                                          .field("title", &PullRequest::title)
                                          .field("author", &PullRequest::author)
                                          .field("body", &PullRequest::body)
                                          .field("state", &PullRequest::state)
                                          .field("isDraft", &PullRequest::is_draft)
                                          .field("additions", &PullRequest::additions)
                                          .field("deletions", &PullRequest::deletions)
                                          .field("changedFiles", &PullRequest::changed_files)
                                          .field("commentCount", &PullRequest::comment_count)
                                          .field("reviewCount", &PullRequest::review_count)
                                          .field("checksPassed", &PullRequest::checks_passed)
                                          .field("checksFailed", &PullRequest::checks_failed)
                                          .field("checksPending", &PullRequest::checks_pending)
                                          .field("checks", &PullRequest::checks)
                                          .field("discussion", &PullRequest::discussion)
                                          .field("fetchedAt", &PullRequest::fetched_at);
  return d;
}
// The two flags and the two manifest strings carry the record::defaulted mark, while status,
// source and signalAt do not. The flags also have shorter member names than their keys:
// startup_grace is startupGraceActive.
PEMU_RECORD(Evidence) {
  static const record::RecordDesc d = record::Record<Evidence>("StatusEvidence")
                                          .field("status", &Evidence::status)
                                          .field("source", &Evidence::source)
                                          .field("signalAt", &Evidence::signal_at)
                                          .field("startupGraceActive", &Evidence::startup_grace, record::defaulted)
                                          .field("antiFlickerActive", &Evidence::anti_flicker, record::defaulted)
                                          .field("manifestId", &Evidence::manifest_id, record::defaulted)
                                          .field("manifestVersion", &Evidence::manifest_version, record::defaulted);
  return d;
}
// Only fork is marked as defaulted. All six members are bool, so a mismatched pair would not be
// caught by the compiler; note that reliable goes by the key reliableCompletion.
PEMU_RECORD(Caps) {
  static const record::RecordDesc d = record::Record<Caps>("SessionCapabilities")
                                          .field("resume", &Caps::resume)
                                          .field("fork", &Caps::fork, record::defaulted)
                                          .field("archive", &Caps::archive)
                                          .field("sendText", &Caps::send_text)
                                          .field("quickApprove", &Caps::quick_approve)
                                          .field("reliableCompletion", &Caps::reliable);
  return d;
}
PEMU_RECORD(Port) {
  static const record::RecordDesc d =
      record::Record<Port>("PortInfo").field("port", &Port::port).field("processName", &Port::process_name);
  return d;
}
// treeStartTimes is both optional in the struct and marked as defaulted here. The two are set
// separately, and other optionals, such as those of Check, lack the mark.
PEMU_RECORD(Hibernation) {
  static const record::RecordDesc d = record::Record<Hibernation>("HibernationInfo")
                                          .field("since", &Hibernation::since)
                                          .field("reason", &Hibernation::reason)
                                          .field("treePids", &Hibernation::tree_pids)
                                          .field("treeStartTimes", &Hibernation::tree_start_times, record::defaulted);
  return d;
}
PEMU_RECORD(Progress) {
  static const record::RecordDesc d = record::Record<Progress>("TerminalProgress")
                                          .field("state", &Progress::state)
                                          .field("percent", &Progress::percent);
  return d;
}
// Several keys can't be derived from the member names: project_id is projectID with a capital D,
// evidence is statusEvidence, ports is listeningPorts and progress is terminalProgress. A new
// member needs a line here as well as in the struct, since the description knows only the fields
// listed.
PEMU_RECORD(Session) {
  static const record::RecordDesc d = record::Record<Session>("SessionRecord")
                                          .field("id", &Session::id)
                                          .field("kind", &Session::kind)
                                          .field("cwd", &Session::cwd)
                                          .field("projectID", &Session::project_id)
                                          .field("worktreePath", &Session::worktree_path)
                                          .field("gitBranch", &Session::git_branch)
                                          .field("title", &Session::title)
                                          .field("titleSource", &Session::title_source)
                                          .field("originatingPrompt", &Session::originating_prompt, record::defaulted)
                                          .field("status", &Session::status)
                                          .field("statusEvidence", &Session::evidence, record::defaulted)
                                          .field("resumability", &Session::resumability)
                                          .field("capabilities", &Session::capabilities, record::defaulted)
                                          .field("createdAt", &Session::created_at)
                                          .field("updatedAt", &Session::updated_at)
                                          .field("pinned", &Session::pinned)
                                          .field("pullRequests", &Session::pull_requests)
                                          .field("listeningPorts", &Session::ports)
                                          .field("hibernation", &Session::hibernation)
                                          .field("terminalProgress", &Session::progress, record::defaulted);
  return d;
}

// Built once and then shared, so the reading benchmarks work on the very same bytes and their
// rates can be compared directly.
const std::vector<std::string>& corpus() {
  static const auto docs = bench_corpus::records(1000);
  return docs;
}

// The direct path: the caller builds no JSON value in between. One iteration goes through the
// whole corpus, so a reported time of 5 ms over 1000 documents would mean 5 microseconds a
// document.
void BM_RecordFromBytes(benchmark::State& state) {
  const auto& docs = corpus();
  for (auto _ : state) {
    for (const auto& d : docs) {
      auto r = record::read_bytes<Session>(d);
      // A document that does not fit the record marks the benchmark as failed with the reader's
      // own message, so a mismatch between corpus and field lists shows up here and not as a fast
      // time.
      if (!r) state.SkipWithError(r.error().display().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  // The library wants the total over the whole run, hence the corpus size times the number of
  // iterations.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bench_corpus::total_bytes(docs)));
}
BENCHMARK(BM_RecordFromBytes);

// Takes two steps, text to value and value to record. Beside BM_RecordFromBytes it shows what the
// detour through a value costs. Both v and r are destroyed inside the loop, so freeing them is
// part of the measured time.
void BM_RecordThroughValue(benchmark::State& state) {
  const auto& docs = corpus();
  for (auto _ : state) {
    for (const auto& d : docs) {
      auto v = json::parse(d);
      auto r = record::read_value<Session>(*v);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bench_corpus::total_bytes(docs)));
}
BENCHMARK(BM_RecordThroughValue);

// Stops at the DOM and fills no struct, so the direct read is compared with a peer that does less
// with the result. The DOM's destruction is timed here too.
void BM_NlohmannParse(benchmark::State& state) {
  const auto& docs = corpus();
  for (auto _ : state) {
    for (const auto& d : docs) {
      auto v = nlohmann::json::parse(d);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bench_corpus::total_bytes(docs)));
}
BENCHMARK(BM_NlohmannParse);

// Gives the writing benchmarks their input, in corpus order. It expects each document to read as a
// Session, because the result is dereferenced directly. The returned records are the caller's own,
// so both callers do the reading before their timed loops start.
std::vector<Session> sessions() {
  std::vector<Session> out;
  for (const auto& d : corpus()) out.push_back(*record::read_bytes<Session>(d));
  return out;
}

void BM_RecordWriteText(benchmark::State& state) {
  const auto all = sessions();
  std::size_t bytes = 0;
  // An untimed pass adds up the size of the output. The rate is based on what is written and not
  // on the corpus size, because the text written for a record need not be as long as the document
  // it was read from.
  for (const auto& s : all) bytes += record::write_text(s).size();
  for (auto _ : state) {
    for (const auto& s : all) {
      // The string is made anew for each record, so its allocation and release belong to the
      // measured cost.
      auto t = record::write_text(s);
      benchmark::DoNotOptimize(t);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RecordWriteText);

// Runs over the same records as BM_RecordWriteText but keeps only a number for each, so comparing
// the times of the two shows what producing the text adds. The byte total for the rate comes from
// write_count itself, again before the timed loop.
void BM_RecordWriteCount(benchmark::State& state) {
  const auto all = sessions();
  std::size_t bytes = 0;
  for (const auto& s : all) bytes += record::write_count(s);
  for (auto _ : state) {
    // The count is not used otherwise, and without DoNotOptimize the compiler could remove the
    // call.
    for (const auto& s : all) benchmark::DoNotOptimize(record::write_count(s));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RecordWriteCount);

}  // namespace bench

BENCHMARK_MAIN();
