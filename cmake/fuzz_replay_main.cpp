// The main of a fuzz target's replay program: runs LLVMFuzzerTestOneInput
// once on every file of the folders (or on the files) named on the command
// line, in name order. A fault aborts the program, and the name printed
// before each input says which one it was. A folder that is missing or holds
// no input fails, so a target whose corpus was renamed away does not pass by
// running nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool replay(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot open %s\n", file.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        return false;
    }
    // A buffer of exactly the input's size, so that the sanitizers see a read
    // past its end, as they do under libFuzzer.
    const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
    std::fflush(stderr);
    (void)LLVMFuzzerTestOneInput(data.get(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus-folder-or-file>...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr) (void)LLVMFuzzerInitialize(&argc, &argv);
    std::size_t count = 0;
    bool ok = true;
    for (int a = 1; a < argc; ++a) {
        const fs::path arg = argv[a];
        std::error_code ec;
        if (!fs::is_directory(arg, ec)) {
            if (!fs::is_regular_file(arg, ec)) {
                std::fprintf(stderr, "replay: no corpus at %s\n", arg.c_str());
                ok = false;
                continue;
            }
            ok = replay(arg) && ok;
            ++count;
            continue;
        }
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(arg, ec)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        if (ec) {
            std::fprintf(stderr, "replay: cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
            ok = false;
            continue;
        }
        if (files.empty()) {
            std::fprintf(stderr, "replay: %s holds no input\n", arg.c_str());
            ok = false;
            continue;
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            ok = replay(file) && ok;
            ++count;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs%s\n", count, ok ? "" : ", with errors");
    return ok ? 0 : 1;
}
