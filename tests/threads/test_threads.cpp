#include "../oracle/Generator.h"
#include "../oracle/Twin.h"

#include <quorvel/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Separate CExpression objects evaluated on many threads at once, each checked against
// the oracle and some archived and read back, while one thread loads and unloads a second module
// and others look up its run-time class and string and those of the host and the platform. Run
// under ThreadSanitizer (tests/threads/run-tsan), which must report nothing.
namespace {

constexpr int kEvaluators = 6;
constexpr int kFormulas = 1500;
constexpr int kLookups = 2;
constexpr int kLoadCycles = 40;
constexpr UINT kProbeString = 7101;
constexpr const char* kProbeText = "Thread probe string";

// The loader's progress, read by the lookups around each lookup: 4k is unloaded, 4k+1
// loading, 4k+2 loaded, 4k+3 unloading. A lookup whose phase is the same before and after
// it saw a settled state.
std::atomic<int> g_nPhase{0};
// The probe class's record in the load that is current, recorded once the load returned.
std::atomic<const CRuntimeClass*> g_pProbeClass{nullptr};
std::atomic<bool> g_bLoading{true};

// An expression object written and read back through the archive, whose ReadObject finds
// the class by name in the registry that the loader changes.
std::string RoundTrip(const std::string& text) {
    CExpressionBase written;
    written.SetExpression(CString(text.data(), static_cast<int>(text.size())));
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        ar.WriteObject(&written);
        ar.Close();
    }
    file.SeekToBegin();
    CArchive ar(&file, CArchive::load);
    std::unique_ptr<CObject> pRead(ar.ReadObject(RUNTIME_CLASS(CExpressionBase)));
    const auto* pExpression = dynamic_cast<const CExpressionBase*>(pRead.get());
    if (pExpression == nullptr || pExpression->GetExpression() != written.GetExpression())
        return "formula \"" + oracle::Escape(text) + "\" did not come back from the archive";
    return {};
}

void Evaluate(int nThread, std::atomic<int>& nMismatches, std::string& strFirst) {
    oracle::Twin twin(17);
    twin.AddFixture();
    oracle::FormulaGenerator generator(1000 + static_cast<std::uint64_t>(nThread));
    for (int i = 0; i < kFormulas; ++i) {
        const std::string text = generator.Next();
        std::string fault = twin.CheckFormula(text);
        if (fault.empty() && i % 10 == 0)
            fault = RoundTrip(text);
        if (!fault.empty() && nMismatches.fetch_add(1) == 0)
            strFirst = fault;
    }
}

