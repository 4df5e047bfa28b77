#pragma once

#include "engine/Operations.h"
#include "engine/Power.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The operations of Operations.h over a block of values at once, for the block machine
// (Batch.cpp): the operands of a loop (a number for every row, or a block of rows), the loop
// that computes a definition on vectors of rows (MapLanes), and the squares of power with its
// bits. Each loop computes, row by row, exactly what the scalar form computes.
namespace block_operations {

// An operand that is the same for every row.
struct Broadcast {
    double d;
    double operator[](std::size_t) const { return d; }
};

// An operand that differs from row to row.
struct Rows {
    const double* p;
    double operator[](std::size_t i) const { return p[i]; }
};

// out[i] = fn(left[i], right[i]).
template <class Left, class Right, class Fn>
[[gnu::always_inline]] inline void Map(double* pOut, Left left, Right right, std::size_t n, Fn fn) {
    for (std::size_t i = 0; i < n; ++i)
        pOut[i] = fn(left[i], right[i]);
}

// A Broadcast operand's number in every lane of V, made once before a loop.
template <class V>
struct BroadcastLanes {
    V lanes;
};
template <class V>
[[gnu::always_inline]] inline BroadcastLanes<V> Prepare(Broadcast operand) {
    return {operations::Splat<V>(operand.d)};
}
template <class V>
[[gnu::always_inline]] inline Rows Prepare(Rows operand) {
    return operand;
}

// The lanes of V from row i on (bAll), or row i alone in the first lane and 0 in the others.
template <class V>
[[gnu::always_inline]] inline V LoadLanes(BroadcastLanes<V> operand, std::size_t, bool) {
    return operand.lanes;
}
template <class V>
[[gnu::always_inline]] inline V LoadLanes(Rows operand, std::size_t i, bool bAll) {
    V lanes{};
    if (bAll)
        std::memcpy(&lanes, operand.p + i, sizeof lanes);
    else
        lanes[0] = operand.p[i];
    return lanes;
}

// out[i] = fn(operands[i]...) computed on V's lanes at a time: fn takes and gives lanes. The
// last rows, fewer than a vector, are computed one at a time in a vector's first lane, so that
// the loop runs the same vector instructions throughout. Each vector is loaded before its
// result is stored, so pOut may be one of the operands.
template <class V, class Fn, class... Operands>
[[gnu::always_inline]] inline void MapPrepared(double* pOut, std::size_t n, Fn fn,
                                               Operands... operands) {
    constexpr std::size_t nLanes = sizeof(V) / sizeof(double);
    std::size_t i = 0;
    for (; i + nLanes <= n; i += nLanes) {
        const V result = fn(LoadLanes<V>(operands, i, true)...);
        std::memcpy(pOut + i, &result, sizeof result);
    }
    for (; i < n; ++i)
        pOut[i] = fn(LoadLanes<V>(operands, i, false)...)[0];
}
template <class V, class Fn, class... Operands>
[[gnu::always_inline]] inline void MapLanes(double* pOut, std::size_t n, Fn fn,
                                            Operands... operands) {
    MapPrepared<V>(pOut, n, fn, Prepare<V>(operands)...);
}

#if defined(__SSE2__)
// power::SquareWith<false>'s test on two values at once: a mask of the lanes where x*x is certainly
// the double pow(x, 2) returns. The test reads bits of the low 64 bits of the significand's square,
// which two 32-bit products give (the high part of the significand has 21 bits); the square has 106
// bits exactly when the significand is above the square root of 2^105, that is when x scaled into
// [1, 2) is above that root scaled the same way. The small numbers compared lie in the low half of
// each lane, and the masks are spread over both halves after.
inline __m128i SquareIsProduct(__m128d x) {
    const __m128i nBits = _mm_castpd_si128(x);
    const __m128i nExponent = _mm_and_si128(_mm_srli_epi64(nBits, 52), _mm_set1_epi64x(0x7ff));
    const __m128i bExponent =
        _mm_and_si128(_mm_cmpgt_epi32(nExponent, _mm_set1_epi32(1023 - 64 - 1)),
                      _mm_cmplt_epi32(nExponent, _mm_set1_epi32(1023 + 64)));
    const __m128i nFraction = _mm_and_si128(nBits, _mm_set1_epi64x(0x000fffffffffffffLL));
    const __m128i nHigh = _mm_or_si128(_mm_srli_epi64(nFraction, 32), _mm_set1_epi64x(1LL << 20));
    const __m128i nSquareLow = _mm_add_epi64(_mm_mul_epu32(nFraction, nFraction),
                                             _mm_slli_epi64(_mm_mul_epu32(nHigh, nFraction), 33));
    const __m128d dScaled =
        _mm_castsi128_pd(_mm_or_si128(nFraction, _mm_set1_epi64x(0x3ff0000000000000LL)));
    const __m128i bWide = _mm_castpd_si128(
        _mm_cmpgt_pd(dScaled, _mm_set1_pd(6369051672525772.0 / 4503599627370496.0)));
    const __m128i nError =
        _mm_and_si128(_mm_or_si128(_mm_and_si128(bWide, _mm_srli_epi64(nSquareLow, 43)),
                                   _mm_andnot_si128(bWide, _mm_srli_epi64(nSquareLow, 42))),
                      _mm_set1_epi64x(1023));
    const __m128i bFar = _mm_or_si128(_mm_cmplt_epi32(nError, _mm_set1_epi32(494)),
                                      _mm_cmpgt_epi32(nError, _mm_set1_epi32(529)));
    const __m128i bLow = _mm_and_si128(bExponent, bFar);
    return _mm_shuffle_epi32(bLow, _MM_SHUFFLE(2, 2, 0, 0));
}
#endif

// Square's rows from i on, one at a time, then the pow calls of the nPow rows listed in
// pPowRows.
inline void FinishSquares(double* pOut, const double* pIn, std::size_t i, std::size_t n,
                          std::uint16_t* pPowRows, std::size_t nPow) {
    for (; i < n; ++i) {
        const double x = pIn[i];
        double dSquare;
        const bool bProduct = power::Square(x, dSquare);
        pOut[i] = bProduct ? dSquare : x;
        pPowRows[nPow] = static_cast<std::uint16_t>(i);
        nPow += bProduct ? 0 : 1;
    }
    for (std::size_t k = 0; k < nPow; ++k)
        pOut[pPowRows[k]] = power::Pow(pOut[pPowRows[k]], 2.0);
}

// x^2 with power::Power's bits: x*x where the test allows, pow for the rest in a second pass
// over the rows the first pass lists, without a branch, in pPowRows (room for n). The first
// pass keeps x itself where pow is needed, so that pOut may be pIn.
inline void Square(double* pOut, const double* pIn, std::size_t n, std::uint16_t* pPowRows) {
    std::size_t i = 0;
    std::size_t nPow = 0;
#if defined(__SSE2__)
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(pIn + i);
        const __m128d bProduct = _mm_castsi128_pd(SquareIsProduct(x));
        _mm_storeu_pd(pOut + i, _mm_or_pd(_mm_and_pd(bProduct, _mm_mul_pd(x, x)),
                                          _mm_andnot_pd(bProduct, x)));
        const int nNeeds = _mm_movemask_pd(bProduct) ^ 3;
        pPowRows[nPow] = static_cast<std::uint16_t>(i);
        nPow += static_cast<std::size_t>(nNeeds & 1);
        pPowRows[nPow] = static_cast<std::uint16_t>(i + 1);
        nPow += static_cast<std::size_t>(nNeeds >> 1);
    }
#endif
    FinishSquares(pOut, pIn, i, n, pPowRows, nPow);
}

