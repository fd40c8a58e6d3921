/*
 * Keeps one process-wide Paths, built with its defaults on first call and shared by mutable
 * reference.
 */
#include "src/entity/run.h"

namespace twk::entity {

Paths& Settings() {
  static Paths p;
  return p;
}

}  // namespace twk::entity
