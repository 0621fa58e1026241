#include "agent/base/process_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace cairnfield {

void exitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // At once: no static destructors run under coroutines that are still alive; quick-exit
  // handlers (removal of temporary files of writes under way) still do.
  std::quick_exit(status);
}

}  // namespace cairnfield
