#pragma once

#include "platform/Types.h"

#include <cstddef>

// The language: one row for each operation a tree node can hold, operators and functions
// alike. Every part of the library that reads, computes, compiles, prints or lists an
// operation takes it from here: the tree codes, the parser's operators at each level and its
// keywords, operations::Binary and operations::Unary, the machine's instructions, the native
// code's and the block machine's lowerings, the tool's keyword list and the editor's
// catalogue. A new operation is one row, the strings of its catalogue entry in both languages,
// and, for an operator, the level it is read at.
//
// The columns:
// - Stem: the operation's name in the code, kOp<Stem>.
// - Mnemonic: the stem of a binary operation's instructions in the program's text (AddSC).
// - nCode: its tree code, which archives store, so it never changes. An operator of one
//   character has that character's code; a function's lies from 150 on, an operator of two
//   characters' (and the conditional's) from 200 on.
// - Spelling: the operator's character, or the keyword the parser reads in any letter case.
// - Arity: Binary, whose definition reads the operands l and r; Unary, which reads x;
//   Choice, the conditional c ? a : b, whose definition selects between a and b by c and
//   whose untaken branch is not evaluated (the machine and the native code jump over it); or
//   Call, a call of one of the host's functions, whose definition is the host's callback.
// - Syntax: where the parser reads it.
//     kSum, kTerm, kPower, kComparison: between two operands at that level of the grammar
//       (sum := term {op term}, term := power {op power}, power := comparison {op comparison},
//       comparison := not {op not});
//     kConjunction, kDisjunction: the same, above the sum, in the extended grammar only
//       (disjunction := conjunction {op conjunction}, conjunction := sum {op sum});
//     kConditional: disjunction "?" formula ":" formula, the loosest level of the extended
//       grammar;
//     kCall: a name the object knows as a host's function, then its arguments, formulas
//       separated by commas, in parentheses;
//     kPrefix: before an operand of the not level; kBars: around a sum, |x|;
//     kKeyword: a function keyword before a primary.
// - Order: kLeftFirst or kRightFirst, which operand of a binary operation is evaluated first
//   (so that the same codes are written last); kOnly for one operand.
// - Divisor: kChecked when a zero right operand writes code 1 before the left one is
//   evaluated; kUnchecked otherwise.
// - Domain: the arguments outside a function's domain, which give 0.0 and the code nDomain
//   instead of the definition's value; false for none.
// - Definition: the value, an expression of l and r or of x with the primitives of
//   Operations.h.
// - Native: how the native code computes it: an instruction sequence of its own (kNativeAdd
//   and the like, see Native.cpp), or a call of the definition (kNativeCall).
// - Block: how the block machine computes it over a block of rows: kLanes, the definition
//   itself over vectors of rows (it must then be written of primitives that work on vectors);
//   kSquares, row by row with the squares of a constant exponent 2 computed apart; kRows, the
//   definition row by row.
// - Catalogue: the id of its entry in the editor's catalogue (0 for none) and its category.
// - Commutes: kCommutes when r op l gives the bits of l op r but for which of two NaN operands
//   is the result (so that a back end may swap the operands when one is a constant other than
//   a NaN, and take the other from memory); kOrdered otherwise.
// - Grammar: kBase for the rows every object reads; kExtended for those it reads only with
//   the extended syntax (CExpression::kSyntaxExtended), and then only in a text that the base
//   grammar does not read whole.
//
// clang-format off
#define QV_OPERATIONS(X)                                                                                                                                                                                                  \
/*  Stem          Mnemonic      nCode Spelling Arity   Syntax        Order        Divisor     Domain    nDomain Definition                    Native               Block     Catalogue Category    Commutes   Grammar */  \
  X(Add,          Add,          '+',  "+",     Binary, kSum,         kLeftFirst,  kUnchecked, false,    0,      Add(l, r),                    kNativeAdd,          kLanes,   6001,     kOperators, kCommutes, kBase)      \
  X(Subtract,     Sub,          '-',  "-",     Binary, kSum,         kLeftFirst,  kUnchecked, false,    0,      Subtract(l, r),               kNativeSubtract,     kLanes,   6002,     kOperators, kOrdered,  kBase)      \
  X(Multiply,     Mul,          '*',  "*",     Binary, kTerm,        kLeftFirst,  kUnchecked, false,    0,      Multiply(l, r),               kNativeMultiply,     kLanes,   6003,     kOperators, kCommutes, kBase)      \
  X(Divide,       Div,          '/',  "/",     Binary, kTerm,        kRightFirst, kChecked,   false,    0,      Quotient(l, r),               kNativeDivide,       kLanes,   6004,     kOperators, kOrdered,  kBase)      \
  X(Power,        Pow,          '^',  "^",     Binary, kPower,       kRightFirst, kUnchecked, false,    0,      power::Power(l, r),           kNativePower,        kSquares, 6016,     kOperators, kOrdered,  kBase)      \
  X(Less,         Less,         '<',  "<",     Binary, kComparison,  kLeftFirst,  kUnchecked, false,    0,      Truth(Less(l, r)),            kNativeLess,         kLanes,   6017,     kLogical,   kOrdered,  kBase)      \
  X(Greater,      Greater,      '>',  ">",     Binary, kComparison,  kLeftFirst,  kUnchecked, false,    0,      Truth(Less(r, l)),            kNativeGreater,      kLanes,   6018,     kLogical,   kOrdered,  kBase)      \
  X(Not,          Not,          '!',  "!",     Unary,  kPrefix,      kOnly,       kUnchecked, false,    0,      Truth(IsZero(x)),             kNativeCall,         kLanes,   6019,     kLogical,   kOrdered,  kBase)      \
  X(Absolute,     Absolute,     '|',  "|",     Unary,  kBars,        kOnly,       kUnchecked, false,    0,      Magnitude(x),                 kNativeAbsolute,     kLanes,   0,        kOperators, kOrdered,  kBase)      \
  X(Sin,          Sin,          150,  "SIN",   Unary,  kKeyword,     kOnly,       kUnchecked, false,    0,      std::sin(ToRadians(x)),       kNativeCall,         kRows,    6006,     kFunctions, kOrdered,  kBase)      \
  X(Cos,          Cos,          151,  "COS",   Unary,  kKeyword,     kOnly,       kUnchecked, false,    0,      std::cos(ToRadians(x)),       kNativeCall,         kRows,    6007,     kFunctions, kOrdered,  kBase)      \
  X(Exp,          Exp,          152,  "EXP",   Unary,  kKeyword,     kOnly,       kUnchecked, false,    0,      std::exp(x),                  kNativeCall,         kRows,    6011,     kFunctions, kOrdered,  kBase)      \
  X(Sqrt,         Sqrt,         153,  "SQRT",  Unary,  kKeyword,     kOnly,       kUnchecked, x < 0.0,  4,      SquareRoot(x),                kNativeSqrt,         kLanes,   6010,     kFunctions, kOrdered,  kBase)      \
  X(Log,          Log,          154,  "LOG",   Unary,  kKeyword,     kOnly,       kUnchecked, x <= 0.0, 4,      std::log(x),                  kNativeCall,         kRows,    6012,     kFunctions, kOrdered,  kBase)      \
  X(Tg,           Tg,           155,  "TG",    Unary,  kKeyword,     kOnly,       kUnchecked, false,    0,      std::tan(ToRadians(x)),       kNativeCall,         kRows,    6008,     kFunctions, kOrdered,  kBase)      \
  X(Ctg,          Ctg,          156,  "CTG",   Unary,  kKeyword,     kOnly,       kUnchecked, false,    0,      1.0 / std::tan(ToRadians(x)), kNativeCall,         kRows,    6009,     kFunctions, kOrdered,  kBase)      \
  X(Asin,         Asin,         157,  "ASIN",  Unary,  kKeyword,     kOnly,       kUnchecked, false,    0,      ToDegrees(std::asin(x)),      kNativeCall,         kRows,    6013,     kFunctions, kOrdered,  kBase)      \
  X(Acos,         Acos,         158,  "ACOS",  Unary,  kKeyword,     kOnly,       kUnchecked, false,    0,      ToDegrees(std::acos(x)),      kNativeCall,         kRows,    6014,     kFunctions, kOrdered,  kBase)      \
  X(Atg,          Atg,          159,  "ATG",   Unary,  kKeyword,     kOnly,       kUnchecked, false,    0,      ToDegrees(std::atan(x)),      kNativeCall,         kRows,    6015,     kFunctions, kOrdered,  kBase)      \
  X(Fabs,         Fabs,         160,  "FABS",  Unary,  kKeyword,     kOnly,       kUnchecked, false,    0,      Magnitude(x),                 kNativeAbsolute,     kLanes,   6020,     kFunctions, kOrdered,  kBase)      \
  X(Int,          Int,          161,  "INT",   Unary,  kKeyword,     kOnly,       kUnchecked, false,    0,      Truncate(x),                  kNativeCall,         kLanes,   6022,     kFunctions, kOrdered,  kBase)      \
  X(LessEqual,    LessEqual,    200,  "<=",    Binary, kComparison,  kLeftFirst,  kUnchecked, false,    0,      Truth(LessOrEqual(l, r)),     kNativeLessEqual,    kLanes,   6023,     kLogical,   kOrdered,  kExtended)  \
  X(GreaterEqual, GreaterEqual, 201,  ">=",    Binary, kComparison,  kLeftFirst,  kUnchecked, false,    0,      Truth(LessOrEqual(r, l)),     kNativeGreaterEqual, kLanes,   6024,     kLogical,   kOrdered,  kExtended)  \
  X(Equal,        Equal,        202,  "==",    Binary, kComparison,  kLeftFirst,  kUnchecked, false,    0,      Truth(Equal(l, r)),           kNativeEqual,        kLanes,   6025,     kLogical,   kOrdered,  kExtended)  \
  X(NotEqual,     NotEqual,     203,  "!=",    Binary, kComparison,  kLeftFirst,  kUnchecked, false,    0,      Truth(NotEqual(l, r)),        kNativeNotEqual,     kLanes,   6026,     kLogical,   kOrdered,  kExtended)  \
  X(And,          And,          204,  "&&",    Binary, kConjunction, kLeftFirst,  kUnchecked, false,    0,      Truth(Both(l, r)),            kNativeCall,         kLanes,   6027,     kLogical,   kOrdered,  kExtended)  \
  X(Or,           Or,           205,  "||",    Binary, kDisjunction, kLeftFirst,  kUnchecked, false,    0,      Truth(Either(l, r)),          kNativeCall,         kLanes,   6028,     kLogical,   kOrdered,  kExtended)  \
  X(Choose,       Choose,       206,  "?:",    Choice, kConditional, kOnly,       kUnchecked, false,    0,      Choice(c, a, b),              kNativeBranch,       kLanes,   6029,     kLogical,   kOrdered,  kExtended) \
  X(Call,         Call,         207,  "()",    Call,   kCall,        kOnly,       kUnchecked, false,    0,      0.0,                          kNativeHostCall,     kRows,    0,        kHost,      kOrdered,  kBase)
