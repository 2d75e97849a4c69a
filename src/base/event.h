#pragma once

// The events the core sends: each is declared once with its name and the C++
// type its payload is written from, and AppHandle::emit takes a payload of
// exactly that type, so the payload an event carries cannot drift from its
// declaration (the bridge's contract with the page is read off the same
// declarations). Also the notation in which the contract names a JSON form.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "base/json_record.h"

namespace base {

// `Payload` is a record, a text, a boolean, an integer, or std::nullptr_t for
// an event whose payload is null.
template <class Payload>
class Event {
 public:
  using payload_type = Payload;

  constexpr explicit Event(std::string_view name) : name_(name) {}

  constexpr std::string_view name() const { return name_; }
  constexpr operator std::string_view() const { return name_; }
  friend constexpr bool operator==(const Event& event, std::string_view name) {
    return event.name_ == name;
  }

  // The payload as the event bus sends it.
  static json::Value payload_value(const Payload& payload) {
    if constexpr (std::is_same_v<Payload, std::nullptr_t>) {
      return json::Value();
    } else if constexpr (std::is_same_v<Payload, std::string> || std::is_arithmetic_v<Payload>) {
      return json::Value(payload);
    } else {
      return json::to_value(payload);
    }
  }

 private:
  std::string_view name_;
};

// A value given for an event whose payload type is another.
template <class Given, class Payload>
concept NotPayloadOf = !std::is_same_v<std::remove_cvref_t<Given>, Payload>;

namespace json {

// The JSON form of a T in the notation of the page's TypeScript: "string",
// "number", "boolean", "null" (also for no value), a record by its JSON_NAME,
// "T[]" for a list, "T | null" for an optional value, and "unknown" for a
// generic JSON value.
template <class T>
std::string type_name() {
  if constexpr (std::is_void_v<T> || std::is_same_v<T, std::nullptr_t>) {
    return "null";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string> || JsonEnum<T>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "unknown";
  } else if constexpr (IsOptional<T>::value) {
    return type_name<typename T::value_type>() + " | null";
  } else if constexpr (IsVector<T>::value) {
    const std::string element = type_name<typename T::value_type>();
    return element.find(' ') == std::string::npos ? element + "[]" : "(" + element + ")[]";
  } else {
    static_assert(JsonRecord<T>, "no JSON form for this type");
    return std::string(T::JSON_NAME);
  }
}

}  // namespace json
}  // namespace base
