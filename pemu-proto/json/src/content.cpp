/*
 * Turns a Value into a Content and back, and words a Content's kind for error messages. Both
 * conversions recurse once for each nesting level, finishing the children before the container
 * that holds them. A Content map is a plain list of entries, so repeated keys and arrival order
 * can be present in it; the way back to a Value therefore goes through Object::from_unsorted.
 */
#include "pemu/json/content.hpp"

#include <source_location>

#include "pemu/json/error.hpp"

namespace pemu::json {

Content Content::from_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return Content();
    case Value::Kind::boolean: return Content(v.as_bool());
    case Value::Kind::number: return Content(v.as_number());
    case Value::Kind::string: return Content(v.as_string());
    case Value::Kind::array: {
      Seq items;
      items.reserve(v.as_array().size());
      for (const Value& item : v.as_array()) items.push_back(from_value(item));
      return Content(std::move(items));
    }
    case Value::Kind::object: {
      Map entries;
      entries.reserve(v.as_object().size());
      for (const auto& [k, item] : v.as_object()) entries.emplace_back(k, from_value(item));
      return Content(std::move(entries));
    }
  }
  return Content();
}

Value Content::to_value() const {
  switch (kind()) {
    case Kind::null: return Value();
    // The switch on kind() has already settled which alternative v_ holds, so each case reads it
    // through detail::unchecked. The type named in a case must match its kind.
    case Kind::boolean: return Value(detail::unchecked<bool>(v_, std::source_location::current()));
    case Kind::number: return Value(detail::unchecked<Number>(v_, std::source_location::current()));
    case Kind::string: return Value(detail::unchecked<std::string>(v_, std::source_location::current()));
    case Kind::seq: {
      Array items;
      items.reserve(detail::unchecked<Seq>(v_, std::source_location::current()).size());
      for (const Content& item : detail::unchecked<Seq>(v_, std::source_location::current())) items.push_back(item.to_value());
      return Value(std::move(items));
    }
    case Kind::map: {
      Object::container members;
      members.reserve(detail::unchecked<Map>(v_, std::source_location::current()).size());
      for (const auto& [k, item] : detail::unchecked<Map>(v_, std::source_location::current())) members.emplace_back(k, item.to_value());
      return Value(Object::from_unsorted(std::move(members)));
    }
  }
  return Value();
}

// Scalars are described with their value, sequences and maps by kind alone, so a message stays
// short however large the container is.
std::string Content::describe() const {
  switch (kind()) {
    case Kind::null: return std::string(describe_null);
    case Kind::boolean: return describe_bool(detail::unchecked<bool>(v_, std::source_location::current()));
    case Kind::number: return detail::unchecked<Number>(v_, std::source_location::current()).describe();
    case Kind::string: return describe_string(detail::unchecked<std::string>(v_, std::source_location::current()));
    case Kind::seq: return std::string(describe_sequence);
    case Kind::map: return std::string(describe_map);
  }
  // Reached only when kind() matches none of the cases above.
  return {};
}

}  // namespace pemu::json
