#include "src/startup.h"

namespace twk::startup {

int Main(int, char**) { return 0; }

}  // namespace twk::startup
