// The Kokoro file set and its download, against a loopback HTTP server that
// serves small files: what is missing, progress, placing only verified
// files, every failure's message and status, and the built-in table's
// refusal to fetch files it has no digest for.

#include "pemu/voice/kokoro.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "pemu/platform/sha256.hpp"
#include "pemu/test/temp_dir.hpp"
#include "voice_test_support.hpp"

namespace pemu::voice {
namespace {

namespace fs = std::filesystem;
using kokoro_files::Asset;
using kokoro_files::Table;

// Runs the download command in forked children against an HTTP server inside the test process,
// then compares output, exit status, folder contents and the server's request log. SmallFiles
// builds a consistent set in which each Asset carries the URL, digest and size of the body served
// for it; a test then breaks one part by serving another Reply or by editing a copy of the Table.
// The server thread and the test share the reply map and the log under one mutex. The log grows
// across runs until forget_requests, so tests with several runs must allow for that.
struct Reply {
    int status = 200;
    std::string body;
    std::optional<std::size_t> cut;  // close the connection after this many body bytes
    std::string location;            // a Location header, for redirects
};

// One connection at a time on 127.0.0.1, answering each request target
// from a map; unknown targets get 404.
class LoopbackServer {
  public:
    LoopbackServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below writes the
        // chosen port back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The steps depend on each other and stop at the first failure. Listening starts before
        // the constructor returns, so a client may connect at once and wait in the queue. A
        // constructor has no result to report a failure with, and no test could go on without the
        // server, hence the abort.
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        // Started last, when the listener and the port are set, because loop uses the listener
        // straight away.
        thread_ = std::thread([this] { loop(); });
    }
    // The order matters. The flag is set first, so that when shutdown wakes the blocked accept4
    // the loop sees it and ends. The descriptor is closed only after the join; closed earlier, its
    // number could be reused while the thread still accepts on it.
    ~LoopbackServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // There is no slash at the end, as the targets appended to it begin with one.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Replaces an earlier reply for the same target, also while the server runs, so a test can
    // break a file for one run and restore it for the next.
    void serve(const std::string& target, Reply reply) {
        const std::lock_guard lock(mutex_);
        replies_[target] = std::move(reply);
    }
    // Returns a copy made under the lock, so the caller can compare it while the server thread
    // goes on appending.
    std::vector<std::string> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    void forget_requests() {
        const std::lock_guard lock(mutex_);
        requests_.clear();
    }

