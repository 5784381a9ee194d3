#pragma once
// A cold store that keeps payloads in memory and counts what it was asked
// to do, standing in for the session engine's sealed swap file. Only for
// tests that link the emulator's grid library.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "pemu/term/grid/cold_pages.hpp"

namespace pemu::test {

class MemoryColdStore : public term::ColdStore {
 public:
  using Bytes = std::vector<std::uint8_t>;

  std::expected<std::vector<std::uint64_t>, term::ColdStoreError> store(
      std::span<const std::span<const std::uint8_t>> payloads) override {
    std::lock_guard lock(mu_);
    ++store_calls;
    if (fail_store) return std::unexpected(term::ColdStoreError{28, "No space left on device"});
    std::vector<std::uint64_t> slots;
    for (auto p : payloads) {
      slots_[next_] = Bytes(p.begin(), p.end());
      slots.push_back(next_++);
    }
    return slots;
  }
  std::expected<Bytes, term::ColdStoreError> load(std::uint64_t slot, std::uint64_t len) override {
    std::lock_guard lock(mu_);
    ++loads;
    auto it = slots_.find(slot);
    if (fail_load || it == slots_.end()) return std::unexpected(term::ColdStoreError{5, "I/O error"});
    Bytes b = it->second;
    if (short_load) b.resize(len / 2);
    return b;
  }
  void release(std::uint64_t slot, std::uint64_t len) override {
    std::lock_guard lock(mu_);
    auto it = slots_.find(slot);
    ASSERT_NE(it, slots_.end()) << "slot released twice";
    EXPECT_EQ(it->second.size(), len);
    slots_.erase(it);
    ++releases;
  }
  std::size_t held() const { return slots_.size(); }

  int store_calls = 0, loads = 0, releases = 0;
  bool fail_store = false, fail_load = false, short_load = false;

 private:
  std::mutex mu_;
  std::map<std::uint64_t, Bytes> slots_;
  std::uint64_t next_ = 100;
};

}  // namespace pemu::test
