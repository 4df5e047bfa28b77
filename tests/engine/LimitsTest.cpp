/*
 * These tests push formulas to their extremes of size: nesting depth, length of a flat chain,
 * length of the text, and length of a chain of variables that read each other. Repeat builds the
 * texts, and the deep cases run inside RunOnSmallStack, where work that recursed once per term
 * would exhaust the stack. The last two tests leave size aside and check that number reading
 * ignores the process locale and that objects on different threads do not disturb each other.
 */
#include "Check.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Repeat(const std::string& part, int n) {
    std::string s;
    s.reserve(part.size() * n);
    for (int i = 0; i < n; ++i)
        s += part;
    return s;
}

struct NestingCase {
    const char* pszName;
    std::string text;
    // Otherwise the position SetExpression must return, counted in characters.
    int nStop;     // -1: parses
    double dValue; // when it parses
};

// Each kind of nesting parses and evaluates to the limit and fails cleanly one level
// beyond it, on a thread with a 1 MiB stack.
TEST(Limits, NestingUpToTheLimitParsesAndBeyondFails) {
    const int n = CExpressionBase::kMaxNesting;
    // One level too many stops at the character that opens it: index n for one-character openers,
    // n * 5 for "fabs ". The expected signs need a limit divisible by 4, since "mixed" holds n / 2
    // minus signs and they must cancel. In "minus in sums" each minus covers the whole rest of the
    // sum, so the levels nest: 1+-1 is 0, 1+-(1+-1) is 1, and an even n ends at 1.
    const std::vector<NestingCase> cases = {
        {"parentheses", Repeat("(", n) + "1" + Repeat(")", n), -1, 1.0},
        {"parentheses beyond", Repeat("(", n + 1) + "1" + Repeat(")", n + 1), n, 0.0},
        {"bars", Repeat("|", n) + "0-2" + Repeat("|", n), -1, 2.0},
        {"bars beyond", Repeat("|", n + 1) + "2" + Repeat("|", n + 1), n, 0.0},
        {"leading minus", Repeat("-", n) + "1", -1, 1.0},
        {"leading minus beyond", Repeat("-", n + 1) + "1", n, 0.0},
        {"not", Repeat("!", n) + "0", -1, 0.0},
        {"not beyond", Repeat("!", n + 1) + "0", n, 0.0},
        {"keywords", Repeat("fabs ", n) + "3", -1, 3.0},
        {"keywords beyond", Repeat("fabs ", n + 1) + "3", n * 5, 0.0},
        {"mixed", Repeat("(-", n / 2) + "2" + Repeat(")", n / 2), -1, 2.0},
        {"minus in sums", Repeat("1+-", n) + "1", -1, 1.0},
        {"a hundred thousand parentheses", Repeat("(", 100000) + "1" + Repeat(")", 100000), n, 0.0},
    };
    RunOnSmallStack([&] {
        for (const NestingCase& c : cases) {
            CExpression expr(17);
            int nResult = expr.SetExpression(c.text.c_str());
            double dValue = -7.0;
            int nCode = expr.GetValue(dValue);
            if (c.nStop == -1) {
                EXPECT_TRUE(nResult == -1 && nCode == 0 && dValue == c.dValue)
                    << c.pszName << ": result " << nResult << " code " << nCode << " value "
                    << Show(dValue) << ", expected " << Show(c.dValue);
            } else {
                // After a failed parse the object has no formula to evaluate, which GetValue
                // reports as -1.
                EXPECT_TRUE(nResult == c.nStop && nCode == -1)
                    << c.pszName << ": expected stop " << c.nStop << ", actual " << nResult;
            }
        }
    });
}

TEST(Limits, KeywordsNestedToTheLimitEvaluate) {
    RunOnSmallStack([] {
        CExpression expr(17);
        expr.AddVariable("x", -3.0);
        CheckFormula(expr, {(Repeat("fabs(", 128) + "x" + Repeat(")", 128)).c_str(), 3.0, 0});
        // The innermost root, of -3, gives 0 and code 4; the outer 254 take the root of 0, and the
        // code must survive them.
        CheckFormula(expr, {(Repeat("sqrt ", 255) + "x").c_str(), 0.0, 4});
    });
}

// 1+1+...+1 builds a left-deep tree as deep as it has terms.
TEST(Limits, FlatChainOfAMillionTerms) {
    std::string text = "1" + Repeat("+1", 999999);
    RunOnSmallStack([&] {
        CExpression expr(17);
        expr.AddVariable("x", 1.0);
        ASSERT_EQ(expr.SetExpression(text.c_str()), -1);
        double dValue = 0.0;
        EXPECT_EQ(expr.GetValue(dValue), 0);
        EXPECT_EQ(dValue, 1e6);
        // The same depth with variable reads as leaves. Setting it also replaces the first
        // million-term formula while still on the small stack.
        std::string withNames = "x" + Repeat("+x", 999999);
        ASSERT_EQ(expr.SetExpression(withNames.c_str()), -1);
        EXPECT_EQ(expr.GetValue(dValue), 0);
        EXPECT_EQ(dValue, 1e6);
    });
}

// Bytes of memory the system can still give, from /proc/meminfo; 0 when unknown.
unsigned long long AvailableMemory() {
    std::FILE* pFile = std::fopen("/proc/meminfo", "r");
    if (pFile == nullptr)
        return 0;
    char line[256];
    unsigned long long nKiB = 0;
    // nKiB is written only when the line matches, so a file without that entry leaves it 0.
    while (std::fgets(line, sizeof line, pFile) != nullptr)
        if (std::sscanf(line, "MemAvailable: %llu kB", &nKiB) == 1)
            break;
    std::fclose(pFile);
    return nKiB * 1024;
}

