#pragma once
// Errors that no catch-all may absorb: a cancellation, which callers let through unchanged, and
// a FatalError, which must reach the composition root. A handler that turns failures into false
// or a fallback rethrows these first.

#include <exception>

namespace cairnfield {

// True for a cancellation: OperationCancelled (a cancel signal fired), or a system error
// operation_canceled / operation_aborted (a cancelled Asio operation or coroutine).
bool isCancellation(const std::exception_ptr& error);

// True when a handler that absorbs failures must rethrow `error`: a cancellation or a FatalError.
bool mustPropagate(const std::exception_ptr& error);

}  // namespace cairnfield
