#include "pemu/json/value.hpp"

#include <algorithm>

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
  if (d - d == 0) v_ = Number::from_f64(d);
}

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

Object::Object(std::initializer_list<value_type> members)
    : Object(from_unsorted(container(members))) {}

Object Object::from_unsorted(container&& members) {
  Object o;
  o.members_ = std::move(members);
  auto& m = o.members_;
  const auto less = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  bool sorted_unique = true;
  for (std::size_t i = 1; i < m.size(); ++i) {
    if (!(m[i - 1].first < m[i].first)) {
      sorted_unique = false;
      break;
    }
  }
  if (sorted_unique) return o;
  if (m.size() <= 64) {
    // Small objects (nearly all of them): sort indexes, stably, then move
    // each member once into place by following the permutation's cycles.
    std::uint8_t order[64];
    const std::size_t n = m.size();
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint8_t cur = order[i];
      const std::string_view key = m[cur].first;
      std::size_t j = i;
      while (j > 0 && key < std::string_view(m[order[j - 1]].first)) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = cur;
    }
    // Position i must receive member order[i].
    bool done[64] = {};
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i] || order[i] == i) {
        done[i] = true;
        continue;
      }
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
    std::stable_sort(m.begin(), m.end(), less);
  }
  // Of equal keys the last one (in input order) stays.
  std::size_t out = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i].first == m[i + 1].first) continue;
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.erase(m.begin() + static_cast<std::ptrdiff_t>(out), m.end());
  return o;
}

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

const Value& Object::at(std::string_view key) const {
  const Value* v = find(key);
  assert(v && "Object::at: missing key");
  return *v;
}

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

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace pemu::json
