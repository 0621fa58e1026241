#pragma once
// Capturing the error that an operation ends with, and looking into it.

#include "tests/support/run_loop.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace cairnfield::testing {

// The error that `operation` ends with, or a null pointer when it succeeds.
template <class T>
boost::asio::awaitable<std::exception_ptr> failureOf(boost::asio::awaitable<T> operation) {
  try {
    co_await std::move(operation);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// The error that the coroutine `make(loop)` ends with when runLoop runs it (its deadline
// included), or a null pointer when it succeeds.
template <class Make>
std::exception_ptr failureOfRun(Make make, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  try {
    runLoop(std::move(make), limit);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The error that `error` holds when it is an E, or nothing (also for a null pointer).
template <class E>
std::optional<E> errorAs(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const E& caught) {
    return caught;
  } catch (...) {
    return std::nullopt;
  }
}

// Whether `error` holds an E (false for a null pointer).
template <class E>
bool isA(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The message of `error`: "" for a null pointer, "?" for an error that is no std::exception.
inline std::string messageOf(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "?";
  }
}

// The cause nested in `error`, or a null pointer.
inline std::exception_ptr causeOf(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::nested_exception& nested) {
    return nested.nested_ptr();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace cairnfield::testing
