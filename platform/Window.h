#pragma once
#include "Object.h"
