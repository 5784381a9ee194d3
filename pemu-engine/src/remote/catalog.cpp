#include "pemu/engine/remote/catalog.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "pemu/engine/remote/executor.hpp"
#include "pemu/platform/child_run.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/proto/remote_pty/session_requests.hpp"

namespace pemu::engine::remote {

PEMU_RECORD(ArtifactEntry) {
    static const record::RecordDesc d = record::Record<ArtifactEntry>("ArtifactEntry")
                                            .field("target", &ArtifactEntry::target)
                                            .field("path", &ArtifactEntry::path)
                                            .field("length", &ArtifactEntry::length)
                                            .field("sha256", &ArtifactEntry::sha256);
    return d;
}

PEMU_RECORD(ArtifactManifest) {
    static const record::RecordDesc d = record::Record<ArtifactManifest>("ArtifactManifest")
                                            .field("protocolMajor", &ArtifactManifest::protocol_major)
                                            .field("buildId", &ArtifactManifest::build_id)
                                            .field("artifacts", &ArtifactManifest::artifacts);
    return d;
}

namespace {

using platform::ErrorKind;

// Relative, and made of plain names only: no "..", no leading ".".
bool normal_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    bool first = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") return false;
        if (part == "." && first) return false;
        if (!part.empty()) first = false;
        start = end + 1;
    }
    return !first;
}

Result<PackagedArtifact> verified(PackagedArtifact artifact) {
    if (auto ok = artifact.verify(); !ok) return std::unexpected(Failure::of(ok.error()));
    return artifact;
}

bool is_file(const std::string& path) {
    auto facts = platform::files::facts_following(path);
    return facts && facts->regular;
}

}  // namespace

Result<ArtifactCatalog> ArtifactCatalog::from_manifest(const std::string& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::unexpected(Failure(bytes.error()));
    auto manifest = record::read_bytes<ArtifactManifest>(*bytes);
    if (!manifest) return failed(ErrorKind::invalid_data, manifest.error().display());
    if (path.empty() || path == "/") return failed(ErrorKind::invalid_input, "artifact manifest has no parent");
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    ArtifactCatalog catalog;
    for (const ArtifactEntry& entry : manifest->artifacts) {
        auto target = target_from_artifact_name(entry.target);
        if (!target) return std::unexpected(Failure::of(target.error()));
        if (!normal_relative(entry.path)) {
            return failed(ErrorKind::invalid_data, "artifact path must be normalized and relative to its manifest");
        }
        auto artifact = verified(PackagedArtifact{manifest->build_id, entry.sha256, folder + entry.path, entry.length,
                                                  manifest->protocol_major, *target});
        if (!artifact) return std::unexpected(artifact.error());
        if (!catalog.artifacts_.emplace(*target, std::move(*artifact)).second) {
            return failed(ErrorKind::invalid_data, "artifact manifest contains a duplicate target");
        }
    }
    for (RemoteTarget t : all_targets) {
        if (!catalog.artifacts_.contains(t)) {
            return failed(ErrorKind::invalid_data,
                          "artifact manifest is missing required target " + std::string(target_name(t)));
        }
    }
    return catalog;
}

Result<ArtifactCatalog> ArtifactCatalog::from_native_helper(const std::string& path) {
    platform::ChildCommand command;
    command.program = path;
    command.args = {"probe", "--format=json"};
    platform::ChildRunOptions options;
    options.stdout_cap = 2 * 1024 * 1024;
    options.stderr_cap = stderr_bound;
    options.time_limit = std::chrono::seconds(60);
    auto ran = platform::run_child(std::move(command), options);
    if (!ran) return std::unexpected(Failure(ran.error()));
    if (!ran->succeeded()) return failed(ErrorKind::other, "native Helper probe failed");
    auto probe = record::read_bytes<proto::HelperProbe>(ran->out);
    if (!probe) return failed(ErrorKind::invalid_data, probe.error().display());
    auto target = target_from_artifact_name(probe->target);
    if (!target) return std::unexpected(Failure::of(target.error()));
    auto facts = platform::files::facts_following(path);
    if (!facts) return std::unexpected(Failure(facts.error()));
    auto artifact = verified(PackagedArtifact{probe->build_id, probe->artifact_sha256, path,
                                              facts->size, probe->protocol.major, *target});
    if (!artifact) return std::unexpected(artifact.error());
    ArtifactCatalog catalog;
    catalog.artifacts_.emplace(*target, std::move(*artifact));
    return catalog;
}

Result<PackagedArtifact> ArtifactCatalog::artifact(RemoteTarget target) const {
    const auto found = artifacts_.find(target);
    if (found == artifacts_.end()) {
        return failed(ErrorKind::unsupported, "no packaged Helper for " + std::string(target_name(target)));
    }
    return found->second;
}

std::optional<CatalogSource> find_catalog_source(const std::string& executable_dir,
                                                 const std::optional<std::string>& chosen) {
    if (chosen) return CatalogSource{CatalogSource::Kind::native, *chosen};
    const std::string native = executable_dir + "/pemu-remote";
    if (is_file(native)) return CatalogSource{CatalogSource::Kind::native, native};
    for (const char* folder : {"/remote-helpers/manifest.json", "/pemu-remote-helpers/manifest.json"}) {
        const std::string manifest = executable_dir + folder;
        if (is_file(manifest)) return CatalogSource{CatalogSource::Kind::manifest, manifest};
    }
    return std::nullopt;
}

Result<ArtifactCatalog> load_catalog(const CatalogSource& source) {
    return source.kind == CatalogSource::Kind::native ? ArtifactCatalog::from_native_helper(source.path)
                                                      : ArtifactCatalog::from_manifest(source.path);
}

}  // namespace pemu::engine::remote
