#pragma once

#include "platform/Types.h"

// The function keywords: the name of each code, its value and the keyword the parser reads
// for it in any letter case. A new function is a line here and its case in
// operations::Apply.
#define QV_FUNCTIONS(X)                                                                            \
    X(kOpSin, 150, "SIN")                                                                          \
    X(kOpCos, 151, "COS")                                                                          \
    X(kOpExp, 152, "EXP")                                                                          \
    X(kOpSqrt, 153, "SQRT")                                                                        \
    X(kOpLog, 154, "LOG")                                                                          \
    X(kOpTg, 155, "TG")                                                                            \
    X(kOpCtg, 156, "CTG")                                                                          \
    X(kOpAsin, 157, "ASIN")                                                                        \
    X(kOpAcos, 158, "ACOS")                                                                        \
    X(kOpAtg, 159, "ATG")                                                                          \
    X(kOpFabs, 160, "FABS")                                                                        \
    X(kOpInt, 161, "INT")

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
#define QV_FUNCTION_CODE_(kName, nCode, pszKeyword) kName = nCode,
    QV_FUNCTIONS(QV_FUNCTION_CODE_)
#undef QV_FUNCTION_CODE_
};

constexpr bool IsFunction(BYTE chOp) {
    switch (chOp) {
#define QV_FUNCTION_CASE_(kName, nCode, pszKeyword) case kName:
        QV_FUNCTIONS(QV_FUNCTION_CASE_)
#undef QV_FUNCTION_CASE_
        return true;
    default:
        return false;
    }
}
// The codes whose node has one operand.
constexpr bool IsUnary(BYTE chOp) {
    return IsFunction(chOp) || chOp == kOpNot || chOp == kOpAbsolute;
}
