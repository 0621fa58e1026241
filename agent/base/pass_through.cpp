/*
 * Sorts a captured exception by rethrowing it and letting the catch clauses match its type and
 * error code. mustPropagate asks isCancellation first and then looks only for a FatalError, so
 * whatever counts as a cancellation also propagates.
 */
#include "agent/base/pass_through.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <system_error>

#include "agent/base/cancel_signal.hpp"
#include "agent/base/process_exit.hpp"

namespace cairnfield {

bool isCancellation(const std::exception_ptr& error) {
  // std::rethrow_exception requires a non-null pointer; no error counts as neither kind.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OperationCancelled&) {
    return true;
  } catch (const boost::system::system_error& failure) {
    return failure.code() == boost::asio::error::operation_aborted ||
           failure.code() == boost::system::errc::operation_canceled;
  } catch (const std::system_error& failure) {
    return failure.code() == std::errc::operation_canceled;
  } catch (...) {
    return false;
  }
}

bool mustPropagate(const std::exception_ptr& error) {
  if (!error) return false;
  if (isCancellation(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const FatalError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace cairnfield