// clang-format on

namespace language {

enum Syntax : BYTE {
    kSum,
    kTerm,
    kPower,
    kComparison,
    kPrefix,
    kBars,
    kKeyword,
    kConjunction,
    kDisjunction,
    kConditional,
    kCall,
};
enum Order : BYTE { kLeftFirst, kRightFirst, kOnly };
enum Divisor : bool { kUnchecked = false, kChecked = true };
// The native code's lowerings; Native.cpp has a case for each.
enum Native : BYTE {
    kNativeAdd,
    kNativeSubtract,
    kNativeMultiply,
    kNativeDivide,
    kNativePower,
    kNativeLess,
    kNativeGreater,
    kNativeLessEqual,
    kNativeGreaterEqual,
    kNativeEqual,
    kNativeNotEqual,
    kNativeAbsolute,
    kNativeSqrt,
    kNativeCall,
    kNativeBranch,   // the conditional: a test and jumps
    kNativeHostCall, // a call of the host's callback through its pointer
};
// The block machine's lowerings; Batch.cpp has a case for each.
enum Block : BYTE { kLanes, kSquares, kRows };
// The editor's catalogue categories, in the order of its category box.
// kHost lists the host's own functions, which the object knows, not the table.
enum Category : BYTE { kOperators, kFunctions, kLogical, kHost };
enum Commutes : bool { kOrdered = false, kCommutes = true };
enum Grammar : BYTE { kBase, kExtended };

enum Arity : BYTE { kUnary = 1, kBinary = 2, kChoice = 3, kCalls = 4 };

// What the table says of one operation, for the parts that look it up by code at run time.
struct Operation {
    BYTE chCode;
    const char* pszStem;
    const char* pszMnemonic;
    const char* pszSpelling;
    Arity arity;
    Syntax syntax;
    Order order;
    bool bChecksDivisor;
    int nDomainCode;
    Native native;
    Block block;
    unsigned nCatalogue;
    Category category;
    bool bCommutes;
    Grammar grammar;
};

#define QV_ARITY_Binary kBinary
#define QV_ARITY_Unary kUnary
#define QV_ARITY_Choice kChoice
#define QV_ARITY_Call kCalls
inline constexpr Operation kOperations[] = {
#define QV_OPERATION_ROW_(Stem, Mnemonic, nCode, pszSpelling, Arity, syntax, order, divisor,       \
                          domain, nDomain, definition, native, block, nCatalogue, category,        \
                          commutes, grammar)                                                       \
    {nCode,   #Stem,  #Mnemonic, pszSpelling, QV_ARITY_##Arity, syntax,   order,  divisor,         \
     nDomain, native, block,     nCatalogue,  category,         commutes, grammar},
    QV_OPERATIONS(QV_OPERATION_ROW_)
#undef QV_OPERATION_ROW_
};
#undef QV_ARITY_Binary
#undef QV_ARITY_Unary
#undef QV_ARITY_Choice
#undef QV_ARITY_Call

