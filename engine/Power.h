#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

// The power operator gives std::pow's bits. Its most common uses, small integer exponents,
// are computed without the call wherever that cannot change them.
namespace power {

// Whether hi, the double nearest hi + lo, is also the double pow returns, where pow's value
// may lie within a small margin of hi + lo. hi + lo*dWiden rounds back to hi when |lo| is below
// 1/(2*dWiden) of the spacing of the doubles beside hi on lo's side (the side where the exact
// value lies), and never when it is above; at the bound, a tie, it does when hi is even. So
// with a dWiden above 1 the test passes only values that lie (1 - 1/dWiden)/2 of that spacing
// or more from the midpoint that pow's error must not cross. With a fused multiply-add the
// test rounds once; without one, lo*dWiden is rounded first, which moves the bound by 2^-53 of
// itself, far less than any margin here.
template <bool bFma>
[[gnu::always_inline]] inline bool RoundsToHigh(double dHigh, double dLow, double dWiden) {
    if constexpr (bFma)
        return __builtin_fma(dLow, dWiden, dHigh) == dHigh;
    else
        return dHigh + dLow * dWiden == dHigh;
}

// glibc's pow, for magnitudes from 2^-64 to 2^64, rounds once a value within 0.016 units in
// the last place of the exact square: its exp errs by at most 0.511 units, 0.5 of them the
// final rounding, and its logarithm adds at most |2 log x| * 1.5 * 2^-68 * 2^53 = 0.004.
// Where the exact square lies farther than that from the midpoint between two doubles, pow's
// rounding gives the same double as x*x, also where that double is a power of two. The
// squares within 18/1024 of a unit of the midpoint, more than 494/1024 of a unit from x*x, go
// to pow: RoundsToHigh with this factor.
inline constexpr double kSquareWiden = 1024.0 / 988.0;

inline bool InPowRange(double x) {
    const std::uint64_t nExponent = (std::bit_cast<std::uint64_t>(x) >> 52) & 0x7ff;
    return nExponent - (1023 - 64) < 128; // 2^-64 <= |x| < 2^64
}

// x*x when that is certainly what std::pow(x, 2.0) returns, else false; other magnitudes,
// zero, infinities and NaN go to pow. x*x is the exact square rounded once to nearest; its
// rounding error is the fused multiply-add's x*x - hi. Without one, the error is read from the
// exact square of the 53-bit significand, an integer of 105 or 106 bits: the bits below the 53
// that x*x keeps are the error, whose top ten bits give it in 1024ths of a unit, and 494 to 529
// go to pow.
template <bool bFma>
[[gnu::always_inline]] inline bool SquareWith(double x, double& rResult) {
    if (!InPowRange(x))
        return false;
    const double dSquare = x * x;
    if constexpr (bFma) {
        if (!RoundsToHigh<true>(dSquare, __builtin_fma(x, x, -dSquare), kSquareWiden))
            return false;
    } else {
        const std::uint64_t nBits = std::bit_cast<std::uint64_t>(x);
        const std::uint64_t nSignificand = (nBits & 0x000fffffffffffffULL) | 0x0010000000000000ULL;
        const unsigned __int128 nSquare =
            static_cast<unsigned __int128>(nSignificand) * nSignificand;
        const unsigned nWide = static_cast<unsigned>(nSquare >> 105); // 1 for 106 bits
        const unsigned nError =
            static_cast<unsigned>(static_cast<std::uint64_t>(nSquare) >> (42 + nWide)) & 1023;
        if (nError - 494 < 36)
            return false;
    }
    rResult = dSquare;
    return true;
}

// The exact product a*b as hi + lo. With a fused multiply-add, lo is one instruction;
// without, each factor is split into two halves of 26 bits, whose products are exact (Dekker).
// Factors below 2^900 cannot overflow.
template <bool bFma>
[[gnu::always_inline]] inline void TwoProduct(double a, double b, double& rHigh, double& rLow) {
    rHigh = a * b;
    if constexpr (bFma) {
        rLow = __builtin_fma(a, b, -rHigh);
    } else {
        constexpr double kSplit = 134217729.0; // 2^27 + 1
        const double ca = kSplit * a;
        const double aHigh = ca - (ca - a);
        const double aLow = a - aHigh;
        const double cb = kSplit * b;
        const double bHigh = cb - (cb - b);
        const double bLow = b - bHigh;
        rLow = ((aHigh * bHigh - rHigh) + aHigh * bLow + aLow * bHigh) + aLow * bLow;
    }
}

// glibc's pow rounds once a value within 0.019 units in the last place of the exact power for
// these exponents and magnitudes (as for the square, its logarithm's error grows with
// |4 log x| to 0.008). SmallPowerWith's pair lies within 2^-100 of the exact power, so where
// |lo| is 0.46 of the spacing beside hi or less, 0.04 of it or more from the midpoint, pow
// gives hi too: RoundsToHigh with this factor.
inline constexpr double kSmallPowerWiden = 1.0 / 0.92;

// x^n for n = 3 or 4 when that is certainly what std::pow returns, else false; x^1 is x. The
// power is computed as a pair hi + lo within 2^-100 of the exact value relative to it, hi the
// nearest double. Other magnitudes, zero, infinities and NaN go to pow.
template <bool bFma>
[[gnu::always_inline]] inline bool SmallPowerWith(double x, int nExponent, double& rResult) {
    if (!InPowRange(x))
        return false;
    if (nExponent == 1) {
        rResult = x;
        return true;
    }
    // a^2 is hi + lo exactly; then a^3 = (hi + lo)*a, or a^4 = (hi + lo)^2, whose last term,
    // lo^2, lies below 2^-106 of it.
    const double a = std::fabs(x);
    double dHigh, dLow;
    TwoProduct<bFma>(a, a, dHigh, dLow);
    double dProduct, dError;
    if (nExponent == 4) {
        TwoProduct<bFma>(dHigh, dHigh, dProduct, dError);
        dError += (dHigh + dHigh) * dLow;
    } else {
        TwoProduct<bFma>(dHigh, a, dProduct, dError);
        dError += dLow * a;
    }
    dHigh = dProduct + dError;
    dLow = dError - (dHigh - dProduct);
    if (!RoundsToHigh<bFma>(dHigh, dLow, kSmallPowerWiden))
        return false;
    rResult = (nExponent % 2 != 0 && x < 0.0) ? -dHigh : dHigh;
    return true;
}

#if defined(__x86_64__) || defined(__i386__)
// The processor's fused multiply-add, where it has one: the same exact products, in a
// fraction of the instructions.
inline const bool kHasFma = __builtin_cpu_supports("fma");
[[gnu::target("fma")]] inline bool SmallPowerFma(double x, int nExponent, double& rResult) {
    return SmallPowerWith<true>(x, nExponent, rResult);
}
[[gnu::target("fma")]] inline bool SquareFma(double x, double& rResult) {
    return SquareWith<true>(x, rResult);
}
#endif

inline bool Square(double x, double& rResult) {
#if defined(__x86_64__) || defined(__i386__)
    if (kHasFma)
        return SquareFma(x, rResult);
#endif
    return SquareWith<false>(x, rResult);
}

inline bool SmallPower(double x, int nExponent, double& rResult) {
#if defined(__x86_64__) || defined(__i386__)
    if (kHasFma)
        return SmallPowerFma(x, nExponent, rResult);
#endif
    return SmallPowerWith<false>(x, nExponent, rResult);
}

// std::pow, with an exponent the compiler cannot see: it would turn pow(x, 2.0) into x*x,
// which is not always the double pow returns.
inline double Pow(double dBase, double dExponent) {
    __asm__("" : "+m"(dExponent));
    return std::pow(dBase, dExponent);
}

// base^exponent with std::pow's bits.
inline double Power(double dBase, double dExponent) {
    double dResult;
    if (dExponent == 2.0) {
        if (Square(dBase, dResult))
            return dResult;
    } else if (dExponent == 3.0 || dExponent == 4.0 || dExponent == 1.0) {
        if (SmallPower(dBase, static_cast<int>(dExponent), dResult))
            return dResult;
    }
    return Pow(dBase, dExponent);
}

} // namespace power