// The shortest text refused is 2 GiB; the test holds it once (it is moved, not copied).
TEST(Limits, TextLongerThanAnIntPositionIsRefused) {
    // The cast comes before the addition, so that the sum is not computed in int.
    const std::size_t nLength = static_cast<std::size_t>(CExpressionBase::kMaxTextLength) + 1;
    // An unknown amount reads as 0 and therefore skips the test too.
    if (AvailableMemory() < 3 * nLength)
        GTEST_SKIP() << "needs about " << 3 * nLength / (1 << 20) << " MiB of free memory";
    CExpression expr(17);
    // A working formula comes first, so that the -1 below shows the refused text did not leave the
    // old one in force.
    ASSERT_EQ(expr.SetExpression("1+2"), -1);
    CString huge(std::string(nLength, '1'));
    EXPECT_EQ(expr.SetExpression(std::move(huge)), 0);
    double dValue = 7.0;
    EXPECT_EQ(expr.GetValue(dValue), -1);
    EXPECT_EQ(dValue, 7.0);
    ASSERT_EQ(expr.SetExpression("2*3"), -1);
    EXPECT_EQ(expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 6.0);
}

TEST(Limits, ChainOfTwentyThousandFormulaVariables) {
    const int n = 20000;
    RunOnSmallStack([&] {
        CExpression expr(4099);
        for (int i = 1; i <= n; ++i) {
            std::string name = "x" + std::to_string(i);
            std::string next = "x" + std::to_string(i + 1);
            // Each formula names a variable that is added only in the next round, so names must be
            // resolved at evaluation, not here.
            expr.AddVariable(name.c_str(), CString((next + "+1").c_str()));
        }
        expr.AddVariable(("x" + std::to_string(n + 1)).c_str(), 0.5);
        CheckFormula(expr, {"x1", n + 0.5, 0});
        CValue* pFirst = nullptr;
        ASSERT_TRUE(expr.GetVarMap()->Lookup("x1", pFirst));
        // Asks the value object directly, so the chain is also followed without a formula of expr
        // starting it.
        EXPECT_EQ(pFirst->GetDouble(), n + 0.5);
        // The missing name now counts as 0, so x1 drops from 20000.5 to 20000. The code stays 0,
        // because a formula variable passes on its value but not its code.
        expr.RemoveVariable(("x" + std::to_string(n + 1)).c_str());
        CheckFormula(expr, {"x1", static_cast<double>(n), 0});
    });
}

// Numbers read with the point as separator whatever locale the host has set. When the
// system lacks de_DE.UTF-8, the test builds it into its own directory.
TEST(Limits, NumbersIgnoreTheHostLocale) {
    const char* pszLocale = "de_DE.UTF-8";
    if (std::setlocale(LC_ALL, pszLocale) == nullptr) {
        const char* pszTmp = std::getenv("QUORVEL_TEST_TMP");
        std::string dir = std::string(pszTmp != nullptr ? pszTmp : "/tmp") + "/locales";
        std::string command = "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir +
                              "/" + pszLocale + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            // The C library reads LOCPATH when it loads a locale, so it has to be set before the
            // next setlocale call.
            setenv("LOCPATH", dir.c_str(), 1);
            std::setlocale(LC_ALL, pszLocale);
        }
    }
    // A null argument only queries the current locale, which covers both the installed and the
    // freshly built one.
    if (std::setlocale(LC_ALL, nullptr) != std::string(pszLocale)) {
        std::setlocale(LC_ALL, "C");
        GTEST_SKIP() << "no de_DE.UTF-8 locale can be made here";
    }
    // atof stops at the point only if the locale is really active; otherwise the checks below
    // would prove nothing.
    ASSERT_EQ(std::atof("1.5"), 1.0) << "the locale should read a comma";
    CExpression expr(17);
    CheckFormula(expr, {"1.5+0.25", 1.75, 0});
    CheckFormula(expr, {"0.1", 0.1, 0});
    CheckFormula(expr, {"1.5.2", 1.5, 0});
    // The comma is no part of a number, so parsing stops at index 1.
    EXPECT_EQ(expr.SetExpression("1,5"), 1);
    std::setlocale(LC_ALL, "C");
}

// Separate objects on separate threads share nothing that changes; the ThreadSanitizer
// build checks it.
TEST(Limits, SeparateObjectsOnSeparateThreads) {
    const int nThreads = 8;
    std::vector<double> results(nThreads, 0.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        // t is copied because the loop goes on changing it; results is shared, but each thread
        // writes only its own element.
        threads.emplace_back([t, &results] {
            CExpression expr(17);
            expr.AddVariable("x", static_cast<double>(t));
            expr.AddVariable("f", CString("x*2+sin(30)"));
            // LOG(0) adds 0 to the value and sets code 4, which the loop below requires before it
            // counts a value.
            expr.SetExpression("f+x+LOG(0)");
            double dSum = 0.0;
            for (int i = 0; i < 2000; ++i) {
                expr.SetVarValue("x", static_cast<double>(t + i));
                double dValue = 0.0;
                if (expr.GetValue(dValue) == 4)
                    dSum += dValue;
            }
            results[t] = dSum;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < nThreads; ++t) {
        double dExpected = 0.0;
        // Adds in the same order as the formula, so rounding agrees and exact comparison works.
        // The constant is the double that sin(30), in degrees, yields. For t = 1 and i = 2, x is 3
        // and the term is about 6.5 + 3 = 9.5.
        for (int i = 0; i < 2000; ++i)
            dExpected += (static_cast<double>(t + i) * 2 + 0.49999999999999994) + (t + i);
        EXPECT_EQ(results[t], dExpected) << "thread " << t;
    }
}

} // namespace