inline constexpr std::size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

// The index into kOperations of each tree code plus one, or 0 for a code of no operation.
struct OperationIndex {
    BYTE n[256] = {};
    constexpr OperationIndex() {
        for (std::size_t i = 0; i < kOperationCount; ++i)
            n[kOperations[i].chCode] = static_cast<BYTE>(i + 1);
    }
};
inline constexpr OperationIndex kOperationIndex;

// Whether a tree code has a row: false for the leaves and the codes of no operation.
constexpr bool Has(BYTE chCode) {
    return kOperationIndex.n[chCode] != 0;
}
// The row of a tree code, which must have one. (Constant expressions ask Has and Row rather
// than compare Find's pointer, which GCC does not take as constant under its sanitizers.)
constexpr const Operation& Row(BYTE chCode) {
    return kOperations[kOperationIndex.n[chCode] - 1];
}
// The row of a tree code, or null for a leaf or a code of no operation.
constexpr const Operation* Find(BYTE chCode) {
    return Has(chCode) ? &Row(chCode) : nullptr;
}

// For each character, what the base grammar reads it as: the level of the binary operator it is
// (its Syntax plus one, or 0), and the code of the prefix operator and of the bars it is.
struct CharacterTable {
    BYTE level[256] = {};
    BYTE prefix[256] = {};
    BYTE bars[256] = {};
    constexpr CharacterTable() {
        for (const Operation& op : kOperations) {
            const auto ch = static_cast<unsigned char>(op.pszSpelling[0]);
            if (op.grammar != kBase)
                continue;
            if (op.arity == kBinary)
                level[ch] = static_cast<BYTE>(op.syntax + 1);
            else if (op.syntax == kPrefix)
                prefix[ch] = op.chCode;
            else if (op.syntax == kBars)
                bars[ch] = op.chCode;
        }
    }
};
inline constexpr CharacterTable kCharacters;

