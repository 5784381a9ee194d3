#pragma once
// Pictures that programs show inline (kitty graphics, iTerm2 inline images):
// the bounded store of a screen's decoded images, the format sniffing and
// base64 decoding both protocols share, and the state of the image-aware
// feed that keeps image sequences away from the emulator.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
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

// The answers to kitty graphics commands.
namespace kitty_text {
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kExclusive = "EINVAL:i and I are exclusive";
inline constexpr std::string_view kBadBase64 = "EINVAL:invalid base64 data";
inline constexpr std::string_view kTooLarge = "EFBIG:image is too large";
inline constexpr std::string_view kNoSuchImage = "ENOENT:no such image";
inline constexpr std::string_view kDirectOnly = "EBADF:only direct transmission is supported";
inline constexpr std::string_view kDimensionsRequired = "EINVAL:image dimensions are required";
inline constexpr std::string_view kInsufficientData = "ENODATA:insufficient image data";
inline constexpr std::string_view kCompressedPng = "EINVAL:compressed PNG data is not supported";
inline constexpr std::string_view kNotPng = "EBADPNG:not a PNG image";
inline constexpr std::string_view kUnsupportedFormat = "EINVAL:unsupported format";
inline constexpr std::string_view kNoData = "ENODATA:no image data";
inline constexpr std::string_view kDimensionsTooLarge = "EFBIG:image dimensions are too large";
inline constexpr std::string_view kSourceRectangles = "ENOTSUP:source rectangles are not supported";
inline constexpr std::string_view kPlaceholders = "ENOTSUP:unicode placeholders are not supported";
}  // namespace kitty_text

// Pictures are at most this many pixels a side and in all.
inline constexpr std::uint32_t kImageSideLimit = 10000;
inline constexpr std::uint64_t kImagePixelLimit = 16777216;

// The control part of one kitty graphics command ("a=T,f=100,i=5").
struct KittyCommand {
    char action = 't';
    char medium = 'd';
    char delete_target = 'a';
    bool compressed = false;  // o=z
    std::uint32_t format = 32;
    std::uint32_t width = 0, height = 0;  // s, v: pixels of raw data
    std::uint32_t id = 0;                 // i
    std::uint32_t number = 0;             // I
    std::uint32_t placement = 0;          // p
    std::uint32_t columns = 0, rows = 0;  // c, r
    std::uint8_t quiet = 0;               // 0 to 2
    bool more = false;                    // m=1: more chunks follow
    bool stay = false;                    // C=1: the cursor does not move
    bool placeholder = false;             // U=1
    // An answer the control part alone already decides.
    std::optional<std::string_view> error;

    static KittyCommand parse(std::string_view control);
    // The picture the command and its decoded data describe, or the answer
    // that refuses it.
    static std::expected<StoredImage, std::string_view> image(const KittyCommand& command,
                                                              std::vector<std::uint8_t> data);
};

// A kitty transmission sent in chunks, between its first and last chunk.
struct KittyTransmission {
    KittyCommand command;
    std::vector<std::uint8_t> data;
    std::optional<std::string_view> error;
};

// One side of an iTerm2 picture's requested size.
struct ItermSize {
    enum class Unit : std::uint8_t { automatic, cells, pixels, percent };
    Unit unit = Unit::automatic;
    std::uint32_t value = 0;

    static ItermSize parse(std::string_view text);
    friend bool operator==(const ItermSize&, const ItermSize&) = default;
};

// The arguments of an iTerm2 "File" or "MultipartFile" sequence.
struct ItermArgs {
    ItermSize width, height;
    bool inline_shown = false;  // inline=1; otherwise the file is a download
    bool do_not_move_cursor = false;

    static ItermArgs parse(std::string_view text);
    friend bool operator==(const ItermArgs&, const ItermArgs&) = default;
};

// An iTerm2 file sent as MultipartFile, FilePart..., FileEnd.
struct ItermMultipart {
    std::vector<std::uint8_t> data;
    ItermArgs args;
    bool failed = false;
};

// A screen's inline images and the image-aware feed's state.
struct InlineImages {
    ImageStore store;
    std::uint16_t cell_width = 16;
    std::uint16_t cell_height = 34;
    std::string carry;  // at most 6 bytes that may begin an introducer
    std::optional<ImageCollector> collector;
    // At most one of each protocol's transmissions is open at a time, each
    // bounded by the decoded-image limit.
    std::optional<KittyTransmission> kitty_pending;
    std::optional<ItermMultipart> iterm_pending;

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
