#pragma once

// awaitWorker moved to workers.h with the rest of the worker plumbing; this header stays for its includers.
#include "core/workers.h"
