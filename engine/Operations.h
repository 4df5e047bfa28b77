#pragma once

#include "engine/Language.h"
#include "engine/OpCode.h"
#include "engine/Power.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// What each operation computes from operand values already known: the definitions of the
// language's rows (Language.h), and the primitives they are written with. Every way of
// evaluating a program uses these, so that they agree to the last bit.
//
// The NaN rule. When both operands of an operation are NaNs, the result is the left one's,
// quieted; when one is, that one's; when an operation makes a NaN of numbers (inf - inf), the
// processor's default NaN. This is what x86-64's arithmetic instructions give with the left
// operand as their first source, so native code that computes l op r in that order follows it
// for free. A C++ compiler may swap the operands of + and * (it takes them as commutative,
// NaNs included), so Add and Multiply are written as the instructions themselves.
//
// The primitives are written without branches, so that the block machine computes them on
// vectors of rows (Block kLanes in Language.h): both arms of a choice are computed and one is
// selected.
namespace operations {

constexpr double kPi = 3.141592653589793;

// The trigonometric functions work in degrees; the multiplication comes first in both
// conversions, as the results are compared to the last bit.
[[gnu::always_inline]] inline double ToRadians(double x) {
    return (x * kPi) / 180.0;
}
[[gnu::always_inline]] inline double ToDegrees(double r) {
    return (r * 180.0) / kPi;
}

// The primitives are templates over the type of the operands: one double, or the lanes of a
// vector of rows the block machine computes at once (Lanes2 and Lanes4, GCC's vector types;
// a comparison of them gives a mask of lanes, which Truth and the selections take).
using Lanes2 = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));
// The 32-bit integers Truncate converts two or four lanes through.
using Integers2 = std::int32_t __attribute__((vector_size(8)));
using Integers4 = std::int32_t __attribute__((vector_size(16)));

// d, in every lane.
template <class V>
[[gnu::always_inline]] inline V Splat(double d) {
    if constexpr (std::is_same_v<V, double>) {
        return d;
    } else {
        // Each lane d itself: an addition to zeros would make -0 +0 and quieten a signalling
        // NaN.
        if constexpr (sizeof(V) == 16)
            return V{d, d};
        else
            return V{d, d, d, d};
    }
}

