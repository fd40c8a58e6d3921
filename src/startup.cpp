#include "src/startup.h"

namespace twk::startup {

Paths& Settings() {
  static Paths p;
  return p;
}

int Main(int, char**) { return 0; }

}  // namespace twk::startup
