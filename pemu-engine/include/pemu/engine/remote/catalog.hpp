#pragma once
// The packaged Helper builds this daemon ships, one per remote platform:
// read once at start-up from a manifest beside the daemon or from a single
// build that can describe itself, and only ever from files that are present
// and intact.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pemu/engine/remote/bootstrap.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::remote {

struct ArtifactEntry {
    std::string target;
    std::string path;  // relative to the manifest's folder
    std::uint64_t length = 0;
    std::string sha256;
};
PEMU_RECORD(ArtifactEntry);

struct ArtifactManifest {
    std::uint16_t protocol_major = 0;
    std::string build_id;
    std::vector<ArtifactEntry> artifacts;
};
PEMU_RECORD(ArtifactManifest);

class ArtifactCatalog {
  public:
    static Result<ArtifactCatalog> from_manifest(const std::string& path);
    // Runs the build with "probe --format=json" and catalogs what it reports.
    static Result<ArtifactCatalog> from_native_helper(const std::string& path);
    Result<PackagedArtifact> artifact(RemoteTarget target) const;
    const std::map<RemoteTarget, PackagedArtifact>& artifacts() const noexcept { return artifacts_; }

  private:
    std::map<RemoteTarget, PackagedArtifact> artifacts_;
};

// Where start-up finds its catalog, in order: PEMU_REMOTE_HELPER_PATH, a
// `pemu-remote` beside the daemon, then the manifests beside it. None found
// is no catalog and no error.
struct CatalogSource {
    enum class Kind : std::uint8_t { native, manifest } kind = Kind::native;
    std::string path;
};
// `chosen` is PEMU_REMOTE_HELPER_PATH as start-up read it.
std::optional<CatalogSource> find_catalog_source(const std::string& executable_dir,
                                                 const std::optional<std::string>& chosen);
Result<ArtifactCatalog> load_catalog(const CatalogSource& source);

}  // namespace pemu::engine::remote
