// The calls a host makes between evaluations: SetVarValue with a number, FindVariable's
// handles, calls made from inside an evaluation, and the map's bucket count.
#include "Check.h"

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

CValue* Find(CExpression& expr, const char* pszName) {
    CValue* pValue = nullptr;
    return expr.GetVarMap()->Lookup(pszName, pValue) ? pValue : nullptr;
}

double Evaluate(CExpression& expr, int nExpectedCode = 0) {
    double dValue = 12345.0;
    EXPECT_EQ(expr.GetValue(dValue), nExpectedCode);
    return dValue;
}

// The ways a host changes the number of x.
struct Setter {
    const char* pszHow;
    std::function<void(CExpression&, double)> set;
};

const Setter kSetters[] = {
    {"a string literal", [](CExpression& e, double d) { e.SetVarValue("x", d); }},
    {"a CString", [](CExpression& e, double d) { e.SetVarValue(CString("x"), d); }},
    {"a name built at run time",
     [](CExpression& e, double d) {
         char name[8] = {};
         std::strcat(name, "x");
         e.SetVarValue(name, d);
     }},
    {"a handle", [](CExpression& e, double d) { EXPECT_TRUE(e.FindVariable("x").SetValue(d)); }},
};

// The number goes into the value object that is there: formulas, formula variables and the
// evaluator's cached reads see it at the next evaluation, and the map does not change.
TEST(HostLoop, NumbersAreWrittenInPlaceAndSeenEverywhere) {
    for (const Setter& setter : kSetters) {
        SCOPED_TRACE(setter.pszHow);
        CExpression expr(17);
        expr.AddVariable("x", 2.0);
        expr.AddVariable("y", CString("x+1"));
        ASSERT_EQ(expr.SetExpression("x*10+y"), -1);
        EXPECT_EQ(Evaluate(expr), 23.0);
        CValue* pX = Find(expr, "x");
        const ULONGLONG nCount = expr.GetVarMap()->GetModificationCount();
        for (double d : {5.0, 7.0}) {
            setter.set(expr, d);
            EXPECT_EQ(Evaluate(expr), d * 10 + d + 1);
        }
        EXPECT_EQ(Find(expr, "x"), pX);
        EXPECT_EQ(expr.GetVarMap()->GetModificationCount(), nCount);
        EXPECT_EQ(expr.GetVarMap()->GetCount(), 2);
        ASSERT_EQ(expr.SetExpression("x*3+1"), -1);
        EXPECT_EQ(Evaluate(expr), 22.0);
        setter.set(expr, 0.5);
        EXPECT_EQ(Evaluate(expr), 2.5);
    }
}

// Entries that hold no number: the C-string form does what the CString form does.
TEST(HostLoop, TheCStringFormTreatsEveryOtherEntryAsTheCStringFormDoes) {
    struct Case {
        const char* pszWhat;
        std::function<void(CExpression&)> prepare;
        bool bNumberAfter; // the entry holds a number object holding 4 afterwards
    };
    const Case cases[] = {
        {"an absent name", [](CExpression&) {}, false},
        {"an entry without a value", [](CExpression& e) { (*e.GetVarMap())["x"] = nullptr; },
         false},
        {"a formula variable", [](CExpression& e) { e.AddVariable("x", CString("1+1")); }, true},
        {"a number object without a payload",
         [](CExpression& e) {
             e.AddVariable("x", 1.0);
             Find(e, "x")->FreeData();
         },
         true},
    };
    for (const Case& c : cases) {
        for (bool bLiteral : {true, false}) {
            SCOPED_TRACE(std::string(c.pszWhat) + (bLiteral ? ", literal" : ", CString"));
            CExpression expr(17);
            c.prepare(expr);
            if (bLiteral)
                expr.SetVarValue("x", 4.0);
            else
                expr.SetVarValue(CString("x"), 4.0);
            EXPECT_EQ(expr.GetVarMap()->GetCount(), 1);
            CValue* pX = Find(expr, "x");
            if (c.bNumberAfter) {
                ASSERT_NE(pX, nullptr);
                EXPECT_TRUE(typeid(*pX) == typeid(CNumericValue));
                EXPECT_EQ(pX->GetDouble(), 4.0);
            } else {
                EXPECT_EQ(pX, nullptr);
            }
        }
    }
    CExpression expr(17);
    expr.SetVarValue(static_cast<LPCTSTR>(nullptr), 1.0);
    LPCTSTR pszKey = nullptr;
    EXPECT_TRUE(expr.GetVarMap()->LookupKey("", pszKey));
}