// Whether ch is read as a binary operator at the given level.
constexpr bool IsOperatorAt(Syntax syntax, char ch) {
    return kCharacters.level[static_cast<unsigned char>(ch)] == syntax + 1;
}
// The code of the prefix operator spelt ch, or 0.
constexpr BYTE PrefixOf(char ch) {
    return kCharacters.prefix[static_cast<unsigned char>(ch)];
}
// The code of the operation written between two bars ch, or 0.
constexpr BYTE BarsOf(char ch) {
    return kCharacters.bars[static_cast<unsigned char>(ch)];
}

// The code of the binary operator of the extended grammar spelt by the two characters at pch
// at the given level, or 0.
constexpr BYTE ExtendedOperatorAt(Syntax syntax, const char* pch) {
    for (const Operation& op : kOperations) {
        if (op.grammar == kExtended && op.arity == kBinary && op.syntax == syntax &&
            op.pszSpelling[0] == pch[0] && op.pszSpelling[1] == pch[1])
            return op.chCode;
    }
    return 0;
}

// The conditional's row: its two characters are the question mark and the colon.
constexpr const Operation& Conditional() {
    for (const Operation& op : kOperations) {
        if (op.arity == kChoice)
            return op;
    }
    return kOperations[0];
}

} // namespace language

// The base grammar's binary operators stand for themselves: the parser makes a node of the
// character it reads. The extended grammar's have two characters.
static_assert([] {
    for (const language::Operation& op : language::kOperations) {
        const bool bOne =
            op.pszSpelling[0] == static_cast<char>(op.chCode) && op.pszSpelling[1] == '\0';
        const bool bTwo =
            op.pszSpelling[0] != '\0' && op.pszSpelling[1] != '\0' && op.pszSpelling[2] == '\0';
        if (op.arity == language::kBinary && !(op.grammar == language::kBase ? bOne : bTwo))
            return false;
    }
    return true;
}());