  private:
    // Connections are answered in turn on this one thread, so the log has the order in which they
    // were accepted. A failed accept goes back to test the flag, which is how the destructor's
    // shutdown ends the loop.
    void loop() {
        while (!stopping_) {
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            answer(peer);
            ::close(peer);
        }
    }
    // send may take only part of the bytes, hence the loop. A client that gives up early closes
    // its end; MSG_NOSIGNAL turns that into an error return, where SIGPIPE would end the whole
    // test process.
    static void send_all(int peer, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void answer(int peer) {
        // Five seconds without data make recv fail. Otherwise a silent client would hold the only
        // thread, and the destructor would wait in join for ever.
        timeval limit{5, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string head;
        char buffer[4096];
        // The request head may arrive in several pieces, so reading goes on until the blank line
        // that ends it. A client that closes or times out before that gets no answer and leaves no
        // entry in the log.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // The target lies between the first two spaces. For "GET /store/model HTTP/1.1" start is 4
        // and the next space is at 16, which gives the 12 characters "/store/model". A query
        // string stays part of the target.
        const std::size_t start = head.find(' ') + 1;
        const std::string target = head.substr(start, head.find(' ', start) - start);
        Reply reply{404, "", std::nullopt, ""};
        {
            // The reply is copied and the lock released before anything is sent, so a slow client
            // does not hold up serve or requests in the test thread.
            const std::lock_guard lock(mutex_);
            requests_.push_back(target);
            if (auto found = replies_.find(target); found != replies_.end()) reply = found->second;
        }
        // Content-Length states the whole body even when the reply is cut short. That mismatch is
        // what lets the client notice a broken transfer instead of taking the part for the file.
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\n" +
                          "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" +
                          "Connection: close\r\n";
        if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
        out += "\r\n";
        send_all(peer, out);
        // In chunks, so the client reports progress along the way.
        std::string_view body = reply.body;
        if (reply.cut) body = body.substr(0, *reply.cut);
        while (!body.empty()) {
            const std::size_t chunk = std::min<std::size_t>(body.size(), 8192);
            send_all(peer, body.substr(0, chunk));
            body.remove_prefix(chunk);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    // Atomic, as the destructor writes it and the server thread reads it without taking the mutex.
    std::atomic<bool> stopping_{false};
    // Mutable so that the const method requests can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A status of -1 means that the child did not exit by itself, for example because a signal ended
// it.
struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

// The command in a child process, since every failure ends the process.
Outcome download(const std::vector<std::string>& args, const Table& table,
                 const char* base_url = nullptr) {
    // Output goes to files because the parent reads it only after the child has ended; a pipe that
    // filled up meanwhile would block both.
    const pemu::test::TempDir io{"pemu-kokoro-io"};
    const std::string out_path = io / "out";
    const std::string err_path = io / "err";
    // Text still waiting in stdio buffers would be copied into the child by fork and then flushed
    // into its captured output.
    std::fflush(nullptr);
    // Only the calling thread exists in the child. The server thread goes on in the parent and
    // answers the child's requests from there.
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 100 is one that no test expects, so a failure to set up the capture is not
        // mistaken for a result of the command.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(100);
        // The variable is set or removed explicitly, because the child inherits the environment
        // and a value left there would redirect every location. Doing this in the child leaves the
        // parent's environment as it was.
        if (base_url != nullptr) {
            ::setenv(kokoro_base_url_variable, base_url, 1);
        } else {
            ::unsetenv(kokoro_base_url_variable);
        }
        run_kokoro_download(args, table);
        // This point is reached only when the command returns, that is, on success. _exit skips
        // exit handlers inherited from the test program but also the flushing of stdio, so stdout
        // is flushed by hand; stderr is not buffered.
        std::fflush(stdout);
        ::_exit(0);
    }
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    return Outcome{pemu::test::file_bytes(out_path), pemu::test::file_bytes(err_path),
                   WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1};
}

// Every entry under the folder, as relative paths, sorted.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> found;
    // With an error code in place of exceptions a folder that does not exist gives an empty list,
    // which a comparison can report as an ordinary mismatch.
    std::error_code ignored;
    for (fs::recursive_directory_iterator it(folder, ignored), end; it != end;
         it.increment(ignored)) {
        found.push_back(fs::relative(it->path(), folder).string());
    }
    // Directory iteration has no defined order.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A newline at the end of the text adds no empty line, so back() is the last line printed.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file set of small files, each served by the server at "/files/<name>".
struct SmallFiles {
    LoopbackServer server;
    pemu::test::TempDir dir{"pemu-kokoro"};
    Table table;
    std::map<std::string, std::string> bodies;  // asset name -> contents

    Asset add(const std::string& name, std::string body) {
        const std::string target = "/files/" + name;
        Asset asset{name, server.base() + target, platform::sha256_hex(body),
                    static_cast<std::int64_t>(body.size())};
        // The body is copied into the reply here and moved into the map on the next line; the
        // other way round the server would get an emptied string.
        server.serve(target, Reply{200, body, std::nullopt, ""});
        bodies[name] = std::move(body);
        return asset;
    }
    SmallFiles() {
        table.runtime = add("runtime/libonnxruntime.so.1.31.0", std::string(20000, 'r'));
        std::string model;
        // Stops with the first line that reaches 300000 bytes. The model is thus by far the
        // largest part of the job and gives the progress test many steps to look at. The numbered
        // lines make each stretch different, so a lost or swapped part changes the digest.
        for (int i = 0; model.size() < 300000; ++i)
            model += "model line " + std::to_string(i) + "\n";
        table.model = add("model_quantized.onnx", model);
        // The table is keyed by the bare voice name, while the asset's own name is its path below
        // the folder.
        for (const std::string name : {"af_heart", "af_bella", "am_puck", "bf_emma", "bm_george"}) {
            table.voices.emplace(
                name, add("voices/" + name + ".bin", "voice " + name + std::string(5000, 'v')));
        }
        // Gold comes before silver, the order in which the tests expect them to be fetched.
        table.american_lexicons = {add("lexicon/us_gold.json", R"({"hello":"həlˈO"})"),
                                   add("lexicon/us_silver.json", "{}")};
        table.british_lexicons = {add("lexicon/gb_gold.json", R"({"hello":"hɛlˈQ"})"),
                                  add("lexicon/gb_silver.json", "{}")};
    }
    // Nothing here creates this folder, so a test can check that a refused run did not create it
    // either.
    std::string folder() const { return dir / "models"; }
    std::vector<std::string> args(const std::string& voice) const {
        return {"--dir", folder(), "--voice", voice};
    }
    // at throws for a name that was not added, so a misspelt name fails the test instead of
    // counting as zero bytes.
    std::int64_t size_of(const std::vector<std::string>& names) const {
        std::int64_t total = 0;
        for (const auto& name : names) total += static_cast<std::int64_t>(bodies.at(name).size());
        return total;
    }
};

// In download order: runtime, model, voice, then the two lexicons. Several tests pick files by
// index, so the order is part of what they check.
const std::vector<std::string> american_set = {"runtime/libonnxruntime.so.1.31.0",
                                               "model_quantized.onnx", "voices/af_heart.bin",
                                               "lexicon/us_gold.json", "lexicon/us_silver.json"};

std::vector<std::string> names_of(const std::vector<Asset>& assets) {
    std::vector<std::string> names;
    for (const auto& asset : assets) names.push_back(asset.name);
    return names;
}

// Gives the request targets that SmallFiles registered, for comparison with the server's log:
// "lexicon/us_gold.json" becomes "/files/lexicon/us_gold.json".
std::vector<std::string> targets_of(const std::vector<std::string>& names) {
    std::vector<std::string> targets;
    for (const auto& name : names) targets.push_back("/files/" + name);
    return targets;
}

// Compared as a whole, both for the forked command and for the real program in the last test.
const std::string usage = "pemu-voice: usage: pemu-voice kokoro-download --dir DIR --voice NAME\n";

TEST(KokoroDownload, ArgumentsWithoutAFolderOrAKnownVoiceAreAUsageError) {
    SmallFiles files;
    const std::string dir = files.folder();
    const std::vector<std::string> cases[] = {
        {},
        {"--voice", "af_heart"},
        {"--dir", dir},
        {"--dir", dir, "--voice", "af_nicole"},  // a name this table does not have
        {"--dir", dir, "--voice", "AF_HEART"},
        {"--dir", dir, "--voice"},  // the option word last has no value
        {"--voice", "af_heart", "--dir"},
        {"--dir", "", "--voice", "af_heart"},  // an empty folder would mean the root
        {"--dir", dir, "--voice", "nobody", "--voice", "af_heart"},  // the first value counts
    };
    for (const auto& args : cases) {
        const auto run = download(args, files.table);
        EXPECT_EQ(run.status, 64) << ::testing::PrintToString(args);
        EXPECT_EQ(run.err, usage) << ::testing::PrintToString(args);
        EXPECT_EQ(run.out, "") << ::testing::PrintToString(args);
    }
    // Arguments are judged before any side effect: no request was sent and no folder was made in
    // any of the cases.
    EXPECT_TRUE(files.server.requests().empty());
    EXPECT_FALSE(fs::exists(dir));
}

TEST(KokoroDownload, WhatIsMissingGoesByExistenceAlone) {
    SmallFiles files;
    const std::string dir = files.folder();
    // Nothing is on disk yet, so the missing files are the complete set for the voice.
    EXPECT_EQ(names_of(kokoro_files::missing(dir, "af_heart", files.table)), american_set);
    // A British voice shares the runtime and the model and differs in the voice file and the
    // lexicon pair.
    EXPECT_EQ(names_of(kokoro_files::missing(dir, "bm_george", files.table)),
              (std::vector<std::string>{"runtime/libonnxruntime.so.1.31.0", "model_quantized.onnx",
                                        "voices/bm_george.bin", "lexicon/gb_gold.json",
                                        "lexicon/gb_silver.json"}));
    // An unknown voice has no voice file; its lexicons are the American pair.
    EXPECT_EQ(names_of(kokoro_files::assets("xx", files.table)),
              (std::vector<std::string>{"runtime/libonnxruntime.so.1.31.0", "model_quantized.onnx",
                                        "lexicon/us_gold.json", "lexicon/us_silver.json"}));

    // Present: a folder in the runtime's place, an empty model, a damaged voice.
    fs::create_directories(dir + "/runtime/libonnxruntime.so.1.31.0");
    fs::create_directories(dir + "/voices");
    pemu::test::write_file(dir + "/model_quantized.onnx", "");
    pemu::test::write_file(dir + "/voices/af_heart.bin", "damaged");
    EXPECT_EQ(names_of(kokoro_files::missing(dir, "af_heart", files.table)),
              (std::vector<std::string>{"lexicon/us_gold.json", "lexicon/us_silver.json"}));

    fs::create_directories(dir + "/lexicon");
    pemu::test::write_file(dir + "/lexicon/us_gold.json", "x");
    pemu::test::write_file(dir + "/lexicon/us_silver.json", "x");
    // Each file now exists though none matches its digest. The run has nothing to fetch, prints no
    // progress line and leaves the damaged voice as it is, since digests are checked on files it
    // downloads.
    const auto run = download(files.args("af_heart"), files.table);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ready\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(files.server.requests().empty());
    EXPECT_EQ(pemu::test::file_bytes(dir + "/voices/af_heart.bin"), "damaged");
}

// Both counts are bytes over the whole job, not over a single file.
struct Progress {
    std::int64_t done;
    std::int64_t total;
};

std::vector<Progress> progress_lines(const std::vector<std::string>& lines) {
    std::vector<Progress> found;
    for (const auto& line : lines) {
        long long done = 0;
        long long total = 0;
        char end = 0;
        // The extra character at the end makes the match strict: a line with anything after the
        // second number converts three items, not two, and is left out. The caller compares counts
        // to find such lines.
        if (std::sscanf(line.c_str(), "progress %lld %lld%c", &done, &total, &end) == 2) {
            found.push_back({done, total});
        }
    }
    return found;
}

TEST(KokoroDownload, FetchesEveryMissingFileInOrderWithProgressAndEndsReady) {
    SmallFiles files;
    const std::string dir = files.folder();
    const auto run = download(files.args("af_heart"), files.table);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Each file is requested once, in the order of the set.
    EXPECT_EQ(files.server.requests(), targets_of(american_set));
    for (const auto& name : american_set) {
        EXPECT_EQ(pemu::test::file_bytes(dir + "/" + name), files.bodies[name]) << name;
    }
    // Nothing else is left behind, no temporary file in particular.
    EXPECT_EQ(
        entries(dir),
        (std::vector<std::string>{
            "lexicon", "lexicon/us_gold.json", "lexicon/us_silver.json", "model_quantized.onnx",
            "runtime", "runtime/libonnxruntime.so.1.31.0", "voices", "voices/af_heart.bin"}));

    const auto lines = lines_of(run.out);
    // ASSERT, because back() and the subtraction below need lines to work on.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "ready");
    const auto progress = progress_lines(lines);
    EXPECT_EQ(progress.size(), lines.size() - 1) << run.out;  // every other line is progress
    const std::int64_t total = files.size_of(american_set);
    // After each file a line with the sizes of the files done so far.
    std::vector<std::int64_t> boundaries;
    std::int64_t sum = 0;
    // Running sums of the file sizes, starting with 20000 for the runtime. No file is empty, so
    // the sums rise strictly and a count can match only one boundary.
    for (const auto& name : american_set) boundaries.push_back(sum += files.size_of({name}));
    std::size_t next_boundary = 0;
    // Low enough that the first line of a file passes the two-point check whatever its percentage.
    std::int64_t last_percent = -100;
    std::int64_t last_done = 0;
    int within_files = 0;
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const auto& p = progress[i];
        EXPECT_EQ(p.total, total);
        EXPECT_GE(p.done, last_done);
        last_done = p.done;
        // The last bytes of a file may print a line of their own just before
        // the line for the finished file.
        const bool repeated = i + 1 < progress.size() && progress[i + 1].done == p.done;
        // When two lines carry the same count, the first is held to the step rule below and the
        // second is taken as the line that closes the file.
        if (!repeated && next_boundary < boundaries.size() && p.done == boundaries[next_boundary]) {
            ++next_boundary;
            last_percent = -100;  // the two-point step starts afresh for the next file
            continue;
        }
        ++within_files;
        // Multiplied before dividing, as integer division the other way round would give 0 until
        // the very end.
        const std::int64_t percent = p.done * 100 / total;
        // The step is measured from the last line printed within the same file.
        EXPECT_GE(percent, last_percent + 2) << p.done;
        EXPECT_GE(percent, 1);
        last_percent = percent;
    }
    EXPECT_EQ(next_boundary, boundaries.size()) << run.out;
    // The large model reports along the way, thinned to two points a line.
    EXPECT_GE(within_files, 5) << run.out;
    // Steps of two points allow about 50 lines over the whole job. The rest of the margin covers
    // the step that starts afresh with each of the five files.
    EXPECT_LE(within_files, 60) << run.out;
    EXPECT_EQ(progress.back().done, total);
}

TEST(KokoroDownload, ABritishVoiceFetchesTheBritishLexicons) {
    SmallFiles files;
    const std::string dir = files.folder();
    // The runtime and the model exist beforehand, with contents that would fail their digests, so
    // the job consists of the voice and two lexicons and the total counts just those.
    fs::create_directories(dir + "/runtime/libonnxruntime.so.1.31.0");
    pemu::test::write_file(dir + "/model_quantized.onnx", "present");
    const auto run = download(files.args("bm_george"), files.table);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> fetched = {"voices/bm_george.bin", "lexicon/gb_gold.json",
                                              "lexicon/gb_silver.json"};
    EXPECT_EQ(files.server.requests(), targets_of(fetched));
    const std::int64_t total = files.size_of(fetched);
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 2u);
    // The last progress line reaches the total exactly, just before "ready".
    EXPECT_EQ(lines[lines.size() - 2],
              "progress " + std::to_string(total) + " " + std::to_string(total));
    EXPECT_EQ(lines.back(), "ready");
}

TEST(KokoroDownload, AFileWhoseDigestDiffersIsDeletedAndEndsTheRun) {
    SmallFiles files;
    const std::string dir = files.folder();
    // Served with status 200 and a matching length, so the digest is the only thing that can
    // reject it.
    files.server.serve("/files/voices/af_heart.bin", Reply{200, "not the voice", std::nullopt, ""});
    const auto run = download(files.args("af_heart"), files.table);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pemu-voice: voices/af_heart.bin does not match its pinned SHA-256\n");
    // The line for the finished model comes out before the voice fails, and its total still covers
    // all five files.
    const std::string model_done =
        "progress " + std::to_string(files.size_of({american_set[0], american_set[1]})) + " " +
        std::to_string(files.size_of(american_set)) + "\n";
    EXPECT_NE(run.out.find(model_done), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("ready"), std::string::npos);
    // The files before it stay; no copy of the voice, temporary or placed.
    EXPECT_EQ(entries(dir),
              (std::vector<std::string>{"model_quantized.onnx", "runtime",
                                        "runtime/libonnxruntime.so.1.31.0", "voices"}));
    // The lexicons come after the voice and were not asked for, so the run ended at the mismatch
    // instead of skipping the file.
    EXPECT_EQ(files.server.requests(),
              (targets_of({american_set[0], american_set[1], american_set[2]})));
}

TEST(KokoroDownload, AnAnswerOtherThan200EndsTheRunWithTheFileName) {
    SmallFiles files;
    const std::string dir = files.folder();
    // 204 is in the success range but is refused too: only 200 counts. All three runs share one
    // folder, so the second and third begin at the model.
    for (const int status : {404, 500, 204}) {
        files.server.serve("/files/model_quantized.onnx",
                           Reply{status, "error page", std::nullopt, ""});
        const auto run = download(files.args("af_heart"), files.table);
        EXPECT_EQ(run.status, 1) << status;
        // The message ends after the file name. The client has no error text here, as the exchange
        // itself went well; a transport error adds a colon and its text.
        EXPECT_EQ(run.err, "pemu-voice: download failed: model_quantized.onnx\n") << status;
        EXPECT_EQ(entries(dir),
                  (std::vector<std::string>{"runtime", "runtime/libonnxruntime.so.1.31.0"}))
            << status;
    }
    // Fetched once: later runs found the runtime library in place.
    const auto requests = files.server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/files/" + american_set[0]), 1);
}

TEST(KokoroDownload, ATransportErrorCarriesTheClientsTextAndALaterRunFetchesOnlyWhatIsMissing) {
    SmallFiles files;
    const std::string dir = files.folder();
    const std::string model = files.bodies["model_quantized.onnx"];
    // The head promises the whole model, more than 300000 bytes, but the connection closes after
    // 100000.
    files.server.serve("/files/model_quantized.onnx", Reply{200, model, 100000, ""});
    const auto broken = download(files.args("af_heart"), files.table);
    EXPECT_EQ(broken.status, 1);
    const std::string prefix = "pemu-voice: download failed: model_quantized.onnx: ";
    EXPECT_EQ(broken.err.substr(0, prefix.size()), prefix) << broken.err;
    // The client's wording is left open. More than one character beyond the prefix means at least
    // one of text besides the closing newline.
    EXPECT_GT(broken.err.size(), prefix.size() + 1) << broken.err;
    EXPECT_EQ(broken.err.back(), '\n');
    // The first newline is also the last character, so the message is a single line.
    EXPECT_EQ(broken.err.find('\n'), broken.err.size() - 1);
    EXPECT_EQ(entries(dir),
              (std::vector<std::string>{"runtime", "runtime/libonnxruntime.so.1.31.0"}));

    files.server.serve("/files/model_quantized.onnx", Reply{200, model, std::nullopt, ""});
    // Cleared so that the log below holds the second run alone.
    files.server.forget_requests();
    const auto again = download(files.args("af_heart"), files.table);
    ASSERT_EQ(again.status, 0) << again.err;
    // The runtime was placed by the broken run, so four files remain, beginning with the model,
    // which is fetched again from its start.
    const std::vector<std::string> rest(american_set.begin() + 1, american_set.end());
    EXPECT_EQ(files.server.requests(), targets_of(rest));
    const std::int64_t total = files.size_of(rest);
    EXPECT_EQ(lines_of(again.out).back(), "ready");
    EXPECT_EQ(progress_lines(lines_of(again.out)).back().done, total);
    EXPECT_EQ(pemu::test::file_bytes(dir + "/model_quantized.onnx"), model);

    // A server that is not there.
    Table gone = files.table;
    // Port 1 on the loopback address normally has no listener, so the connection is refused and
    // the client reports a transport error.
    gone.runtime.url = "http://127.0.0.1:1/runtime";
    // A fresh folder is needed: in the first one the runtime already exists, and its altered
    // location would not be tried.
    const pemu::test::TempDir other{"pemu-kokoro-other"};
    const auto refused = download({"--dir", other / "m", "--voice", "af_heart"}, gone);
    EXPECT_EQ(refused.status, 1);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(
        refused.err.rfind("pemu-voice: download failed: runtime/libonnxruntime.so.1.31.0: ", 0), 0u)
        << refused.err;
}

TEST(KokoroDownload, RedirectsAreFollowedOnlyToHttp) {
    SmallFiles files;
    const std::string dir = files.folder();
    // The new location is a bare path, which the client resolves against the server it is talking
    // to.
    files.server.serve("/files/model_quantized.onnx", Reply{302, "", std::nullopt, "/store/model"});
    files.server.serve("/store/model",
                       Reply{200, files.bodies["model_quantized.onnx"], std::nullopt, ""});
    const auto run = download(files.args("af_heart"), files.table);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(pemu::test::file_bytes(dir + "/model_quantized.onnx"),
              files.bodies["model_quantized.onnx"]);

    // The client's text names the refused scheme; nothing is fetched by it.
    for (const std::string scheme : {"file", "ftp"}) {
        // Uses af_bella because the first run has put all files of af_heart in place. The runtime,
        // model and lexicons are shared, so this voice is the one file left to fetch. Its redirect
        // is answered properly by the server, and the refusal must come from the client.
        files.server.serve("/files/voices/af_bella.bin",
                           Reply{302, "", std::nullopt, scheme + "://127.0.0.1:1/etc/passwd"});
        const auto refused = download(files.args("af_bella"), files.table);
        EXPECT_EQ(refused.status, 1) << scheme;
        EXPECT_EQ(refused.err.rfind("pemu-voice: download failed: voices/af_bella.bin: ", 0), 0u)
            << refused.err;
        EXPECT_NE(refused.err.find(scheme), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(dir + "/voices/af_bella.bin"));
    }
}

TEST(KokoroDownload, TheBaseUrlVariableMovesEveryLocationToItsServer) {
    SmallFiles files;
    const std::string dir = files.folder();
    Table elsewhere = files.table;
    // Names under .invalid do not resolve, so a location that was not moved would fail the run.
    // The port and the query string check that the first is replaced and the second is kept.
    elsewhere.runtime.url = "https://kokoro.invalid:8443/rt/lib.so?download=true";
    elsewhere.model.url = "https://kokoro.invalid/onnx/model.onnx";
    for (auto& [name, asset] : elsewhere.voices) asset.url = "https://other.invalid/voices/" + name;
    for (auto* pair : {&elsewhere.american_lexicons, &elsewhere.british_lexicons}) {
        for (auto& asset : *pair) asset.url = "https://raw.invalid/" + asset.name;
    }
    // Registered under the path and query of the changed location. Digests and sizes in the table
    // are unchanged, so the bodies are still verified.
    files.server.serve("/rt/lib.so?download=true",
                       Reply{200, files.bodies[american_set[0]], std::nullopt, ""});
    files.server.serve("/onnx/model.onnx",
                       Reply{200, files.bodies[american_set[1]], std::nullopt, ""});
    files.server.serve("/voices/af_heart",
                       Reply{200, files.bodies[american_set[2]], std::nullopt, ""});
    files.server.serve("/lexicon/us_gold.json",
                       Reply{200, files.bodies[american_set[3]], std::nullopt, ""});
    files.server.serve("/lexicon/us_silver.json",
                       Reply{200, files.bodies[american_set[4]], std::nullopt, ""});
    const std::string base = files.server.base();
    const auto run = download(files.args("af_heart"), elsewhere, base.c_str());
    ASSERT_EQ(run.status, 0) << run.err;
    // The log shows full targets, which proves that path and query reached the server unaltered
    // and in the usual order.
    EXPECT_EQ(files.server.requests(),
              (std::vector<std::string>{"/rt/lib.so?download=true", "/onnx/model.onnx",
                                        "/voices/af_heart", "/lexicon/us_gold.json",
                                        "/lexicon/us_silver.json"}));
    for (const auto& name : american_set) {
        EXPECT_EQ(pemu::test::file_bytes(dir + "/" + name), files.bodies[name]) << name;
    }

    // Scheme, host and port come from the base, path and query from the location. In the next case
    // port 444 disappears because the base names none.
    EXPECT_EQ(kokoro_files::rebased("https://huggingface.co/a/resolve/x/b.bin?c=d",
                                    "http://127.0.0.1:8080"),
              "http://127.0.0.1:8080/a/resolve/x/b.bin?c=d");
    EXPECT_EQ(kokoro_files::rebased("https://h.example:444/p", "http://127.0.0.1"),
              "http://127.0.0.1/p");
    // Either argument can be the malformed one: here the location is no URL, and in the next line
    // the base has no scheme.
    EXPECT_EQ(kokoro_files::rebased("not a url", "http://127.0.0.1"), std::nullopt);
    EXPECT_EQ(kokoro_files::rebased("https://h.example/p", "127.0.0.1 port"), std::nullopt);
}

TEST(KokoroDownload, ALocationThatIsNoUrlOrAFileWithoutADigestEndsTheRun) {
    SmallFiles files;
    const std::string dir = files.folder();
    Table bad = files.table;
    // The model is second in the job. Its location is looked at when its turn comes, so the
    // runtime fetched before it stays in place.
    bad.model.url = "no url at all";
    const auto run = download(files.args("af_heart"), bad);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pemu-voice: bad url no url at all\n");
    EXPECT_TRUE(fs::exists(dir + "/runtime/libonnxruntime.so.1.31.0"));

    // Without a pinned digest nothing of the job is fetched, not even the
    // files before it.
    const pemu::test::TempDir other{"pemu-kokoro-other"};
    Table unpinned = files.table;
    // The silver lexicon is the last file of the job. The refusal still comes before the first
    // request and before the folder is made, so digests are checked for the whole job in advance.
    unpinned.american_lexicons[1].sha256.clear();
    files.server.forget_requests();
    const auto refused = download({"--dir", other / "m", "--voice", "af_heart"}, unpinned);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(
        refused.err,
        "pemu-voice: download failed: lexicon/us_silver.json: no pinned SHA-256 in this build\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(files.server.requests().empty());
    EXPECT_FALSE(fs::exists(other / "m"));
}

TEST(KokoroDownload, AParentThatCannotBeMadeEndsTheRun) {
    SmallFiles files;
    const std::string dir = files.folder();
    fs::create_directories(dir);
    // A plain file takes the name of the folder that the voice needs. With the runtime and the
    // model already there, the voice is the first file of the job.
    pemu::test::write_file(dir + "/voices", "a file where the folder goes");
    fs::create_directories(dir + "/runtime/libonnxruntime.so.1.31.0");
    pemu::test::write_file(dir + "/model_quantized.onnx", "present");
    const auto run = download(files.args("af_heart"), files.table);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("pemu-voice: download failed: voices/af_heart.bin: ", 0), 0u)
        << run.err;
    // Creating the parent folder comes before the request, so its failure costs no download.
    EXPECT_TRUE(files.server.requests().empty());
}

TEST(KokoroProgress, PrintsFromOnePercentAndThenEveryTwoPoints) {
    // The arguments are the bytes done before this file and the bytes of the whole job. written
    // takes the bytes of the current file so far and returns the overall count to print, or
    // nothing when no line is due.
    ProgressDownload first(0, 1000000);
    EXPECT_EQ(first.written(9999), std::nullopt);
    // 9999 of 1000000 is 0 percent and prints nothing; 10000 is 1 percent and prints. The next
    // line is due at 3 percent, so 20000 and 29999, both 2 percent in whole numbers, stay silent
    // and 30000 prints.
    EXPECT_EQ(first.written(10000), 10000);
    EXPECT_EQ(first.written(20000), std::nullopt);
    EXPECT_EQ(first.written(29999), std::nullopt);
    EXPECT_EQ(first.written(30000), 30000);
    EXPECT_EQ(first.written(1000000), 1000000);

    // A later file counts from the bytes done before it.
    ProgressDownload later(500000, 1000000);
    // 500001 bytes are already 50 percent, so the first byte prints a line. 515000 is 51 percent
    // and stays silent; 520000 is 52, two points on, and prints.
    EXPECT_EQ(later.written(1), 500001);
    EXPECT_EQ(later.written(15000), std::nullopt);
    EXPECT_EQ(later.written(20000), 520000);

    // An empty job reports a total of 1, so that dividing by it stays defined.
    ProgressDownload empty(0, 0);
    EXPECT_EQ(empty.total(), 1);
}

TEST(KokoroFiles, Sha256OfAFile) {
    const pemu::test::TempDir dir{"pemu-kokoro-sha"};
    pemu::test::write_file(dir / "abc", "abc");
    // The well-known test value of SHA-256 for these three bytes, so this check does not depend on
    // the program's own in-memory hash.
    EXPECT_EQ(sha256(dir / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string large;
    // A little over three mebibytes, so the file is unlikely to fit one read, and the changing
    // numbers make the order of the parts count. The result is compared with the hash of the same
    // bytes in memory.
    for (int i = 0; large.size() < 3 * 1048576 + 17; ++i) large += std::to_string(i) + ",";
    pemu::test::write_file(dir / "large", large);
    EXPECT_EQ(sha256(dir / "large"), platform::sha256_hex(large));
    EXPECT_FALSE(sha256(dir / "absent").has_value());
    EXPECT_FALSE(sha256(dir.path().string()).has_value());  // a folder cannot be read
}

TEST(KokoroFiles, KokoroSpeechAnswersThatItDidNotSpeak) {
    const pemu::test::TempDir dir{"pemu-kokoro-speak"};
    // The voice name is known but the folder is empty. The answer is the same false as for empty
    // arguments.
    EXPECT_FALSE(speak_with_kokoro("Hello", "af_heart", dir.path().string()));
    EXPECT_FALSE(speak_with_kokoro("", "", ""));
}

TEST(KokoroFiles, TheBuiltInTableNamesTheElevenVoicesAndTheirFiles) {
    const auto digests = kokoro_files::voices();
    std::vector<std::string> names;
    for (const auto& [name, digest] : digests) names.push_back(name);
    // The list is in alphabetical order, so the comparison also pins the order in which the table
    // is walked.
    EXPECT_EQ(names, (std::vector<std::string>{"af_bella", "af_heart", "af_nicole", "af_sarah",
                                               "am_fenrir", "am_michael", "am_puck", "bf_emma",
                                               "bf_isabella", "bm_fable", "bm_george"}));
    for (const auto& name : names) {
        // The first letter decides the variant, and with it the lexicon pair.
        EXPECT_EQ(kokoro_files::is_british(name), name[0] == 'b') << name;
        const auto file = kokoro_files::voice(name);
        // ASSERT, because the checks below dereference the result.
        ASSERT_TRUE(file) << name;
        EXPECT_EQ(file->name, "voices/" + name + ".bin");
        EXPECT_EQ(file->size, 522240);
        // The revision is a segment of the download path, so the full URL is compared only when
        // the build has one.
        if (!kokoro_files::model_revision.empty()) {
            EXPECT_EQ(file->url,
                      "https://huggingface.co/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/" +
                          std::string(kokoro_files::model_revision) + "/voices/" + name + ".bin");
        }
    }
    EXPECT_FALSE(kokoro_files::voice("af_nobody"));
    EXPECT_EQ(kokoro_files::pinned().model.name, "model_quantized.onnx");
    EXPECT_EQ(kokoro_files::pinned().model.size, 92361116);
    EXPECT_EQ(kokoro_files::pinned().runtime.name, "runtime/libonnxruntime.so.1.31.0");
    // Index 0 is the gold lexicon and index 1 the silver one, the same order as in the small table
    // above.
    const auto british = kokoro_files::lexicons(true);
    const auto american = kokoro_files::lexicons(false);
    EXPECT_EQ(british[0].name, "lexicon/gb_gold.json");
    EXPECT_EQ(british[0].size, 2838552);
    EXPECT_EQ(british[1].name, "lexicon/gb_silver.json");
    EXPECT_EQ(british[1].size, 3663898);
    EXPECT_EQ(american[0].name, "lexicon/us_gold.json");
    EXPECT_EQ(american[0].size, 3000469);
    EXPECT_EQ(american[1].name, "lexicon/us_silver.json");
    EXPECT_EQ(american[1].size, 3099517);
    // A pinned digest is 64 lower-case hexadecimal digits, or none at all.
    for (const auto& asset : kokoro_files::assets("af_heart")) {
        // Lower case matters because the computed digests are lower case, as the "abc" test shows,
        // and an upper-case digit would make a plain text comparison fail.
        EXPECT_TRUE(asset.sha256.empty() ||
                    (asset.sha256.size() == 64 &&
                     asset.sha256.find_first_not_of("0123456789abcdef") == std::string::npos))
            << asset.name;
    }
}

TEST(KokoroFiles, TheProgramRefusesFilesThisBuildPinsNoDigestFor) {
    // Any request would reach this server, as the variable moves every
    // location to it.
    LoopbackServer server;
    const pemu::test::TempDir dir{"pemu-kokoro-program"};
    const std::string folder = dir / "models";
    // Runs the program itself with its built-in table, where the other download tests call the
    // function with a table of their own.
    const auto run =
        testing::voice("kokoro-download --dir '" + folder + "' --voice af_heart", "",
                       std::string(kokoro_base_url_variable) + "='" + server.base() + "'");
    std::string unpinned;
    for (const auto& asset : kokoro_files::assets("af_heart")) {
        // Keeps the first file without a digest in download order, which is the one the message
        // names.
        if (asset.sha256.empty() && unpinned.empty()) unpinned = asset.name;
    }
    // With all digests pinned the refusal cannot occur and the expectations below would not apply,
    // so the test reports itself as skipped.
    if (unpinned.empty()) GTEST_SKIP() << "every file of af_heart has a pinned digest";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "pemu-voice: download failed: " + unpinned + ": no pinned SHA-256 in this build\n");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(folder));

    // The folder is missing from the arguments, so the program ends with the usage text before it
    // gets as far as any digest.
    const auto usage_run = testing::voice("kokoro-download --voice af_heart");
    EXPECT_EQ(usage_run.status, 64);
    EXPECT_EQ(usage_run.err, usage);
}

}  // namespace
}  // namespace pemu::voice
