#include "lib/exception/result.h"
