/*
 * Builds and searches JSON values, whose objects are kept as a flat sequence of members sorted by
 * key bytes with no key twice. Bulk input goes through from_unsorted, which sorts it and drops
 * duplicates, while single inserts, lookups and erases find their place with the binary search in
 * lower_bound. That search and the equality operator both rely on the sorted, duplicate-free
 * order, so code that touches members_ has to keep it. Inserting or erasing shifts later members,
 * so pointers and references handed out earlier must not be used afterwards.
 */
#include "pemu/json/value.hpp"

#include <algorithm>
#include <cstring>

#include "pemu/json/error.hpp"

namespace pemu::json {

std::string Number::describe() const {
  switch (kind_) {
    case Kind::u64: return describe_unsigned(u_);
    case Kind::i64: return describe_signed(i_);
    case Kind::f64: return describe_float(f_);
  }
  return {};
}

Value::Value(double d) {
  // The difference is 0 for finite numbers and NaN for infinities and NaN, so a non-finite input
  // leaves v_ at its default. This needs IEEE arithmetic; a build mode that assumes finite math
  // could fold the test away.
  if (d - d == 0) v_ = Number::from_f64(d);
}

// Arrays and objects give a fixed text and their children are not visited, so the cost does not
// grow with nesting.
std::string Value::describe() const {
  switch (kind()) {
    case Kind::null: return std::string(describe_null);
    case Kind::boolean: return describe_bool(as_bool());
    case Kind::number: return as_number().describe();
    case Kind::string: return describe_string(as_string());
    case Kind::array: return std::string(describe_sequence);
    case Kind::object: return std::string(describe_map);
  }
  return {};
}

// Going through from_unsorted lets a literal list its members in any order; if a key is repeated,
// the later entry wins.
Object::Object(std::initializer_list<value_type> members)
    : Object(from_unsorted(container(members))) {}

namespace {

// Byte-wise key order, the first eight bytes compared as one number: most
// keys differ there.
inline bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n >= 8) {
    std::uint64_t x;
    std::uint64_t y;
    // memcpy reads the eight bytes without needing them aligned.
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    // On a little-endian host the first byte loads as the least significant one. The swap makes it
    // the most significant, so comparing the integers matches comparing the bytes left to right.
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      // Compared as unsigned because char may be signed, which would put bytes from 0x80 up before
      // ASCII and disagree with string_view's order.
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    // With the common part equal the shorter key comes first, so "ab" precedes "abc".
    return a.size() < b.size();
  }
  return a < b;
}

}  // namespace

Object Object::from_unsorted(container&& members) {
  Object o;
  o.members_ = std::move(members);
  auto& m = o.members_;
  const auto less = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  bool sorted_unique = true;
  for (std::size_t i = 1; i < m.size(); ++i) {
    // Requiring strictly less between neighbours proves both order and uniqueness in one pass.
    // Empty and one-member input never enters the loop and is returned untouched.
    if (!key_less(m[i - 1].first, m[i].first)) {
      sorted_unique = false;
      break;
    }
  }
  if (sorted_unique) return o;
  if (m.size() <= 64) {
    // Small objects (nearly all of them): sort indexes by the keys' first
    // eight bytes taken as one number (ties broken by the whole key, then by
    // input order, so it is stable), then move each member once into place
    // by following the permutation's cycles.
    struct Slot {
      std::uint64_t prefix;
      std::uint8_t index;
    };
    Slot slots[64];
    const std::size_t n = m.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& k = m[i].first;
      unsigned char b[8] = {};
      // Short keys are padded with zero bytes: "ab" becomes 0x6162000000000000 after the swap,
      // below "b" at 0x6200000000000000. Padding makes "a" and "a" plus a zero byte look equal,
      // which is why ties go to the whole key.
      std::memcpy(b, k.data(), k.size() < 8 ? k.size() : 8);
      std::uint64_t x;
      std::memcpy(&x, b, 8);
      slots[i] = Slot{__builtin_bswap64(x), static_cast<std::uint8_t>(i)};
    }
    // Reads the keys through m, so no member may be moved until the slots are fully sorted.
    const auto slot_less = [&m](const Slot& a, const Slot& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const std::string& ka = m[a.index].first;
      const std::string& kb = m[b.index].first;
      if (ka != kb) return ka < kb;
      return a.index < b.index;
    };
    // Insertion sort on the small slots; the strings themselves stay put.
    for (std::size_t i = 1; i < n; ++i) {
      const Slot cur = slots[i];
      std::size_t j = i;
      while (j > 0 && slot_less(cur, slots[j - 1])) {
        slots[j] = slots[j - 1];
        --j;
      }
      slots[j] = cur;
    }
    std::uint8_t order[64];
    for (std::size_t i = 0; i < n; ++i) order[i] = slots[i].index;
    // Position i must receive member order[i].
    bool done[64] = {};
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i] || order[i] == i) {
        done[i] = true;
        continue;
      }
      // Lifts one member out to open a hole, then fills each hole from its source until the cycle
      // closes. For keys c, a, b the order is 1, 2, 0: c goes to tmp, a moves to 0, b to 1, and
      // tmp lands in 2.
      value_type tmp = std::move(m[i]);
      std::size_t j = i;
      for (;;) {
        const std::size_t from = order[j];
        done[j] = true;
        if (from == i) {
          m[j] = std::move(tmp);
          break;
        }
        m[j] = std::move(m[from]);
        j = from;
      }
    }
  } else {
    // Stability matters here: equal keys must stay in input order for the pass below to keep the
    // last.
    std::stable_sort(m.begin(), m.end(), less);
  }
  // Of equal keys the last one (in input order) stays.
  std::size_t out = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Skips a member whose right neighbour has the same key, so a=1, a=2, b=3 compacts to a=2,
    // b=3. Writes go to out, which never passes i, so the keys still to be compared are intact.
    if (i + 1 < m.size() && m[i].first == m[i + 1].first) continue;
    // The check avoids moving a member onto itself.
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.erase(m.begin() + static_cast<std::ptrdiff_t>(out), m.end());
  return o;
}

// Returns the first position whose key is not less than the wanted one, or the size if there is
// none. In a, c, e a search for "d" returns 2, which is also where "d" would be inserted.
std::size_t Object::lower_bound(std::string_view key) const {
  std::size_t lo = 0;
  std::size_t hi = members_.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (std::string_view(members_[mid].first) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

const Value* Object::find(std::string_view key) const {
  const std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].first == key) return &members_[i].second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  const std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].first == key) return &members_[i].second;
  return nullptr;
}

// A missing key is added with a default Value, so even a read through this operator can grow the
// object.
Value& Object::operator[](std::string_view key) { return *emplace(std::string(key), Value()).first; }

Value& Object::insert_or_assign(std::string key, Value value) {
  const std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].first == key) {
    members_[i].second = std::move(value);
    return members_[i].second;
  }
  auto it = members_.emplace(members_.begin() + static_cast<std::ptrdiff_t>(i), std::move(key),
                             std::move(value));
  return it->second;
}

// An existing value is left as it is and the flag is false, unlike insert_or_assign, which
// overwrites it.
std::pair<Value*, bool> Object::emplace(std::string key, Value value) {
  const std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].first == key) return {&members_[i].second, false};
  auto it = members_.emplace(members_.begin() + static_cast<std::ptrdiff_t>(i), std::move(key),
                             std::move(value));
  return {&it->second, true};
}

bool Object::erase(std::string_view key) {
  const std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].first == key) {
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

// Members are compared position by position; because both sides are sorted, the order in which
// they were inserted has no effect.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace pemu::json
