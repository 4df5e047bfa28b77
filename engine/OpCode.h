#pragma once

#include "engine/Language.h"
#include "platform/Types.h"

// The operation code of a tree node (ExprNode::chOp): the leaves' codes, and each operation's
// code from its row of the language (Language.h). Archives store these values, so they never
// change. The conditional's two branches hang from a node of
// code kOpBranches. No other code is ever built; a node of code 0 evaluates to 0.0 with error
// code 10.
enum OpCode : BYTE {
    kOpNone = 0,
    kOpNumber = 64,   // a leaf holding dValue
    kOpVariable = 96, // a leaf holding pName
    kOpBranches = 58, // ':', the right link of a conditional: its two branches, left and right
    kOpArgument = 44, // ',', one argument of a call: its formula left, the next argument right
#define QV_OPCODE_(Stem, Mnemonic, nCode, ...) kOp##Stem = nCode,
    QV_OPERATIONS(QV_OPCODE_)
#undef QV_OPCODE_
};

// The codes whose node has one operand: the function keywords, ! and |x|.
constexpr bool IsUnary(BYTE chOp) {
    return language::Has(chOp) && language::Row(chOp).arity == language::kUnary;
}
// The conditional's code: its left link is the condition, its right a kOpBranches node.
constexpr bool IsChoice(BYTE chOp) {
    return language::Has(chOp) && language::Row(chOp).arity == language::kChoice;
}
// A call of a host's function: nFunction is its place in the object's dialect, and the left
// link the first of its kOpArgument nodes, or null for none.
constexpr bool IsCall(BYTE chOp) {
    return language::Has(chOp) && language::Row(chOp).arity == language::kCalls;
}
// The function keywords' codes.
constexpr bool IsFunction(BYTE chOp) {
    return language::Has(chOp) && language::Row(chOp).syntax == language::kKeyword;
}
// The one operand of a prefix operator's node (!) is its right link; every other unary node's
// is its left.
constexpr bool OperandOnRight(BYTE chOp) {
    return language::Has(chOp) && language::Row(chOp).syntax == language::kPrefix;
}
