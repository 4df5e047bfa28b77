#pragma once

#include "engine/ExpressionBase.h"

// The program the object's tree compiled to, one instruction a line and then the stack it
// needs; empty without a tree.
CString DescribeProgram(const CExpressionBase& expr);
