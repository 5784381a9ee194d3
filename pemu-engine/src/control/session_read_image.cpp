// session.read_image: one chunk of an inline image a live session's terminal
// placed. A local screen is looked up under the registry lock (then the
// screen's own lock) and the chunk copied once both are released; the image
// data is shared, never copied, while they are held. A session whose host
// serves images is asked over its connection with no lock held.

#include <algorithm>
#include <memory>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/remote/client.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/wire/inline_image.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlCode;
using proto::ControlError;

// The most image bytes one answer carries; a client asks again from where
// the chunk ended.
constexpr std::uint64_t chunk_limit = 2'097'152;

constexpr std::string_view no_such_image = "No such image";

std::unexpected<ControlError> image_not_found() {
    return std::unexpected(ControlError(ControlCode::image_not_found, std::string(no_such_image)));
}

}  // namespace

MethodResult session_read_image(const HandlerContext& server, const proto::SessionReadImageParams& params) {
    const std::string& id = params.session_id.value;
    std::shared_ptr<remote::client::RemoteSessionClient> remote;
    std::optional<term::InlineImage> image;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        std::shared_ptr<Session> session = engine_session((*guard)->get(id));
        if (!session) return std::unexpected(ControlError(ControlCode::not_found, id));
        if (auto client = session->remote_client(); client && client->inline_images()) {
            remote = std::move(client);
        } else {
            image = session->inline_image(params.key);
        }
    }

    if (remote) {
        // The key travels to the host; one it could not hold is not sent.
        if (!proto::valid_key(params.key)) return image_not_found();
        auto read = remote->read_image(params.key, params.offset);
        if (!read) {
            return std::unexpected(ControlError(ControlCode::remote_image_unavailable, std::move(read.error().message)));
        }
        if (!*read) return image_not_found();
        proto::ImageChunk& chunk = **read;
        return encode(proto::SessionReadImageResult{chunk.header.format, chunk.header.compressed, chunk.header.width,
                                                    chunk.header.height, chunk.header.total, chunk.header.offset,
                                                    std::move(chunk.bytes)});
    }

    if (!image || !image->data) return image_not_found();
    const std::vector<std::uint8_t>& data = *image->data;
    const std::uint64_t size = data.size();
    const std::uint64_t start = std::min(params.offset, size);
    const std::uint64_t end = std::min(size, start + chunk_limit);
    return encode(proto::SessionReadImageResult{
        image->format, image->compressed, image->width, image->height, size, start,
        proto::base64_bytes::Bytes(data.begin() + static_cast<std::ptrdiff_t>(start),
                                   data.begin() + static_cast<std::ptrdiff_t>(end))});
}

}  // namespace pemu::engine::control