// A name is measured sixteen bytes at a time and hashed and compared a word at a time: names of
// every length up to forty bytes, at every place within a 16-byte block, each beside a longer
// name it starts, are found as themselves.
TEST(HostLoop, NamesOfEveryLengthAndAlignmentAreFound) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (std::size_t nLength = 1; nLength <= 40; ++nLength) {
        CExpression expr(17);
        const std::string name = letters.substr(0, nLength);
        expr.AddVariable(name.c_str(), 0.0);
        expr.AddVariable((name + "z").c_str(), 0.0);
        ASSERT_EQ(expr.SetExpression(name.c_str()), -1);
        for (std::size_t nOffset = 0; nOffset < 16; ++nOffset) {
            SCOPED_TRACE(std::to_string(nLength) + " bytes at offset " + std::to_string(nOffset));
            alignas(16) char buffer[64] = {};
            std::memcpy(buffer + nOffset, name.c_str(), nLength + 1);
            const double d = static_cast<double>(nOffset + 1);
            expr.SetVarValue(static_cast<LPCTSTR>(buffer + nOffset), d);
            EXPECT_EQ(Evaluate(expr), d);
            EXPECT_EQ(expr.GetVarMap()->GetCount(), 2) << "no name was entered";
        }
    }
}

// One handle through everything that can happen to its variable. It follows the name: a
// replacement of x by another number object is written to, anything else is refused.
TEST(HostLoop, AHandleWritesOnlyIntoTheNumberObjectItsNameHolds) {
    CExpression expr(17);
    expr.AddVariable("x", 1.0);
    ASSERT_EQ(expr.SetExpression("x"), -1);
    CExpression::CVariable x = expr.FindVariable("x");
    auto kept = std::make_unique<CNumericValue>();
    kept->SetNumber(-1.0);
    CValue* pOriginal = nullptr;
    std::unique_ptr<CValue> taken;
    struct Step {
        const char* pszWhat;
        std::function<void()> change;
        bool bStored; // SetValue(i) stores, and the formula yields i; else it yields dLeft
        double dLeft;
    };
    const Step steps[] = {
        {"found", [] {}, true, 0},
        {"other variables come", [&] { expr.AddVariable("other", 2.0); }, true, 0},
        {"a formula", [&] { expr.SetVarValue("x", CString("1+1")); }, false, 2.0},
        {"a number again", [&] { expr.SetVarValue("x", 3.0); }, true, 0},
        {"removed", [&] { expr.RemoveVariable("x"); }, false, 0.0},
        {"added again", [&] { expr.AddVariable("x", 5.0); }, true, 0},
        {"replaced by AddVariable", [&] { expr.AddVariable("x", 6.0); }, true, 0},
        {"no value",
         [&] {
             taken.reset(Find(expr, "x"));
             expr.GetVarMap()->SetAt("x", nullptr);
         },
         false, 0.0},
        {"all variables destroyed", [&] { expr.DestroyVariableMap(); }, false, 0.0},
        {"added again", [&] { expr.AddVariable("x", 7.0); }, true, 0},
        // The host swaps objects through the map, which does not change its count: the handle
        // must not write into the one taken out.
        {"swapped by the host",
         [&] {
             pOriginal = Find(expr, "x");
             (*expr.GetVarMap())["x"] = kept.get();
         },
         true, 0},
    };
    double dNext = 10.0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.pszWhat);
        step.change();
        const double d = dNext++;
        EXPECT_EQ(x.SetValue(d), step.bStored);
        EXPECT_EQ(Evaluate(expr, Find(expr, "x") != nullptr ? 0 : 3),
                  step.bStored ? d : step.dLeft);
    }
    EXPECT_EQ(kept->GetDouble(), dNext - 1);
    EXPECT_EQ(pOriginal->GetDouble(), dNext - 2);
    (*expr.GetVarMap())["x"] = pOriginal;
}

