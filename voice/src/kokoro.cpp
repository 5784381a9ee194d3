// The Kokoro file set and its download: each missing file is fetched into a
// private temporary file beside its destination, hashed, and only moved
// into place when its digest is the pinned one.

#include "pemu/voice/kokoro.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "pemu/platform/files.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/voice/voice.hpp"

namespace pemu::voice {
namespace kokoro_files {

// Seen pinned as this commit of onnx-community/Kokoro-82M-v1.0-ONNX by
// several independent projects. No commit of the lexicon repository could be
// tied to the lexicon sizes below, so none is pinned.
const std::string_view model_revision = "1939ad2a8e416c0acfeecc08a694d14ef25f2231";
const std::string_view lexicon_revision = "";

namespace {

constexpr std::string_view model_repository =
    "https://huggingface.co/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/";
constexpr std::string_view lexicon_repository = "https://raw.githubusercontent.com/hexgrad/misaki/";

constexpr std::int64_t model_size = 92361116;
constexpr std::int64_t voice_size = 522240;

constexpr std::string_view voice_names[] = {
    "af_heart", "af_bella", "af_nicole",   "af_sarah",  "am_michael", "am_fenrir",
    "am_puck",  "bf_emma",  "bf_isabella", "bm_george", "bm_fable",
};

// A file of the model repository at the pinned commit; no location without one.
std::string model_file(std::string_view path) {
    if (model_revision.empty()) return {};
    return std::string(model_repository) + std::string(model_revision) + "/" + std::string(path);
}

std::string lexicon_file(std::string_view leaf) {
    if (lexicon_revision.empty()) return {};
    return std::string(lexicon_repository) + std::string(lexicon_revision) + "/misaki/data/" +
           std::string(leaf);
}

Asset lexicon_asset(std::string_view leaf, std::int64_t size) {
    // No digest of the lexicons is pinned in this build.
    return Asset{"lexicon/" + std::string(leaf), lexicon_file(leaf), "", size};
}

Table build_pinned() {
    Table table;
    // ONNX Runtime ships for Linux only inside release archives, so no bare
    // library file, and no digest or size of one, is pinned.
    table.runtime = Asset{"runtime/libonnxruntime.so.1.31.0", "", "", 0};
    table.model =
        Asset{"model_quantized.onnx", model_file("onnx/model_quantized.onnx"), "", model_size};
    for (const std::string_view name : voice_names) {
        const std::string path = "voices/" + std::string(name) + ".bin";
        table.voices.emplace(std::string(name), Asset{path, model_file(path), "", voice_size});
    }
    table.american_lexicons = {lexicon_asset("us_gold.json", 3000469),
                               lexicon_asset("us_silver.json", 3099517)};
    table.british_lexicons = {lexicon_asset("gb_gold.json", 2838552),
                              lexicon_asset("gb_silver.json", 3663898)};
    return table;
}

struct UrlHandle {
    CURLU* handle = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(handle); }
    bool parse(const std::string& url) {
        return handle != nullptr &&
               curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    }
    // The part, or nothing when the URL has none.
    std::optional<std::string> component(CURLUPart which) const {
        char* text = nullptr;
        if (curl_url_get(handle, which, &text, 0) != CURLUE_OK) return std::nullopt;
        std::string value(text);
        curl_free(text);
        return value;
    }
};

}  // namespace

const Table& pinned() {
    static const Table table = build_pinned();
    return table;
}

std::map<std::string, std::string, std::less<>> voices(const Table& table) {
    std::map<std::string, std::string, std::less<>> digests;
    for (const auto& [name, asset] : table.voices) digests.emplace(name, asset.sha256);
    return digests;
}

std::optional<Asset> voice(std::string_view name, const Table& table) {
    const auto found = table.voices.find(name);
    if (found == table.voices.end()) return std::nullopt;
    return found->second;
}

std::array<Asset, 2> lexicons(bool british, const Table& table) {
    return british ? table.british_lexicons : table.american_lexicons;
}

bool is_british(std::string_view voice_name) { return voice_name.starts_with('b'); }

std::vector<Asset> assets(std::string_view voice_name, const Table& table) {
    std::vector<Asset> all{table.runtime, table.model};
    if (auto file = voice(voice_name, table)) all.push_back(std::move(*file));
    for (auto& file : lexicons(is_british(voice_name), table)) all.push_back(std::move(file));
    return all;
}

std::vector<Asset> missing(const std::string& folder, std::string_view voice_name,
                           const Table& table) {
    std::vector<Asset> absent;
    for (auto& file : assets(voice_name, table)) {
        std::error_code ignored;
        if (!std::filesystem::exists(std::filesystem::path(folder) / file.name, ignored)) {
            absent.push_back(std::move(file));
        }
    }
    return absent;
}

std::optional<std::string> rebased(const std::string& url, const std::string& base) {
    UrlHandle target;
    UrlHandle origin;
    if (!target.parse(url) || !origin.parse(base)) return std::nullopt;
    const auto scheme = origin.component(CURLUPART_SCHEME);
    const auto host = origin.component(CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    const auto port = origin.component(CURLUPART_PORT);
    if (curl_url_set(target.handle, CURLUPART_SCHEME, scheme->c_str(), 0) != CURLUE_OK ||
        curl_url_set(target.handle, CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK ||
        curl_url_set(target.handle, CURLUPART_PORT, port ? port->c_str() : nullptr, 0) !=
            CURLUE_OK) {
        return std::nullopt;
    }
    return target.component(CURLUPART_URL);
}

}  // namespace kokoro_files

platform::Result<std::string> sha256(const std::string& path) {
    return platform::file_sha256_hex(path);
}

ProgressDownload::ProgressDownload(std::int64_t before, std::int64_t total)
    : before_(before), total_(total < 1 ? 1 : total) {}

std::optional<std::int64_t> ProgressDownload::written(std::int64_t bytes) {
    const std::int64_t done = before_ + bytes;
    const std::int64_t percent = done * 100 / total_;
    if (percent < reported_ + 2) return std::nullopt;
    reported_ = percent;
    return done;
}

bool speak_with_kokoro(std::string_view, std::string_view, std::string_view) { return false; }

namespace {

using kokoro_files::Asset;

constexpr std::string_view download_usage =
    "usage: pemu-voice kokoro-download --dir DIR --voice NAME";

void print_progress(std::int64_t done, std::int64_t total) {
    std::printf("progress %lld %lld\n", static_cast<long long>(done),
                static_cast<long long>(total));
    std::fflush(stdout);
}

// One file being received: written straight to its temporary file.
struct Transfer {
    int fd = -1;
    std::int64_t received = 0;
    ProgressDownload progress;
    std::string write_error;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (auto wrote = platform::write_all(transfer.fd, std::string_view(data, bytes)); !wrote) {
        transfer.write_error = wrote.error().message;
        return 0;  // anything short of `bytes` ends the transfer
    }
    transfer.received += static_cast<std::int64_t>(bytes);
    if (auto done = transfer.progress.written(transfer.received)) {
        print_progress(*done, transfer.progress.total());
    }
    return bytes;
}

struct Received {
    std::string error;  // a transport or write error; empty when the transfer finished
    long status = 0;    // the HTTP status of the final response
};

Received receive(const std::string& url, Transfer& transfer) {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) return Received{"could not start the HTTP client", 0};
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Received{"could not start the HTTP client", 0};
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Hugging Face answers with a redirect to its content store.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A server that stops sending for a minute has failed the download.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    const CURLcode code = curl_easy_perform(curl);
    Received result;
    if (!transfer.write_error.empty()) {
        result.error = transfer.write_error;
    } else if (code != CURLE_OK) {
        result.error = error[0] != '\0' ? std::string(error) : curl_easy_strerror(code);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    }
    curl_easy_cleanup(curl);
    return result;
}

bool is_url(const std::string& url) { return kokoro_files::UrlHandle().parse(url); }

std::string errno_text(int number) { return platform::Error::from_errno(number).message; }

// Fetches one asset to `destination`, or ends the run. `done` and `total`
// are the job's bytes before this file and in all.
void fetch(const Asset& asset, const std::filesystem::path& destination, const std::string& url,
           std::int64_t done, std::int64_t total) {
    const std::filesystem::path folder = destination.parent_path();
    // The temporary file sits beside its destination, so placing it is one
    // rename within a file system, and only its owner can read it meanwhile.
    std::string temporary = (folder / ("." + destination.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail("download failed: " + asset.name + ": " + errno_text(errno));
    auto give_up = [&](const std::string& message) {
        ::close(fd);
        ::unlink(temporary.c_str());
        fail(message);
    };

    Transfer transfer{fd, 0, ProgressDownload(done, total), {}};
    const Received received = receive(url, transfer);
    if (!received.error.empty()) give_up("download failed: " + asset.name + ": " + received.error);
    if (received.status != 200) give_up("download failed: " + asset.name);
    // Placed files count as present whatever they hold, so what is placed
    // must be on disk first.
    if (auto synced = platform::data_sync(fd); !synced) {
        give_up("download failed: " + asset.name + ": " + synced.error().message);
    }

    const auto digest = sha256(temporary);
    if (!digest) give_up("download failed: " + asset.name + ": " + digest.error().message);
    if (*digest != asset.sha256) give_up(asset.name + " does not match its pinned SHA-256");

    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        give_up("download failed: " + asset.name + ": " + errno_text(errno));
    }
    ::close(fd);
}

}  // namespace

void run_kokoro_download(const std::vector<std::string>& args, const kokoro_files::Table& table) {
    const std::string folder = first_value("--dir", args);
    const std::string voice_name = first_value("--voice", args);
    // An empty folder would put the files under the root folder.
    if (folder.empty() || !table.voices.contains(voice_name)) fail(download_usage, exit_usage);

    const auto absent = kokoro_files::missing(folder, voice_name, table);
    std::int64_t total = 0;
    for (const auto& asset : absent) total += asset.size;
    // A file without a pinned digest could never be checked; nothing of the
    // job is fetched then.
    for (const auto& asset : absent) {
        if (asset.sha256.empty()) {
            fail("download failed: " + asset.name + ": no pinned SHA-256 in this build");
        }
    }

    const char* base = std::getenv(kokoro_base_url_variable);
    std::int64_t done = 0;
    for (const auto& asset : absent) {
        const std::filesystem::path destination = std::filesystem::path(folder) / asset.name;
        std::error_code error;
        std::filesystem::create_directories(destination.parent_path(), error);
        if (error) fail("download failed: " + asset.name + ": " + error.message());

        if (!is_url(asset.url)) fail("bad url " + asset.url);
        std::string url = asset.url;
        if (base != nullptr && *base != '\0') {
            auto moved = kokoro_files::rebased(asset.url, base);
            if (!moved) fail("bad url " + std::string(base));
            url = std::move(*moved);
        }
        fetch(asset, destination, url, done, total);
        done += asset.size;
        print_progress(done, total);
    }
    std::printf("ready\n");
    std::fflush(stdout);
}

}  // namespace pemu::voice
