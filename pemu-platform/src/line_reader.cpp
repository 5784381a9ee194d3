#include "pemu/platform/line_reader.hpp"

#include "pemu/platform/files.hpp"

namespace pemu::platform {

Result<std::optional<std::string>> LineReader::next() {
    for (;;) {
        const std::size_t end = pending_.find('\n', scanned_);
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            scanned_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return std::optional<std::string>(std::move(line));
        }
        scanned_ = pending_.size();
        if (ended_) {
            if (pending_.empty()) return std::optional<std::string>();
            std::string line = std::move(pending_);
            pending_.clear();
            scanned_ = 0;
            return std::optional<std::string>(std::move(line));
        }
        auto got = read_some(fd_, buffer_.data(), buffer_.size());
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) {
            ended_ = true;
        } else {
            pending_.append(buffer_.data(), *got);
        }
    }
}

}  // namespace pemu::platform
