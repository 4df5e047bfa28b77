#include "Resource.h"
