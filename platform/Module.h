#pragma once

#include "Object.h"
#include "Resource.h"

// Extension modules: records, registration into the resource chain, run-time loading.
// (Declarations are completed with the module support.)
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