TEST(HostLoop, HandlesThatNameNothingOrOutliveTheirObject) {
    EXPECT_FALSE(CExpression::CVariable().SetValue(1.0));

    auto pExpr = std::make_unique<CExpression>(17);
    pExpr->AddVariable("x", 1.0);
    CExpression::CVariable absent = pExpr->FindVariable("nothing");
    EXPECT_FALSE(absent.SetValue(1.0));
    EXPECT_EQ(pExpr->GetVarMap()->GetCount(), 1) << "finding a name enters nothing";
    EXPECT_EQ(absent.GetName(), "nothing");

    CExpression::CVariable x = pExpr->FindVariable("x");
    CExpression::CVariable copy = x;
    CExpression::CVariable assigned;
    assigned = copy;
    EXPECT_TRUE(assigned.SetValue(2.0));
    EXPECT_EQ(Find(*pExpr, "x")->GetDouble(), 2.0);
    pExpr.reset();
    // Under AddressSanitizer, any read of the destroyed object would be reported here.
    for (CExpression::CVariable* pHandle : {&x, &copy, &assigned, &absent})
        EXPECT_FALSE(pHandle->SetValue(3.0));
    CExpression::CVariable late = x;
    EXPECT_FALSE(late.SetValue(4.0));
}

// A default-constructed object's map holds the variables before its formula is bound to it.
TEST(HostLoop, HandlesOfAnUnboundObjectWriteIntoItsMap) {
    CExpression expr;
    expr.AddVariable("x", 1.0);
    CExpression::CVariable x = expr.FindVariable("x");
    EXPECT_TRUE(x.SetValue(2.0));
    ASSERT_EQ(expr.SetExpression("x+1"), -1);
    EXPECT_EQ(Evaluate(expr, 3), 1.0);
    expr.InitVariabileMap(17);
    EXPECT_EQ(Evaluate(expr), 3.0);
    EXPECT_TRUE(x.SetValue(5.0));
    EXPECT_EQ(Evaluate(expr), 6.0);
}

TEST(HostLoop, BucketCountsAreClamped) {
    const struct {
        int nAsked;
        UINT nGot;
    } cases[] = {
        {INT_MAX, CExpression::kMaxHashSize},
        {CExpression::kMaxHashSize + 1, CExpression::kMaxHashSize},
        {101, 101},
        {0, 17},
        {INT_MIN, 17},
    };
    for (const auto& c : cases) {
        CExpression expr(c.nAsked);
        EXPECT_EQ(expr.GetVarMap()->GetHashTableSize(), c.nGot) << c.nAsked;
        expr.AddVariable("x", 1.0);
        CheckFormula(expr, {"x+1", 2.0, 0});
    }
}

// A value object of the host's own class that makes one call on the object being evaluated,
// the first time it is asked for its number.
struct CallingValue : CValue {
    std::function<void()> call;
    double GetDouble() override {
        if (call)
            std::exchange(call, nullptr)();
        return 1.0;
    }
};

