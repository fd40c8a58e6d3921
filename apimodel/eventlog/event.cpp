#include "apimodel/eventlog/event.h"