// + and * with the left operand as the instruction's first source, written as the instruction
// itself (addsd, addpd, vaddpd and the same of mul): the compiler would take the operands of
// its own + and * in either order.
#if defined(__x86_64__) && defined(__clang__)
// Clang checks the operands of an instruction against the function it is written in, which
// has no AVX: its builds (the fuzz targets) select the left NaN on four lanes instead.
#define QV_FOUR_LANES_(instruction, op) return l op(l != l ? l : r);
#elif defined(__x86_64__)
#define QV_FOUR_LANES_(instruction, op)                                                            \
    V result;                                                                                      \
    __asm__("v" #instruction "pd %2, %1, %0" : "=x"(result) : "x"(l), "xm"(r));                    \
    return result;
#endif
#if defined(__x86_64__)
#define QV_FIRST_SOURCE_(Name, instruction, op)                                                    \
    template <class V>                                                                             \
    [[gnu::always_inline]] inline V Name(V l, V r) {                                               \
        if constexpr (std::is_same_v<V, double>) {                                                 \
            __asm__(#instruction "sd %1, %0" : "+x"(l) : "xm"(r));                                 \
            return l;                                                                              \
        } else if constexpr (sizeof(V) == 16) {                                                    \
            __asm__(#instruction "pd %1, %0" : "+x"(l) : "x"(r));                                  \
            return l;                                                                              \
        } else {                                                                                   \
            QV_FOUR_LANES_(instruction, op)                                                        \
        }                                                                                          \
    }
#else
#define QV_FIRST_SOURCE_(Name, instruction, op)                                                    \
    template <class V>                                                                             \
    [[gnu::always_inline]] inline V Name(V l, V r) {                                               \
        return l op(l != l ? l : r);                                                               \
    }
#endif
QV_FIRST_SOURCE_(Add, add, +)
QV_FIRST_SOURCE_(Multiply, mul, *)
#undef QV_FIRST_SOURCE_
#undef QV_FOUR_LANES_

template <class V>
[[gnu::always_inline]] inline V Subtract(V l, V r) {
    return l - r;
}
// The quotient with the substitute (-l) / 0.001 for a zero divisor, as one division: where
// the divisor is zero the dividend's sign is flipped and the divisor becomes 0.001.
template <class V>
[[gnu::always_inline]] inline V Quotient(V l, V r) {
    const auto bZero = r == 0.0;
    return (bZero ? -l : l) / (bZero ? Splat<V>(0.001) : r);
}
template <class V>
[[gnu::always_inline]] inline auto Less(V l, V r) {
    return l < r;
}
template <class V>
[[gnu::always_inline]] inline auto LessOrEqual(V l, V r) {
    return l <= r;
}
template <class V>
[[gnu::always_inline]] inline auto Equal(V l, V r) {
    return l == r;
}
// NaN differs from every number, itself included.
template <class V>
[[gnu::always_inline]] inline auto NotEqual(V l, V r) {
    return l != r;
}
template <class V>
[[gnu::always_inline]] inline auto IsZero(V x) {
    return x == 0.0;
}
// Whether both, or either, operands are true: not zero (NaN is true, as !NaN is 0).
template <class V>
[[gnu::always_inline]] inline auto Both(V l, V r) {
    if constexpr (std::is_same_v<V, double>)
        return l != 0.0 && r != 0.0;
    else
        return (l != 0.0) & (r != 0.0);
}
template <class V>
[[gnu::always_inline]] inline auto Either(V l, V r) {
    if constexpr (std::is_same_v<V, double>)
        return l != 0.0 || r != 0.0;
    else
        return (l != 0.0) | (r != 0.0);
}
// The conditional's value once both branches are known: a where c is true, else b.
template <class V>
[[gnu::always_inline]] inline V Choice(V c, V a, V b) {
    return c != 0.0 ? a : b;
}
// 1.0 for true, 0.0 for false: of a bool, or lane by lane of a mask.
template <class Mask>
[[gnu::always_inline]] inline auto Truth(Mask b) {
    if constexpr (std::is_same_v<Mask, bool>) {
        return b ? 1.0 : 0.0;
    } else {
        using V = std::conditional_t<sizeof(Mask) == 16, Lanes2, Lanes4>;
        return b ? Splat<V>(1.0) : V{};
    }
}
template <class V>
[[gnu::always_inline]] inline V Magnitude(V x) {
    if constexpr (std::is_same_v<V, double>) {
        return std::fabs(x);
    } else {
        using Mask = decltype(x < x);
        return reinterpret_cast<V>(reinterpret_cast<Mask>(x) & (Mask{} + 0x7fffffffffffffffLL));
    }
}
// The square root instruction: the engine is built without errno for the math functions, so
// std::sqrt is the instruction for every argument, NaN and negative ones included.
template <class V>
[[gnu::always_inline]] inline V SquareRoot(V x) {
    if constexpr (std::is_same_v<V, double>) {
        return std::sqrt(x);
    } else {
#if defined(__x86_64__)
        V root;
        if constexpr (sizeof(V) == 16) {
            __asm__("sqrtpd %1, %0" : "=x"(root) : "x"(x));
        } else {
#if defined(__clang__)
            for (std::size_t i = 0; i < sizeof(V) / sizeof(double); ++i)
                root[i] = std::sqrt(x[i]);
#else
            __asm__("vsqrtpd %1, %0" : "=x"(root) : "x"(x));
#endif
        }
        return root;
#else
        V root;
        for (std::size_t i = 0; i < sizeof(V) / sizeof(double); ++i)
            root[i] = std::sqrt(x[i]);
        return root;
#endif
    }
}
// INT truncates through a signed 32-bit integer; NaN, infinities and truncations outside the
// integer's range give its smallest value, as the conversion instruction does. A value
// outside the range is replaced before it is converted, so that the conversion stays defined.
template <class V>
[[gnu::always_inline]] inline V Truncate(V x) {
    const auto bInRange = (x > -2147483649.0) & (x < 2147483648.0);
    if constexpr (std::is_same_v<V, double>) {
        const double dTruncated =
            static_cast<double>(static_cast<std::int32_t>(bInRange ? x : 0.0));
        return bInRange ? dTruncated : -2147483648.0;
    } else {
        using Integers = std::conditional_t<sizeof(V) == 16, Integers2, Integers4>;
        const V dClamped = bInRange ? x : V{};
        const V dTruncated =
            __builtin_convertvector(__builtin_convertvector(dClamped, Integers), V);
        return bInRange ? dTruncated : Splat<V>(-2147483648.0);
    }
}

// The definition of each row, by tree code: Of(l, r) for a binary operation; Of(x), the
// domain test OutsideDomain(x) and its code kDomainCode for a unary one. Each is a template
// over the operands' type; the rows whose Block is kLanes are written of primitives that take
// lanes too, and only those are computed on lanes.
template <BYTE chOp>
struct Definition;

#define QV_DEFINITION_(Stem, Mnemonic, nCode, pszSpelling, Arity, syntax, order, divisor, domain,  \
                       nDomain, definition, ...)                                                   \
    template <>                                                                                    \
    struct Definition<kOp##Stem> {                                                                 \
        static constexpr int kDomainCode = nDomain;                                                \
        QV_DEFINITION_##Arity(domain, definition)                                                  \
    };
#define QV_DEFINITION_Binary(domain, definition)                                                   \
    template <class V>                                                                             \
    [[gnu::always_inline]] static V Of(V l, V r) {                                                 \
        return definition;                                                                         \
    }
#define QV_DEFINITION_Choice(domain, definition)                                                   \
    template <class V>                                                                             \
    [[gnu::always_inline]] static V Of(V c, V a, V b) {                                            \
        return definition;                                                                         \
    }
#define QV_DEFINITION_Call(domain, definition)
#define QV_DEFINITION_Unary(domain, definition)                                                    \
    template <class V>                                                                             \
    [[gnu::always_inline]] static auto OutsideDomain([[maybe_unused]] V x) {                       \
        return domain;                                                                             \
    }                                                                                              \
    template <class V>                                                                             \
    [[gnu::always_inline]] static V Of(V x) {                                                      \
        return definition;                                                                         \
    }
QV_OPERATIONS(QV_DEFINITION_)
#undef QV_DEFINITION_
#undef QV_DEFINITION_Binary
#undef QV_DEFINITION_Unary
#undef QV_DEFINITION_Choice
#undef QV_DEFINITION_Call

// A unary operation on x: 0.0 and its domain code, written to rError, for an argument outside
// its domain, else its definition.
template <BYTE chOp>
[[gnu::always_inline]] inline double UnaryOf(double x, int& rError) {
    using D = Definition<chOp>;
    if (D::OutsideDomain(x)) {
        rError = D::kDomainCode;
        return 0.0;
    }
    return D::Of(x);
}

// A binary operation on its left and right operand. The quotient gives the substitute for a
// zero divisor; its code is written by whoever checks the divisor before the dividend.
inline double Binary(BYTE chOp, double l, double r) {
    switch (chOp) {
#define QV_BINARY_ROW(Mnemonic, kCode, order)                                                      \
    case kCode:                                                                                    \
        return Definition<kCode>::Of(l, r);
        QV_BINARY_ROWS()
#undef QV_BINARY_ROW
    default:
        return 0.0;
    }
}

// A unary operation on x; rError receives its domain code when x lies outside its domain.
inline double Unary(BYTE chOp, double x, int& rError) {
    switch (chOp) {
#define QV_UNARY_ROW(Stem, kCode)                                                                  \
    case kCode:                                                                                    \
        return UnaryOf<kCode>(x, rError);
        QV_UNARY_ROWS()
#undef QV_UNARY_ROW
    default:
        return 0.0;
    }
}

// UnaryOf and Definition::Of of one code, with everything they call compiled into them, for
// the calls of the native code and the block machine's loops: the choice of the operation is
// made where the caller is compiled instead of at every call.
template <BYTE chOp>
[[gnu::flatten]] double ApplyFunction(double x, int* pnError) {
    return UnaryOf<chOp>(x, *pnError);
}
template <BYTE chOp>
[[gnu::flatten]] double ApplyBinary(double l, double r) {
    return Definition<chOp>::Of(l, r);
}

// Whether the right operand of the operation is checked for zero before the left one is
// evaluated (code 1).
constexpr bool ChecksDivisor(BYTE chOp) {
    return language::Has(chOp) && language::Row(chOp).bChecksDivisor;
}

// Whether a division by d gives, for every dividend, the bits of a multiplication by
// rReciprocal: d is a power of two whose reciprocal is a double too, so that both operations
// round the same real number (a multiplication takes a few cycles where a division takes a
// dozen or more). Zeros, infinities and NaNs of the dividend fare alike in both.
inline bool ExactReciprocal(double d, double& rReciprocal) {
    int nExponent = 0;
    if (std::fabs(std::frexp(d, &nExponent)) != 0.5)
        return false;      // not a power of two, or 0, an infinity or a NaN
    rReciprocal = 1.0 / d; // exact, 2^-k, unless it overflows
    return std::isfinite(rReciprocal);
}

} // namespace operations
