#pragma once
// Cold pages: the packed bytes of old history pages moved out of process
// memory into a cold store, and pages brought back to life for editing.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pemu::term {

class Pages;

// An I/O failure of the cold store.
struct ColdStoreError {
  int code = 0;  // errno value when there is one, else 0
  std::string message;
};

// Where paged-out history lives. One store is shared by every page stored in
// it, possibly across screens and threads; implementations serialise
// themselves.
class ColdStore {
 public:
  virtual ~ColdStore() = default;
  // Keeps every payload; returns one slot per payload, in order. On error
  // nothing is kept.
  virtual std::expected<std::vector<std::uint64_t>, ColdStoreError> store(
      std::span<const std::span<const std::uint8_t>> payloads) = 0;
  // The bytes stored under a slot.
  virtual std::expected<std::vector<std::uint8_t>, ColdStoreError> load(std::uint64_t slot,
                                                                        std::uint64_t len) = 0;
  // Frees a slot; called exactly once per slot.
  virtual void release(std::uint64_t slot, std::uint64_t len) = 0;
};

// The handle a stored page keeps; dropping it releases the slot.
struct StoredPage {
  std::shared_ptr<ColdStore> store;
  std::uint64_t slot = 0;
  std::uint64_t len = 0;
  bool compressed = false;  // the stored bytes are the compressed form
  // Loads that failed or came back short; such a read shows blank rows, and
  // this count lets the owner tell that history went missing.
  mutable std::uint32_t failed_loads = 0;

  StoredPage(std::shared_ptr<ColdStore> s, std::uint64_t sl, std::uint64_t l, bool c)
      : store(std::move(s)), slot(sl), len(l), compressed(c) {}
  StoredPage(const StoredPage&) = delete;
  StoredPage& operator=(const StoredPage&) = delete;
  ~StoredPage();
};

struct PageOutReport {
  std::uint64_t payloads = 0;        // pages moved by this call
  std::uint64_t bytes = 0;           // bytes moved by this call
  std::uint64_t already_stored = 0;  // pages that were in the cold store before
  std::uint64_t kept_bytes = 0;      // in-memory packed bytes kept for the newest rows
  friend bool operator==(const PageOutReport&, const PageOutReport&) = default;
};

// Moves the packed pages that lie wholly before the newest `keep_rows` history
// rows to the cold store in one batch, unless together they come to fewer than
// `min_bytes`. A store failure leaves every page in memory.
std::expected<PageOutReport, ColdStoreError> page_out(Pages& pages,
                                                      const std::shared_ptr<ColdStore>& store,
                                                      std::uint64_t keep_rows,
                                                      std::uint64_t min_bytes);

enum class ThawResult : std::uint8_t {
  thawed,       // the page is live
  was_live,     // nothing to do
  unavailable,  // its bytes could not be read back; the page stays packed
};

// Failed or short loads of the store's paged-out pages since they were
// stored (pages dropped since then no longer count).
std::uint64_t failed_cold_loads(const Pages& pages);

// Makes a packed page live and writable.
ThawResult thaw(Pages& pages, std::size_t page_index);
// Packs a thawed page again (as uncompressed bytes in memory).
void refreeze(Pages& pages, std::size_t page_index);

}  // namespace pemu::term
