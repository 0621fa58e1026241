#pragma once
// The JSON form of record fields, as the records' toJson writes them: points in time as
// ISO-8601 UTC text with milliseconds, numbers in their shortest form, enumerations as their
// text, a missing field left out and a null field written as null.

#include "agent/base/json.hpp"
#include "agent/records/instant.hpp"
#include "agent/records/nullable.hpp"
#include "agent/records/validation.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cairnfield::records {

inline Json fieldJson(const std::string& value) { return value; }
inline Json fieldJson(bool value) { return value; }
inline Json fieldJson(int value) { return value; }
inline Json fieldJson(double value) { return numberJson(value); }
inline Json fieldJson(Instant value) { return formatInstant(value); }

template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
Json fieldJson(E value) {
  return std::string(enumerationText(value));
}

// A nested record.
template <class T>
auto fieldJson(const T& record) -> decltype(record.toJson()) {
  return record.toJson();
}

template <class T>
Json fieldJson(const std::vector<T>& list);
template <class T>
Json fieldJson(const TextMap<T>& map);

template <class T>
Json fieldJson(const std::vector<T>& list) {
  Json array = Json::array();
  for (const T& item : list) array.push_back(fieldJson(item));
  return array;
}

template <class T>
Json fieldJson(const TextMap<T>& map) {
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = fieldJson(value);
  return object;
}

// Adds the field `name` to `object`.
template <class T>
void putField(Json& object, std::string_view name, const T& value) {
  object[std::string(name)] = fieldJson(value);
}

// Adds the field when it is present.
template <class T>
void putField(Json& object, std::string_view name, const std::optional<T>& value) {
  if (value) object[std::string(name)] = fieldJson(*value);
}

// Adds the field as null or with its value; a missing field stays out.
template <class T>
void putField(Json& object, std::string_view name, const Nullable<T>& value) {
  if (value.isNull()) {
    object[std::string(name)] = nullptr;
  } else if (value.hasValue()) {
    object[std::string(name)] = fieldJson(value.value());
  }
}

}  // namespace cairnfield::records
