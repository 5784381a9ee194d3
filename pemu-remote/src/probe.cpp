#include "pemu/remote/probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/remote/build.hpp"
#include "pemu/remote/digest.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote {
namespace {

// The upload's own folder, protocol-1, bin, pemu and .cache.
constexpr int checked_ancestors = 5;

std::unexpected<Error> os_failure() { return std::unexpected(Error::from_errno(errno)); }

std::unexpected<Error> refused(std::string message) {
    return fail(ErrorKind::permission_denied, std::move(message));
}

Result<> refuse_link(const std::string& path) {
    auto facts = platform::files::facts_no_follow(path);
    if (!facts) return std::unexpected(facts.error());
    if (facts->symlink) return refused("uploaded Helper path contains a symlink");
    return {};
}

bool is_nonce_upload_name(std::string_view name) {
    constexpr std::string_view prefix = ".tmp-";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    name.remove_prefix(prefix.size());
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Result<proto::HelperProbe> probe_record(const std::string& executable) {
    auto digest = file_sha256_hex(executable);
    if (!digest) return std::unexpected(digest.error());
    proto::HelperProbe probe;
    probe.protocol = {protocol_major, protocol_minor};
    probe.build_id = std::string(build_id);
    probe.artifact_sha256 = std::move(*digest);
    probe.target = std::string(build_target);
    probe.os = std::string(build_os);
    probe.arch = std::string(build_arch);
    probe.supported = true;
    probe.holder_available = true;
    for (const auto& offered : offered_capabilities) probe.capabilities.push_back(offered.capability);
    return probe;
}

Result<proto::HelperProbe> activate(const std::string& upload_path) {
    if (!is_normalized_path(upload_path)) {
        return refused("uploaded Helper path must be absolute and normalized");
    }
    if (auto ok = refuse_link(upload_path); !ok) return std::unexpected(ok.error());
    std::string ancestor = upload_path;
    for (int i = 0; i < checked_ancestors; ++i) {
        ancestor = parent_path(ancestor);
        if (ancestor.empty()) return refused("uploaded Helper path is short");
        if (auto ok = refuse_link(ancestor); !ok) return std::unexpected(ok.error());
    }
    auto facts = platform::files::facts_following(upload_path);
    if (!facts) return std::unexpected(facts.error());
    if (!facts->regular) return refused("uploaded Helper is not a regular file");

    const std::string name = file_name(upload_path);
    if (name.empty() || !platform::utf8::valid(name)) {
        return fail(ErrorKind::invalid_input, "uploaded Helper has no name");
    }
    if (!is_nonce_upload_name(name))
        return refused("activate is permitted only for a nonce upload path");

    const std::string build_dir = parent_path(upload_path);
    if (build_dir.empty()) return fail(ErrorKind::invalid_input, "upload has no build directory");
    if (file_name(build_dir) != build_id) {
        return refused("upload directory does not match the Helper build id");
    }
    const std::string protocol_dir = parent_path(build_dir);
    if (protocol_dir.empty() || file_name(protocol_dir) != protocol_folder) {
        return refused("upload directory does not match the Helper protocol");
    }

    const std::string target = join_path(build_dir, "pemu-remote");
    if (auto ok = reject_symlink(target); !ok) return std::unexpected(ok.error());
    if (::link(upload_path.c_str(), target.c_str()) != 0) {
        if (errno != EEXIST) return os_failure();
        // Already installed: the same build again is fine, anything else
        // under this build's name is not ours to replace.
        auto ours = file_sha256_hex(upload_path);
        if (!ours) return std::unexpected(ours.error());
        auto theirs = file_sha256_hex(target);
        if (!theirs) return std::unexpected(theirs.error());
        if (*ours != *theirs) {
            return fail(ErrorKind::already_exists,
                        "an incompatible Helper already occupies the build path");
        }
    }
    if (::chmod(target.c_str(), 0700) != 0) return os_failure();
    if (auto ok = platform::sync_folder(build_dir); !ok) return std::unexpected(ok.error());
    auto probe = probe_record(target);
    if (!probe) return std::unexpected(probe.error());
    if (::unlink(upload_path.c_str()) != 0) return os_failure();
    return probe;
}

}  // namespace pemu::remote