#if defined(__x86_64__)
// The functions of wide take four lanes at a time, with AVX2 and FMA; Batch.cpp calls them
// on processors that have both. Each lane computes what the scalar form computes.
#define QV_WIDE gnu::target("avx2,fma")
namespace wide {

// power::SquareWith<true>'s test on four lanes: x*x is pow's double where |x| lies in
// [2^-64, 2^64) and the product's rounding error, which the fused multiply-add gives exactly,
// passes power::RoundsToHigh. A mask of the lanes where x*x is pow's.
[[QV_WIDE]] inline __m256d SquareIsProduct(__m256d x, __m256d square) {
    const __m256d magnitude =
        _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL)));
    const __m256d bInRange =
        _mm256_and_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p-64), _CMP_GE_OQ),
                      _mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p64), _CMP_LT_OQ));
    const __m256d error = _mm256_fmsub_pd(x, x, square);
    const __m256d widened = _mm256_fmadd_pd(error, _mm256_set1_pd(power::kSquareWiden), square);
    return _mm256_and_pd(bInRange, _mm256_cmp_pd(widened, square, _CMP_EQ_OQ));
}

// For each mask of four lanes, the lanes set in it as four 16-bit fields, lowest first.
constexpr std::uint64_t LanesOf(unsigned nMask) {
    std::uint64_t nLanes = 0;
    unsigned nField = 0;
    for (unsigned nLane = 0; nLane < 4; ++nLane) {
        if ((nMask >> nLane) & 1)
            nLanes |= std::uint64_t{nLane} << (16 * nField++);
    }
    return nLanes;
}
constexpr std::uint64_t kLanesOf[16] = {LanesOf(0),  LanesOf(1),  LanesOf(2),  LanesOf(3),
                                        LanesOf(4),  LanesOf(5),  LanesOf(6),  LanesOf(7),
                                        LanesOf(8),  LanesOf(9),  LanesOf(10), LanesOf(11),
                                        LanesOf(12), LanesOf(13), LanesOf(14), LanesOf(15)};
constexpr unsigned char kLaneCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// block_operations::Square four lanes at a time. The rows that need pow are appended to
// pPowRows four fields at once, and the list grows by their count: the fields beyond it are
// overwritten later, and never reach beyond the block's row.
[[QV_WIDE]] inline void Square(double* pOut, const double* pIn, std::size_t n,
                               std::uint16_t* pPowRows) {
    std::size_t i = 0;
    std::size_t nPow = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_loadu_pd(pIn + i);
        const __m256d square = _mm256_mul_pd(x, x);
        const __m256d bProduct = SquareIsProduct(x, square);
        _mm256_storeu_pd(pOut + i, _mm256_blendv_pd(x, square, bProduct));
        const unsigned nNeeds = static_cast<unsigned>(_mm256_movemask_pd(bProduct)) ^ 15;
        const std::uint64_t nRows = kLanesOf[nNeeds] + i * 0x0001000100010001ULL;
        std::memcpy(pPowRows + nPow, &nRows, sizeof nRows);
        nPow += kLaneCount[nNeeds];
    }
    FinishSquares(pOut, pIn, i, n, pPowRows, nPow);
}

} // namespace wide
#endif

// codes[i] = nCode where test(values[i]).
template <class Test>
void MarkCode(int* pCodes, const double* pValues, std::size_t n, int nCode, Test test) {
    for (std::size_t i = 0; i < n; ++i)
        pCodes[i] = test(pValues[i]) ? nCode : pCodes[i];
}

} // namespace block_operations