void LoadAndUnload(std::string& strFault) {
    for (int i = 0; i < kLoadCycles && strFault.empty(); ++i) {
        g_nPhase.store(4 * i + 1);
        HINSTANCE hModule = AfxLoadLibrary(QUORVEL_THREAD_MODULE_PATH);
        if (hModule == nullptr) {
            strFault = "AfxLoadLibrary failed";
            break;
        }
        g_pProbeClass.store(CRuntimeClass::FromName("CThreadProbe"));
        if (g_pProbeClass.load() == nullptr)
            strFault = "CThreadProbe not found while its module is loaded";
        g_nPhase.store(4 * i + 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        g_nPhase.store(4 * i + 3);
        g_pProbeClass.store(nullptr);
        if (!AfxFreeLibrary(hModule))
            strFault = "AfxFreeLibrary failed";
        g_nPhase.store(4 * i + 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_bLoading.store(false);
}

// Counts the lookups that saw a settled state, so that the test knows both were seen.
void LookUp(std::string& strFault, std::atomic<int>& nLoadedSeen, std::atomic<int>& nUnloadedSeen) {
    while (g_bLoading.load() && strFault.empty()) {
        const int nBefore = g_nPhase.load();
        const CRuntimeClass* pExpected = g_pProbeClass.load();
        const CRuntimeClass* pClass = CRuntimeClass::FromName("CThreadProbe");
        CString str;
        const BOOL bString = str.LoadString(kProbeString);
        const int nAfter = g_nPhase.load();
        if (bString ? str != kProbeText : !str.IsEmpty())
            strFault = "LoadString gave \"" + str.str() + "\"";
        if (nBefore == nAfter && nBefore % 4 == 2) {
            ++nLoadedSeen;
            if (pClass == nullptr || pClass != pExpected || !bString)
                strFault = "a lookup missed the loaded module's class or string";
        } else if (nBefore == nAfter && nBefore % 4 == 0) {
            ++nUnloadedSeen;
            if (pClass != nullptr || bString)
                strFault = "a lookup found the class or string of an unloaded module";
        }
        const CRuntimeClass* pHost = CRuntimeClass::FromName("CExpressionBase");
        if (pHost == nullptr || std::strcmp(pHost->m_lpszClassName, "CExpressionBase") != 0)
            strFault = "the host's class CExpressionBase was not found";
        CString strOk;
        if (!strOk.LoadString(AFX_IDS_OK) || strOk != "OK")
            strFault = "the platform's string OK was not found";
    }
}

TEST(Threads, EvaluationsStayRightWhileAModuleComesAndGoes) {
    std::atomic<int> nMismatches{0};
    std::string strFirstMismatch;
    std::string strLoadFault;
    std::vector<std::string> lookupFaults(kLookups);
    std::atomic<int> nLoadedSeen{0};
    std::atomic<int> nUnloadedSeen{0};
    std::vector<std::thread> threads;
    threads.emplace_back(LoadAndUnload, std::ref(strLoadFault));
    for (int i = 0; i < kLookups; ++i)
        threads.emplace_back(LookUp, std::ref(lookupFaults[i]), std::ref(nLoadedSeen),
                             std::ref(nUnloadedSeen));
    for (int i = 0; i < kEvaluators; ++i)
        threads.emplace_back(Evaluate, i, std::ref(nMismatches), std::ref(strFirstMismatch));
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(nMismatches.load(), 0) << "first: " << strFirstMismatch;
    EXPECT_EQ(strLoadFault, "");
    for (const std::string& fault : lookupFaults)
        EXPECT_EQ(fault, "");
    EXPECT_GT(nLoadedSeen.load(), 0);
    EXPECT_GT(nUnloadedSeen.load(), 0);
    EXPECT_EQ(CRuntimeClass::FromName("CThreadProbe"), nullptr);
}

} // namespace

// GetValues sharing its rows among threads, on several objects at once: the threads of one
// call read the same program and write their own rows and scratch, so ThreadSanitizer must
// report nothing, and every call's values must be those of one thread.
TEST(Threads, GetValuesSharesItsRowsAmongThreads) {
    constexpr int kRows = 200000;
    constexpr int kCallers = 3;
    std::vector<double> x(kRows), y(kRows);
    for (int i = 0; i < kRows; ++i) {
        x[i] = 0.5 + (i % 101) * 0.25;
        y[i] = -3.0 + (i % 37) * 0.5;
    }
    const char* const names[] = {"x", "y"};
    const double* const columns[] = {x.data(), y.data()};
    const char* const formula = "sqrt(x^2+y^2)*(x-y)/(y+1) + sin(x)*y - x/(y*y+1)";
    std::vector<double> expected(kRows);
    std::vector<int> expectedCodes(kRows);
    {
        CExpression expr(17);
        expr.AddVariable("x", 0.0);
        expr.AddVariable("y", 0.0);
        ASSERT_EQ(expr.SetExpression(formula), -1);
        ASSERT_EQ(expr.GetValues(kRows, 2, names, columns, expected.data(), expectedCodes.data()),
                  CExpression::kValuesDone);
    }
    std::atomic<int> nWrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
            CExpression expr(17);
            expr.AddVariable("x", 0.0);
            expr.AddVariable("y", 0.0);
            expr.SetExpression(formula);
            std::vector<double> values(kRows);
            std::vector<int> codes(kRows);
            for (int nCall = 0; nCall < 2; ++nCall) {
                if (expr.GetValues(kRows, 2, names, columns, values.data(), codes.data(), 4) !=
                        CExpression::kValuesDone ||
                    std::memcmp(values.data(), expected.data(), kRows * sizeof(double)) != 0 ||
                    codes != expectedCodes)
                    ++nWrong;
            }
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(nWrong.load(), 0);
}
