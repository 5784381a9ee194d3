#pragma once
// Pictures that programs show inline (kitty graphics, iTerm2 inline images):
// the bounded store of a screen's decoded images, the format sniffing and
// base64 decoding both protocols share, and the state of the image-aware
// feed that keeps image sequences away from the emulator.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pemu/wire/inline_image.hpp"

namespace pemu::term {

using proto::ImageAnchor;
using proto::InlineImageFormat;

inline constexpr std::uint64_t kImageStoreBudget = 33554432;       // 32 MiB
inline constexpr std::size_t kImagePayloadLimit = 33619968;        // 32 MiB + 64 KiB
inline constexpr std::size_t kDecodedImageLimit = 25165824;        // 24 MiB
inline constexpr std::uint32_t kFirstNumberedKittyId = 0x7F000000;
inline constexpr std::uint16_t kImageCellsLimit = 1000;

struct StoredImage {
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::uint32_t width = 0, height = 0;  // pixels
    InlineImageFormat format = InlineImageFormat::png;
    bool compressed = false;  // raw pixels that are zlib-compressed
    bool kitty = false;
    std::uint32_t kitty_id = 0;

    std::size_t size() const { return data ? data->size() : 0; }
};

// What a reader of one image gets; the bytes are shared with the store.
struct InlineImage {
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::uint32_t width = 0, height = 0;
    InlineImageFormat format = InlineImageFormat::png;
    bool compressed = false;
};

class ImageStore {
  public:
    ImageStore();

    // Keeps the image, evicting the oldest ones while the store would pass
    // 32 MiB; an image larger than that is kept alone. A kitty id names one
    // image at a time: storing under it again replaces the image.
    std::uint32_t insert(StoredImage image, bool kitty, std::uint32_t kitty_id);
    void remove(std::uint32_t id);
    // Removes every image stored under a kitty id.
    void remove_kitty();

    // The id of an image this store holds, from its key "<store id hex>.<id>".
    std::optional<std::uint32_t> internal(std::string_view key) const;
    std::optional<std::uint32_t> kitty_internal(std::uint32_t kitty_id) const;
    std::optional<std::uint32_t> kitty_by_number(std::uint32_t number) const;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions(std::uint32_t id) const;
    const StoredImage* find(std::uint32_t id) const;
    std::string key(std::uint32_t id) const;

    std::uint32_t store_id() const { return store_id_; }
    const std::deque<std::uint32_t>& order() const { return order_; }
    std::uint64_t total_bytes() const { return total_bytes_; }

    // Kitty image numbers and the ids handed out for them (kitty commands).
    std::unordered_map<std::uint32_t, std::uint32_t> kitty_numbers;
    std::uint32_t next_kitty_id = kFirstNumberedKittyId;

  private:
    std::uint32_t store_id_ = 0;
    std::unordered_map<std::uint32_t, StoredImage> images_;
    std::deque<std::uint32_t> order_;
    std::unordered_map<std::uint32_t, std::uint32_t> kitty_ids_;
    std::uint64_t total_bytes_ = 0;
    std::uint32_t next_id_ = 1;
};

// An image sequence being collected by the image-aware feed.
struct ImageCollector {
    enum class Kind : std::uint8_t { kitty, iterm };
    std::string payload;
    Kind kind = Kind::kitty;
    bool discarded = false;    // the payload outgrew its limit
    bool esc_pending = false;  // the previous chunk ended with ESC inside the sequence
};

// A screen's inline images and the image-aware feed's state.
struct InlineImages {
    ImageStore store;
    std::uint16_t cell_width = 16;
    std::uint16_t cell_height = 34;
    std::string carry;  // at most 6 bytes that may begin an introducer
    std::optional<ImageCollector> collector;

    std::optional<InlineImage> get(std::string_view key) const;
};

struct SniffedImage {
    InlineImageFormat format = InlineImageFormat::png;
    std::uint32_t width = 0, height = 0;
    friend bool operator==(const SniffedImage&, const SniffedImage&) = default;
};

// The format and pixel size of PNG, GIF and JPEG bytes.
std::optional<SniffedImage> sniff(std::span<const std::uint8_t> bytes);

// Appends the decoded bytes to `out` (standard and URL-safe alphabets,
// whitespace and "=" skipped); false on any other character or when `out`
// would pass `limit` bytes.
bool decode_base64_into(std::string_view text, std::vector<std::uint8_t>& out, std::size_t limit);

// A size request in cells for `HeadlessScreen::place`.
struct CellSizeRequest {
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
};

}  // namespace pemu::term
