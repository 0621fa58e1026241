#pragma once
// Tagged console loggers: one operation per message kind, each taking a message and any
// number of further values (texts, numbers, JSON values, errors), joined into one text.

#include "agent/base/json.hpp"
#include "agent/base/text.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cairnfield::log {

class Console;

// The kinds of console message, from the most to the least severe.
enum class Kind { error, warn, info, success, debug };

// The level of a kind (error 0, warn 1, info and success 3, debug 4).
int levelOf(Kind kind);

// The lower-case name of a kind ("error", "warn", "info", "success", "debug").
std::string_view nameOf(Kind kind);

// The error text of an error at the given cause depth: for a cause, 2 × depth blanks and
// "[cause]: "; the message and a line break; and for a nested cause, two line breaks and the
// cause's error text at depth + 1: one message of causeChain at each depth, so a non-standard
// exception reads "Unknown Error". A null pointer, a value and no error, reads "null".
std::string errorText(const std::exception& error, int depth = 0);
std::string errorText(const std::exception_ptr& error, int depth = 0);

// A JSON value on one line; a JSON string is written as its text.
std::string jsonText(const Json& value);

namespace detail {
template <class>
inline constexpr bool kUnsupportedValue = false;
}  // namespace detail

// The readable notation of one further value of a message: texts unchanged, numbers in
// decimal, booleans as true or false, errors as their error text, JSON compact.
template <class T>
std::string formatValue(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return jsonText(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return numberText(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::exception_ptr>) {
    return errorText(value);
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    return errorText(static_cast<const std::exception&>(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return value.string();
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return value == nullptr ? std::string("null") : std::string(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    static_assert(detail::kUnsupportedValue<T>, "a logger cannot write values of this type");
  }
}

// A handle to a tagged logger; cheap to copy. Copies share one repeat-suppression state:
// a message repeated within 1000 ms of the one before is printed five times, then held back
// and summed up as "(repeated <n> times)" once a different message comes or 1000 ms pass.
// Logging never throws and waits for nothing but the console write. The console and its
// event loop must outlive every handle.
class Logger {
 public:
  template <class... Values>
  void error(std::string_view message, const Values&... values) const noexcept {
    log(Kind::error, message, values...);
  }
  template <class... Values>
  void warn(std::string_view message, const Values&... values) const noexcept {
    log(Kind::warn, message, values...);
  }
  template <class... Values>
  void info(std::string_view message, const Values&... values) const noexcept {
    log(Kind::info, message, values...);
  }
  template <class... Values>
  void success(std::string_view message, const Values&... values) const noexcept {
    log(Kind::success, message, values...);
  }
  template <class... Values>
  void debug(std::string_view message, const Values&... values) const noexcept {
    log(Kind::debug, message, values...);
  }

  // Logs a message of the given kind; the operations above are shorthands.
  template <class... Values>
  void log(Kind kind, std::string_view message, const Values&... values) const noexcept {
    if (!prints(kind)) return;
    try {
      std::vector<std::string> texts;
      texts.reserve(sizeof...(Values) + 1);
      texts.emplace_back(message);
      (texts.push_back(formatValue(values)), ...);
      emit(kind, std::move(texts));
    } catch (...) {
      // Printing never fails the caller; a message that cannot even be formatted is lost.
    }
  }

  // The tag that the logger stamps on every message.
  const std::string& tag() const;

 private:
  struct State;
  friend Logger createLogger(Console& console, std::string tag);
  explicit Logger(std::shared_ptr<State> state);

  bool prints(Kind kind) const noexcept;
  // Applies repeat suppression to the message (its text and further values) and prints it.
  void emit(Kind kind, std::vector<std::string> texts) const noexcept;

  std::shared_ptr<State> state_;
};

// A logger that stamps every message with the tag, with its own repeat-suppression state.
Logger createLogger(Console& console, std::string tag);

}  // namespace cairnfield::log
