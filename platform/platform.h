#pragma once

// The whole non-window platform layer.
#include "Types.h"
#include "String.h"
#include "Object.h"
#include "Exceptions.h"
#include "File.h"
#include "Archive.h"
#include "Map.h"
#include "Resource.h"
#include "Module.h"
#include "Trace.h"
