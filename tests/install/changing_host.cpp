// A host built against the installed package, as a host developer builds one, with a value
// class of its own: its GetDouble makes one call back into the object that asked it, while
// GetValue or GetValues (on one thread and on four) evaluates it. Every change is refused and
// changes nothing, a nested evaluation gives code 3, and nothing freed is touched (the host is
// built under AddressSanitizer and UndefinedBehaviorSanitizer). Prints each failure; exits 1
// on any.
#include <quorvel/Expression.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

int g_nFailures = 0;

void Expect(bool bHolds, const std::string& what) {
    if (!bHolds) {
        std::printf("FAILED: %s\n", what.c_str());
        ++g_nFailures;
    }
}

// The host's own value class: 1, and once a call made from inside GetDouble. It reads its own
// members after the call, so that an object the call deleted is touched, and reported.
class CCallingValue : public CValue {
public:
    std::function<void()> call;
    double GetDouble() override {
        if (call)
            std::exchange(call, nullptr)();
        return m_dNumber;
    }

private:
    double m_dNumber = 1.0;
};

CValue* Find(CExpression& expr, const char* pszName) {
    CValue* pValue = nullptr;
    return expr.GetVarMap()->Lookup(pszName, pValue) ? pValue : nullptr;
}

// The rows of GetValues: enough for four threads to share them.
constexpr int kRows = 1 << 20;

// Evaluates y+x, y := h*2, once through GetValue or GetValues with nThreads (0: GetValue), x
// being 2 (GetValue) or row i's i (GetValues): true when every result is the one the host's
// object gives, 1, with code 0.
bool EvaluatedAsBefore(CExpression& expr, int nThreads) {
    if (nThreads == 0) {
        double dValue = 0.0;
        return expr.GetValue(dValue) == 0 && dValue == 4.0;
    }
    std::vector<double> xs(kRows), values(kRows, -1.0);
    std::vector<int> codes(kRows, -1);
    for (int i = 0; i < kRows; ++i)
        xs[static_cast<std::size_t>(i)] = i;
    const char* names[] = {"x"};
    const double* columns[] = {xs.data()};
    if (expr.GetValues(kRows, 1, names, columns, values.data(), codes.data(), nThreads) !=
        CExpression::kValuesDone)
        return false;
    for (int i = 0; i < kRows; ++i)
        if (values[static_cast<std::size_t>(i)] != i + 2.0 ||
            codes[static_cast<std::size_t>(i)] != 0)
            return false;
    return true;
}

struct Change {
    const char* pszCall;
    std::function<void(CExpression&)> call;
};

const Change kChanges[] = {
    {"SetExpression", [](CExpression& e) { Expect(e.SetExpression("100") == 0, "returns 0"); }},
    {"AddVariable of a number over the host's object",
     [](CExpression& e) { e.AddVariable("h", 4.0); }},
    {"AddVariable of a formula over the formula variable",
     [](CExpression& e) { e.AddVariable("y", CString("7")); }},
    {"SetVarValue of a text", [](CExpression& e) { e.SetVarValue("y", CString("50")); }},
    {"SetVarValue of a number on the formula variable",
     [](CExpression& e) { e.SetVarValue("y", 9.0); }},
    {"SetVarValue on an absent name", [](CExpression& e) { e.SetVarValue(CString("z"), 1.0); }},
    {"RemoveVariable of the host's object", [](CExpression& e) { e.RemoveVariable("h"); }},
    {"RemoveVariable of the formula variable", [](CExpression& e) { e.RemoveVariable("y"); }},
    {"DestroyVariableMap", [](CExpression& e) { e.DestroyVariableMap(); }},
    {"InitVariabileMap", [](CExpression& e) { e.InitVariabileMap(101); }},
    {"a nested GetValue",
     [](CExpression& e) {
         double dValue = -1.0;
         Expect(e.GetValue(dValue) == 3 && dValue == 0.0, "gives 0 with code 3");
     }},
    {"a nested GetValues",
     [](CExpression& e) {
         const double xs[] = {5.0, 6.0};
         const char* names[] = {"x"};
         const double* columns[] = {xs};
         double values[] = {-1.0, -1.0};
         int codes[] = {-1, -1};
         Expect(e.GetValues(2, 1, names, columns, values, codes, 4) == CExpression::kValuesDone &&
                    values[0] == 0.0 && values[1] == 0.0 && codes[0] == 3 && codes[1] == 3,
                "gives every row 0 with code 3");
     }},
};

} // namespace

int main() {
    for (int nThreads : {0, 1, 4}) {
        for (const Change& change : kChanges) {
            const std::string what =
                std::string(change.pszCall) + " from inside " +
                (nThreads == 0 ? std::string("GetValue")
                               : "GetValues on " + std::to_string(nThreads) + " thread(s)");
            CExpression expr(17);
            auto* pHost = new CCallingValue;
            (*expr.GetVarMap())["h"] = pHost;
            expr.AddVariable("x", 2.0);
            expr.AddVariable("y", CString("h*2"));
            if (expr.SetExpression("y+x") != -1)
                return 1;
            const ULONGLONG nCount = expr.GetVarMap()->GetModificationCount();
            CValue* pFormula = Find(expr, "y");
            bool bCalled = false;
            pHost->call = [&] {
                bCalled = true;
                change.call(expr);
            };
            Expect(EvaluatedAsBefore(expr, nThreads), what + ": the results changed");
            Expect(bCalled, what + ": GetDouble was not asked");
            Expect(expr.GetVarMap()->GetModificationCount() == nCount &&
                       expr.GetVarMap()->GetCount() == 3 && Find(expr, "h") == pHost &&
                       Find(expr, "y") == pFormula && Find(expr, "z") == nullptr,
                   what + ": the map changed");
            // Once the evaluation has ended, the same object evaluates as before.
            Expect(EvaluatedAsBefore(expr, nThreads), what + ": the next evaluation differs");
        }
    }
    std::printf("%d failure(s)\n", g_nFailures);
    return g_nFailures == 0 ? 0 : 1;
}
