// A parse that runs out of memory at any of its allocations must leave no broken tree and
// leak nothing, whether the object held a tree before or not. This executable replaces the
// global allocation functions to fail the nth allocation and to count the live blocks.
#include "../ReplacedAllocation.h"
#include "engine/ExpressionBase.h"
#include "interface/Expression.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>

#include <gtest/gtest.h>

namespace {

long g_nLive = 0;             // blocks allocated and not yet freed
long g_nCountdown = 0;        // the allocation that fails when this reaches 0; 0 means none fails
std::size_t g_nLiveBytes = 0; // their usable sizes
std::size_t g_nPeakBytes = 0; // the most g_nLiveBytes has been since it was last reset

} // namespace

void* allocation::Allocate(std::size_t n) {
    if (g_nCountdown > 0 && --g_nCountdown == 0)
        throw std::bad_alloc();
    void* p = std::malloc(n ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    ++g_nLive;
    g_nLiveBytes += malloc_usable_size(p);
    g_nPeakBytes = std::max(g_nPeakBytes, g_nLiveBytes);
    return p;
}

void allocation::Release(void* p) noexcept {
    if (p == nullptr)
        return;
    --g_nLive;
    g_nLiveBytes -= malloc_usable_size(p);
    std::free(p);
}

namespace {

struct AllocCase {
    const char* pszBefore; // parsed first, or null for a fresh object
    const char* pszText;   // parsed while allocations fail
};

// The tree in the notation code(operands), numbers and names as leaves.
std::string Describe(const ExprNode* pNode) {
    if (pNode == nullptr)
        return "null";
    if (pNode->chOp == 64)
        return std::to_string(pNode->dValue);
    if (pNode->chOp == 96)
        return pNode->pName->GetString();
    return std::to_string(pNode->chOp) + "(" + Describe(pNode->pLeft) + ", " +
           Describe(pNode->pRight) + ")";
}

// Fails the first, second, ... allocation of SetExpression(pszText) until one call gets
// through. Each time the object may keep no tree but the complete new one (the failure
// came after the parse) or the old one (it came before the new text was stored), and
// destroying it must leave no block behind.
void CheckFailingAllocations(const AllocCase& c) {
    const CString strText(c.pszText);
    CExpressionBase reference;
    reference.SetExpression(strText);
    const std::string strNewTree = Describe(reference.GetRoot());
    for (long nFail = 1;; ++nFail) {
        const long nLiveBefore = g_nLive;
        bool bThrew = false;
        bool bTreeSound = true;
        {
            CExpressionBase expr;
            if (c.pszBefore != nullptr) {
                ASSERT_EQ(expr.SetExpression(c.pszBefore), -1) << c.pszBefore;
            }
            const std::string strOldTree = Describe(expr.GetRoot());
            const CString strOldText = expr.GetExpression();
            g_nCountdown = nFail;
            try {
                expr.SetExpression(strText);
            } catch (const std::bad_alloc&) {
                bThrew = true;
            }
            g_nCountdown = 0;
            if (expr.GetRoot() != nullptr) {
                const std::string strTree = Describe(expr.GetRoot());
                bTreeSound = strTree == strNewTree ||
                             (strTree == strOldTree && expr.GetExpression() == strOldText);
            }
        }
        const long nLiveAfter = g_nLive;
        const char* pszBefore = c.pszBefore ? c.pszBefore : "nothing";
        EXPECT_TRUE(bTreeSound) << c.pszText << " after " << pszBefore
                                << ": a broken tree is left when allocation " << nFail << " fails";
        EXPECT_EQ(nLiveAfter, nLiveBefore)
            << c.pszText << " after " << pszBefore << ": blocks leaked when allocation " << nFail
            << " fails";
        if (!bThrew)
            return;
    }
}

TEST(ParseAllocation, FailureAnywhereFreesBothTrees) {
    const AllocCase cases[] = {
        {nullptr, "a+1+b*(c-2)/sin(x)^2<3"},
        {"p+q*r+s", "a+1+b*(c-2)/sin(x)^2<3"},
        {"p+q*r+s-t*u+v/w+1+2+3+4+5+6+7+8+9", "-(x+|y|)+!z"},
        {"x", "a+b+c+d+e+f+g+h+i+j+k+l+m+n+o+p+q+r+s+t+u+v+w+x+y+z"},
        {"a+b+c+d+e+f+g+h+i+j+k+l+m+n+o+p+q+r+s+t+u+v+w+x+y+z", "1+"},
    };
    for (const AllocCase& c : cases)
        CheckFailingAllocations(c);
}

// The host loop allocates nothing: with every allocation made to fail, changing a number
// variable, and evaluating the formulas that read it, still work.
TEST(HostLoopAllocation, ChangingANumberAllocatesNothing) {
    CExpression expr(17);
    expr.AddVariable("x", 1.0);
    expr.AddVariable("y", CString("x*2"));
    ASSERT_EQ(expr.SetExpression("x+y"), -1);
    CExpression::CVariable x = expr.FindVariable("x");
    const CString strName("x");
    double dValue = 0.0;
    ASSERT_EQ(expr.GetValue(dValue), 0);
    const long nLiveBefore = g_nLive;
    g_nCountdown = 1;
    bool bThrew = false;
    try {
        expr.SetVarValue("x", 2.0);
        expr.GetValue(dValue);
        EXPECT_EQ(dValue, 6.0);
        expr.SetVarValue(strName, 3.0);
        expr.GetValue(dValue);
        EXPECT_EQ(dValue, 9.0);
        EXPECT_TRUE(x.SetValue(4.0));
        expr.GetValue(dValue);
        EXPECT_EQ(dValue, 12.0);
    } catch (const std::bad_alloc&) {
        bThrew = true;
    }
    g_nCountdown = 0;
    EXPECT_FALSE(bThrew);
    EXPECT_EQ(g_nLive, nLiveBefore);
}

// GetValues allocates a few blocks of scratch whatever the number of rows: the most it holds
// at once is the same for a thousand rows as for a million, on one thread and on four.
TEST(BatchAllocation, TheScratchDoesNotGrowWithTheRows) {
    const char* const names[] = {"x", "y"};
    std::vector<double> x(1000000, 1.5), y(1000000, -2.0), values(1000000);
    const double* const columns[] = {x.data(), y.data()};
    auto peakOf = [&](int nRows, int nThreads) {
        CExpression expr(17);
        expr.AddVariable("x", 0.0);
        expr.AddVariable("y", 0.0);
        EXPECT_EQ(expr.SetExpression("sqrt(x^2+y^2)*(x-y)/(x+3)+sin(y)"), -1);
        const std::size_t nBefore = g_nLiveBytes;
        g_nPeakBytes = nBefore;
        EXPECT_EQ(expr.GetValues(nRows, 2, names, columns, values.data(), nullptr, nThreads),
                  CExpression::kValuesDone);
        return g_nPeakBytes - nBefore;
    };
    for (int nThreads : {1, 4}) {
        const std::size_t nFew = peakOf(1000, 1);
        const std::size_t nMany = peakOf(1000000, nThreads);
        EXPECT_LE(nMany, nFew * nThreads + 4096) << nThreads << " threads";
        EXPECT_LT(nMany, std::size_t{1} << 20) << nThreads << " threads";
    }
}

// A call that runs out of memory while it compiles into the program the object keeps, at
// any of its allocations, leaves nothing half made for the next call to reuse.
TEST(BatchAllocation, ACallThatRunsOutOfMemoryLeavesNoHalfProgram) {
    const char* const names[] = {"x"};
    const double column[3] = {1.0, 2.0, 4.0};
    const double* const columns[] = {column};
    for (long nFail = 1;; ++nFail) {
        CExpression expr(17);
        expr.AddVariable("x", 0.0);
        expr.AddVariable("y", 3.0);
        double values[3] = {};
        ASSERT_EQ(expr.SetExpression("x*y"), -1);
        ASSERT_EQ(expr.GetValues(3, 1, names, columns, values), CExpression::kValuesDone);
        ASSERT_EQ(expr.SetExpression("x-y/2"), -1);
        g_nCountdown = nFail;
        bool bThrew = false;
        try {
            expr.GetValues(3, 1, names, columns, values);
        } catch (const std::bad_alloc&) {
            bThrew = true;
        }
        g_nCountdown = 0;
        ASSERT_EQ(expr.GetValues(3, 1, names, columns, values), CExpression::kValuesDone);
        EXPECT_EQ(values[0], -0.5) << "failing allocation " << nFail;
        EXPECT_EQ(values[2], 2.5) << "failing allocation " << nFail;
        if (!bThrew)
            break;
    }
}

} // namespace

// A host may hold 10^5 formula objects and more: a fresh one holds its members and its
// compiled state, some 600 bytes, and nothing yet for the functions, variables and formula
// it does not have (a list of functions that took memory while empty once added 600 more).
TEST(ObjectAllocation, AFreshObjectHoldsUnderAKilobyte) {
    const std::size_t nBefore = g_nLiveBytes;
    auto pExpr = std::make_unique<CExpression>();
    EXPECT_LT(g_nLiveBytes - nBefore, 1024u);
}
