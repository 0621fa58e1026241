/*
 * Runs one table of captured exceptions through both isCancellation and mustPropagate. The rows
 * cover cancellations from the agent's own signal, Asio and the standard library, a fatal error,
 * ordinary failures and the null pointer.
 */
#include "agent/base/pass_through.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "agent/base/cancel_signal.hpp"
#include "agent/base/process_exit.hpp"

namespace cairnfield {
namespace {

// The fatal error is the one row whose two answers differ: it is no cancellation, yet it must
// propagate.
TEST(PassThroughTest, CancellationAndFatalErrorsPassEveryOtherFailureMayBeAbsorbed) {
  const struct {
    const char* name;
    std::exception_ptr error;
    bool cancellation;
    bool propagates;
  } cases[] = {
      {"our cancel signal", std::make_exception_ptr(OperationCancelled()), true, true},
      {"an aborted Asio operation",
       std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)), true, true},
      {"a cancelled operation",
       std::make_exception_ptr(
           boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::operation_canceled))),
       true, true},
      {"a cancelled standard operation",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))), true, true},
      {"a fatal error", std::make_exception_ptr(FatalError(1, "store write failed")), false, true},
      {"a refused connection",
       std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_refused)), false, false},
      {"a missing file",
       std::make_exception_ptr(std::filesystem::filesystem_error(
           "cannot open", std::make_error_code(std::errc::no_such_file_or_directory))),
       false, false},
      {"a plain runtime error", std::make_exception_ptr(std::runtime_error("exit code 1")), false, false},
      {"no error", nullptr, false, false},
  };
  // The refused connection and the missing file are system errors as well, caught by the same
  // clauses as the cancelled operations, so these rows show that the code decides and not the
  // exception type alone. The row's name is printed when a check fails.
  for (const auto& c : cases) {
    EXPECT_EQ(isCancellation(c.error), c.cancellation) << c.name;
    EXPECT_EQ(mustPropagate(c.error), c.propagates) << c.name;
  }
}

}  // namespace
}  // namespace cairnfield
