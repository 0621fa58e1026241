#pragma once
// A validated JSON file holding one record. The store owns its value: it copies what it is
// given and hands out copies. Writes are atomic and skipped when nothing changed.

#include <concepts>
#include <exception>
#include <filesystem>
#include <functional>
#include <utility>

#include "agent/base/files.hpp"
#include "agent/base/json.hpp"
#include "agent/log/logger.hpp"
#include "agent/records/deep_equal.hpp"

namespace cairnfield {

namespace detail {
// Logs the fatal store-write message on `logger` and raises FatalError (status 1) with the
// write's failure as its cause.
[[noreturn]] void failStoreWrite(const log::Logger& logger, const std::filesystem::path& path,
                                 std::exception_ptr failure);
}  // namespace detail

template <class Record>
class JsonStore {
 public:
  // Turns a decoded JSON value into a record, or throws a validation error.
  using Validator = std::function<Record(const Json&)>;

  // A store over the file `path` whose value starts as a copy of `defaultValue`. Write
  // failures are reported on `logger` (the main logger) before the process is ended.
  JsonStore(std::filesystem::path path, Record defaultValue, log::Logger logger, Validator validate = &Record::validate)
      : path_(std::move(path)),
        default_(std::move(defaultValue)),
        value_(default_),
        logger_(std::move(logger)),
        validate_(std::move(validate)) {}

  // A copy of the value in memory.
  Record current() const { return value_; }

  // Loads and validates the file; a missing, unreadable, malformed or invalid file gives a
  // fresh copy of the default and stays on disk untouched.
  Record hydrate() {
    try {
      value_ = validate_(parseJsonOrThrow(files::readText(path_)));
    } catch (const std::exception&) {
      value_ = default_;
    }
    return current();
  }

  // Writes `value` to the file and then makes it the store's value, unless it equals the value in
  // memory, in which case nothing is touched. The value is not validated again: it comes from
  // validation already. A failed file write is logged and raises FatalError (status 1): the
  // composition root ends the process. The store keeps its previous value on every failure, so
  // that no reader acts on a value the file does not hold.
  Record write(const Record& value) {
    if (unchanged(value)) return current();
    files::ensureFile(path_);  // a parent that cannot be created is the caller's error
    try {
      files::atomic::write(path_, toFileText(value.toJson()));
    } catch (const std::exception&) {
      detail::failStoreWrite(logger_, path_, std::current_exception());
    }
    value_ = value;
    return current();
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  // Structural equality with the value in memory. Equal typed records are equal structurally,
  // which settles the heartbeat's common case without building JSON.
  bool unchanged(const Record& value) const {
    if constexpr (std::equality_comparable<Record>) {
      if (value_ == value) return true;
    }
    return deepEqual(value_, value);
  }

  std::filesystem::path path_;
  Record default_;
  Record value_;
  log::Logger logger_;
  Validator validate_;
};

}  // namespace cairnfield
