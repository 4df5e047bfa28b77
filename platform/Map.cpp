#include "Map.h"