// Each call that would free or change what the evaluation reads is refused while it runs, and
// works once it has ended. h is the host's object itself, y a formula variable that reaches it
// and is being evaluated when the call is made.
TEST(HostLoop, CallsFromInsideAnEvaluationFreeNothingInUse) {
    struct Case {
        const char* pszCall;
        std::function<void(CExpression&)> call;
        // What the formula yields, and its code, once the call is made again after the
        // evaluation.
        double dAfter;
        int nCodeAfter;
    };
    const Case cases[] = {
        {"SetExpression", [](CExpression& e) { e.SetExpression("100"); }, 100.0, 0},
        // y's code is not passed on (a formula variable drops it), only its value.
        {"RemoveVariable of the host's object", [](CExpression& e) { e.RemoveVariable("h"); }, 2.0,
         0},
        {"RemoveVariable of the formula variable", [](CExpression& e) { e.RemoveVariable("y"); },
         2.0, 3},
        {"DestroyVariableMap", [](CExpression& e) { e.DestroyVariableMap(); }, 0.0, 3},
        {"SetVarValue of the formula variable",
         [](CExpression& e) { e.SetVarValue("y", CString("50")); }, 52.0, 0},
        {"SetVarValue of a number on the host's object",
         [](CExpression& e) { e.SetVarValue("h", 8.0); }, 18.0, 0},
        {"SetVarValue of a number on the formula variable",
         [](CExpression& e) { e.SetVarValue("y", 9.0); }, 11.0, 0},
        {"SetVarValue on an absent name",
         [](CExpression& e) { e.SetVarValue(CString("new"), 1.0); }, 4.0, 0},
        {"AddVariable over the host's object", [](CExpression& e) { e.AddVariable("h", 4.0); },
         10.0, 0},
        {"InitVariabileMap", [](CExpression& e) { e.InitVariabileMap(101); }, 4.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszCall);
        CExpression expr(17);
        auto* pHost = new CallingValue;
        (*expr.GetVarMap())["h"] = pHost;
        expr.AddVariable("x", 2.0);
        expr.AddVariable("y", CString("h*2"));
        ASSERT_EQ(expr.SetExpression("y+x"), -1);
        const ULONGLONG nCount = expr.GetVarMap()->GetModificationCount();
        pHost->call = [&] { c.call(expr); };
        EXPECT_EQ(Evaluate(expr), 4.0);
        EXPECT_EQ(expr.GetVarMap()->GetModificationCount(), nCount) << "the map changed";
        EXPECT_EQ(Find(expr, "h"), pHost);
        c.call(expr);
        EXPECT_EQ(Evaluate(expr, c.nCodeAfter), c.dAfter);
    }
}

TEST(HostLoop, SetExpressionFromInsideAnEvaluationReturnsZero) {
    CExpression expr(17);
    auto* pHost = new CallingValue;
    (*expr.GetVarMap())["h"] = pHost;
    int nResult = -2;
    pHost->call = [&] { nResult = expr.SetExpression("5"); };
    ASSERT_EQ(expr.SetExpression("h+1"), -1);
    EXPECT_EQ(Evaluate(expr), 2.0);
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(Evaluate(expr), 2.0) << "the formula was replaced";
}

// Numbers written in place while the evaluation runs free nothing and are done at once.
TEST(HostLoop, NumbersChangedFromInsideAnEvaluation) {
    CExpression expr(17);
    auto* pHost = new CallingValue;
    (*expr.GetVarMap())["h"] = pHost;
    expr.AddVariable("x", 2.0);
    CExpression::CVariable x = expr.FindVariable("x");
    ASSERT_EQ(expr.SetExpression("h+x"), -1);
    for (const Setter& setter : kSetters) {
        SCOPED_TRACE(setter.pszHow);
        pHost->call = [&] { setter.set(expr, 6.0); };
        Evaluate(expr);
        EXPECT_EQ(Find(expr, "x")->GetDouble(), 6.0);
        EXPECT_EQ(Evaluate(expr), 7.0);
        EXPECT_TRUE(x.SetValue(2.0));
    }
}

} // namespace