// The binary rows alone, as QV_BINARY_ROW(Mnemonic, kCode, order) for a macro QV_BINARY_ROW
// that the includer defines around the use.
#define QV_BINARY_ROWS() QV_OPERATIONS(QV_BINARY_FILTER_)
#define QV_BINARY_FILTER_(Stem, Mnemonic, nCode, pszSpelling, Arity, syntax, order, ...)           \
    QV_BINARY_FILTER_##Arity(Mnemonic, kOp##Stem, order)
#define QV_BINARY_FILTER_Binary(Mnemonic, kCode, order) QV_BINARY_ROW(Mnemonic, kCode, order)
#define QV_BINARY_FILTER_Unary(Mnemonic, kCode, order)
#define QV_BINARY_FILTER_Choice(Mnemonic, kCode, order)
#define QV_BINARY_FILTER_Call(Mnemonic, kCode, order)
// The unary rows alone, as QV_UNARY_ROW(Stem, kCode).
#define QV_UNARY_ROWS() QV_OPERATIONS(QV_UNARY_FILTER_)
#define QV_UNARY_FILTER_(Stem, Mnemonic, nCode, pszSpelling, Arity, ...)                           \
    QV_UNARY_FILTER_##Arity(Stem, kOp##Stem)
#define QV_UNARY_FILTER_Unary(Stem, kCode) QV_UNARY_ROW(Stem, kCode)
#define QV_UNARY_FILTER_Binary(Stem, kCode)
#define QV_UNARY_FILTER_Choice(Stem, kCode)
#define QV_UNARY_FILTER_Call(Stem, kCode)
