/*
 * Flushes the C++ and C output streams, then ends through std::exit.
 */
#include "agent/foundation/process_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace cairnfield {

void exitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace cairnfield
