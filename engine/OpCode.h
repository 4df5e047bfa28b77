#pragma once

#include "../platform/Types.h"

// The operation code of a tree node (ExprNode::chOp). An operator's code is the ASCII value
// of its character and a function's a number from 150 to 161; archives store these values,
// so they never change. No other code is ever built; a node of code 0 evaluates to 0.0 with
// error code 10.
enum OpCode : BYTE {
    kOpNone = 0,
    kOpNot = '!',      // 33: 1 when the operand is 0, else 0
    kOpMultiply = '*', // 42
    kOpAdd = '+',      // 43
    kOpSubtract = '-', // 45
    kOpDivide = '/',   // 47
    kOpLess = '<',     // 60
    kOpGreater = '>',  // 62
    kOpNumber = 64,    // a leaf holding dValue
    kOpPower = '^',    // 94
    kOpVariable = 96,  // a leaf holding pName
    kOpAbsolute = '|', // 124: |x|
    kOpSin = 150,
    kOpCos = 151,
    kOpExp = 152,
    kOpSqrt = 153,
    kOpLog = 154,
    kOpTg = 155,
    kOpCtg = 156,
    kOpAsin = 157,
    kOpAcos = 158,
    kOpAtg = 159,
    kOpFabs = 160,
    kOpInt = 161,
};

constexpr bool IsFunction(BYTE chOp) {
    return chOp >= kOpSin && chOp <= kOpInt;
}
// The codes whose node has one operand.
constexpr bool IsUnary(BYTE chOp) {
    return IsFunction(chOp) || chOp == kOpNot || chOp == kOpAbsolute;
}
