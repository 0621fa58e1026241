#pragma once
// A validated JSON file holding one record. The store owns its value: it copies what it is
// given and hands out copies. Writes are atomic and skipped when nothing changed.

#include <concepts>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/base/files.hpp"
#include "agent/base/json.hpp"
#include "agent/log/logger.hpp"
#include "agent/records/deep_equal.hpp"
#include "agent/state/space_reserve.hpp"

namespace cairnfield {

// A store's file that could not be written for lack of space: the store keeps its earlier value,
// and the operation that wanted the write fails. Its cause is the write's failure.
class StoreOutOfSpace : public std::runtime_error {
 public:
  explicit StoreOutOfSpace(const std::filesystem::path& path)
      : std::runtime_error("no space left to write " + path.string() + "; it keeps its earlier content") {}
};

namespace detail {
// Writes `text` to the store's file `path` (writeStateFile, with `reserve` when given). A write
// that fails for lack of space raises StoreOutOfSpace; any other failure logs the fatal
// store-write message on `logger` and raises FatalError (status 1), both with the write's failure
// as their cause.
void writeStore(const log::Logger& logger, const std::filesystem::path& path, const std::string& text,
                const std::optional<SpaceReserve>& reserve);
}  // namespace detail

template <class Record>
class JsonStore {
 public:
  // Turns a decoded JSON value into a record, or throws a validation error.
  using Validator = std::function<Record(const Json&)>;

  // A store over the file `path` whose value starts as a copy of `defaultValue`. Write
  // failures are reported on `logger` (the main logger) before the process is ended; a write that
  // finds no space gives up `reserve`, when given, and is tried again.
  JsonStore(std::filesystem::path path, Record defaultValue, log::Logger logger,
            std::optional<SpaceReserve> reserve = std::nullopt, Validator validate = &Record::validate)
      : path_(std::move(path)),
        default_(std::move(defaultValue)),
        value_(default_),
        logger_(std::move(logger)),
        reserve_(std::move(reserve)),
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
  // validation already. A write that finds no space, even after giving up the reserve, raises
  // StoreOutOfSpace: the operation fails, the agent goes on. Any other failed write is logged and
  // raises FatalError (status 1): the composition root ends the process. The store keeps its
  // previous value on every failure, so that no reader acts on a value the file does not hold.
  Record write(const Record& value) {
    if (unchanged(value)) return current();
    files::ensureFile(path_);  // a parent that cannot be created is the caller's error
    detail::writeStore(logger_, path_, toFileText(value.toJson()), reserve_);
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
  std::optional<SpaceReserve> reserve_;
  Validator validate_;
};

}  // namespace cairnfield
