#pragma once
// The engine's fixed identity texts for telemetry: the build identity that
// `hello` answers and each upload batch names, and the build description the
// uploader puts into every batch.

#include <optional>
#include <string>
#include <string_view>

#include "pemu/telemetry/upload.hpp"

namespace pemu::engine::telemetry {

// "pemu-engine-0.1.0+catalog." and the SHA-256 of the method catalog's text.
const std::string& build_id();

// The version of the application bundle around `executable` ("Contents/
// Info.plist" of the nearest "Contents" folder up from it) on the "stable"
// channel; "0.11.4" on "dev" when there is none, as on every Linux build.
struct AppVersion {
    std::string version;
    std::string channel;
};
AppVersion app_version(const std::string& executable);

// VERSION_ID of an os-release text (quotes removed), at most 64 bytes; empty
// when there is none.
std::string os_version_from(std::string_view os_release);

// The batch description of this build running from `executable`: app version
// and channel, the build identity, "linux", the os-release version, "x86_64".
::pemu::telemetry::upload::Meta upload_meta(const std::string& executable,
                                            const std::string& os_release_path = "/etc/os-release");

}  // namespace pemu::engine::telemetry
