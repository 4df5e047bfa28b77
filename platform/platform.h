#pragma once

// The whole non-window platform layer.
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/File.h"
#include "platform/Map.h"
#include "platform/Module.h"
#include "platform/Object.h"
#include "platform/Resource.h"
#include "platform/String.h"
#include "platform/Trace.h"
#include "platform/Types.h"
