/*
 * Ends the process while keeping its buffered output.
 */
#include "src/entity/run.h"

#include <cstdio>
#include <cstdlib>

namespace twk::entity {

void ExitProcessNow(int code) {
  // _Exit need not flush stdio, so buffered text could be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace twk::entity
