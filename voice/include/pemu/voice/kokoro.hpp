#pragma once

// The files an optional neural voice needs (the Kokoro-82M model, one of its
// voices, the ONNX Runtime library and two English lexicons), the command
// that fetches whatever is missing of them into a folder, checking each
// against its pinned SHA-256, and the speech entry point, which speaks
// nothing: nothing in this program loads the model or the library.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/error.hpp"

namespace pemu::voice {
namespace kokoro_files {

// One file to have on disk.
struct Asset {
    std::string name;       // relative to the download folder; at most one folder level
    std::string url;        // download location
    std::string sha256;     // 64 lower-case hexadecimal digits; empty when none is pinned
    std::int64_t size = 0;  // bytes, for progress only

    bool operator==(const Asset&) const = default;
};

// Commits of the model repository (model and voices) and of the lexicon
// repository; empty when this build pins none.
extern const std::string_view model_revision;
extern const std::string_view lexicon_revision;

// A whole file set: the built-in pinned one, or another (tests use small
// files served on loopback).
struct Table {
    Asset runtime;
    Asset model;
    std::map<std::string, Asset, std::less<>> voices;  // voice name -> its file
    std::array<Asset, 2> american_lexicons;            // gold, then silver
    std::array<Asset, 2> british_lexicons;
};

// The pinned file set of this build, built once.
const Table& pinned();

// The 11 voice names with their expected digests.
std::map<std::string, std::string, std::less<>> voices(const Table& table = pinned());

std::optional<Asset> voice(std::string_view name, const Table& table = pinned());
std::array<Asset, 2> lexicons(bool british, const Table& table = pinned());
bool is_british(std::string_view voice_name);
// Runtime, model, the voice (left out when unknown), then the two lexicons.
std::vector<Asset> assets(std::string_view voice_name, const Table& table = pinned());
// The assets of `assets` for which nothing exists at folder/name. A file
// there counts whatever its contents, and so does a folder.
std::vector<Asset> missing(const std::string& folder, std::string_view voice_name,
                           const Table& table = pinned());

// The URL with its scheme, host and port taken from `base`, path and query
// kept; nothing when either is not a URL.
std::optional<std::string> rebased(const std::string& url, const std::string& base);

}  // namespace kokoro_files

// The file's SHA-256 as 64 lower-case hexadecimal digits.
platform::Result<std::string> sha256(const std::string& path);

// Progress of one file of a download job: the bytes completed before it and
// the job's total. Gives the DONE of a progress line to print for `written`
// bytes of this file, at most one per two percentage points of the job.
class ProgressDownload {
  public:
    ProgressDownload(std::int64_t before, std::int64_t total);
    std::optional<std::int64_t> written(std::int64_t bytes);
    std::int64_t total() const { return total_; }

  private:
    std::int64_t before_;
    std::int64_t total_;
    std::int64_t reported_ = -1;
};

// Replaces the scheme, host and port of every download location.
inline constexpr const char* kokoro_base_url_variable = "PEMU_VOICE_KOKORO_BASE_URL";

// pemu-voice kokoro-download --dir DIR --voice NAME: fetches what is
// missing, printing "progress DONE TOTAL" lines and "ready" at the end.
void run_kokoro_download(const std::vector<std::string>& args,
                         const kokoro_files::Table& table = kokoro_files::pinned());

// Always false: this program speaks nothing with Kokoro.
bool speak_with_kokoro(std::string_view text, std::string_view voice_name,
                       std::string_view model_folder);

}  // namespace pemu::voice
