#include "Check.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Null comes back both for a name that is absent and for one entered without a value object, so a
// test that must tell the two apart calls Lookup itself.
CValue* Find(CExpression& expr, const char* pszName) {
    CValue* pValue = nullptr;
    return expr.GetVarMap()->Lookup(pszName, pValue) ? pValue : nullptr;
}

// z is y+x = 20+2 = 22, so z*2 gives 44. A variable whose own formula fails still yields a number
// and keeps its code to itself: bad counts as 0, inf as -1000, and both sums return 0. A name
// missing from the map also counts as 0 but sets code 3, and X does not find x because case
// matters.
TEST(Variables, FormulasSeeNumbersAndFormulas) {
    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    expr.AddVariable("y", CString("x*10"));
    expr.AddVariable("z", CString("y+x"));
    expr.AddVariable("bad", CString("1+"));
    expr.AddVariable("inf", CString("1/0"));
    CheckFormula(expr, {"sin(30)+x", 2.5, 0});
    CheckFormula(expr, {"y", 20.0, 0});
    CheckFormula(expr, {"z*2", 44.0, 0});
    CheckFormula(expr, {"-x^2", -4.0, 0});
    CheckFormula(expr, {"!x<1", 1.0, 0});
    CheckFormula(expr, {"1 + !x", 1.0, 0});
    CheckFormula(expr, {"|x-5|", 3.0, 0});
    CheckFormula(expr, {"X+1", 1.0, 3});
    CheckFormula(expr, {"bad+1", 1.0, 0});
    CheckFormula(expr, {"inf+1", -999.0, 0});
    CheckFormula(expr, {"w+x", 2.0, 3});
}

// Storing a variable and seeing it are separate matters. The default constructor leaves names
// unbound, so x+1 gives 0+1 with code 3 although x was added; either InitVariabileMap or the
// constructor that takes a size makes the same formula give 3.
TEST(Variables, BindingDecidesWhatNamesSee) {
    CExpression late;
    late.InitVariabileMap(17);
    late.AddVariable("x", 2.0);
    CheckFormula(late, {"x+1", 3.0, 0});

    CExpression unbound;
    unbound.AddVariable("x", 2.0);
    CheckFormula(unbound, {"x+1", 1.0, 3});

    CExpression bound(17);
    bound.AddVariable("x", 2.0);
    CheckFormula(bound, {"x+1", 3.0, 0});
}

TEST(Variables, SetVarMapNeedsNoNewParse) {
    CExpression owner(17);
    owner.AddVariable("x", 2.0);
    CExpressionBase expr;
    // SetExpression returns -1 when the whole text parsed. It succeeds here without any map,
    // because names are looked up at evaluation and not during the parse.
    ASSERT_EQ(expr.SetExpression("x+1"), -1);
    double dValue = 0.0;
    EXPECT_EQ(expr.GetValue(dValue), 3);
    EXPECT_EQ(dValue, 1.0);
    // expr borrows the map of owner, which is declared first and therefore outlives it.
    expr.SetVarMap(owner.GetVarMap());
    EXPECT_EQ(expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 3.0);
}

// y is added before the x it reads exists, which works because its name is resolved when it is
// evaluated. The two bare GetValue calls reuse y*10 as CheckFormula left it: (5+1)*10 = 60, then
// 5*3*10 = 150.
TEST(Variables, ChangesShowWithoutReparsing) {
    CExpression expr(17);
    expr.AddVariable("y", CString("x+1"));
    expr.AddVariable("x", 2.0);
    CheckFormula(expr, {"y*10", 30.0, 0});
    expr.SetVarValue("x", 5.0);
    double dValue = 0.0;
    EXPECT_EQ(expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 60.0);
    expr.SetVarValue("y", CString("x*3"));
    EXPECT_EQ(expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 150.0);
}

// Adding a name again keeps one entry but swaps the class of its value object, so a CValue pointer
// fetched earlier must not be used after AddVariable on that name.
TEST(Variables, AddVariableReplacesTheValueObject) {
    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    expr.AddVariable("x", CString("y*2"));
    EXPECT_EQ(expr.GetVarMap()->GetCount(), 1);
    EXPECT_NE(dynamic_cast<CExpValue*>(Find(expr, "x")), nullptr);
    expr.AddVariable("y", 4.0);
    CheckFormula(expr, {"x", 8.0, 0});
    expr.AddVariable("x", 1.5);
    EXPECT_NE(dynamic_cast<CNumericValue*>(Find(expr, "x")), nullptr);
    CheckFormula(expr, {"x", 1.5, 0});
}

// SetVarValue changes names that exist. For a new name it makes an entry with a null value pointer
// and drops the value given, so z+t+x is 0+0+2 with code 3; AddVariable is what gives such an
// entry its value.
TEST(Variables, SetVarValueOnAnAbsentNameLeavesAnEmptyEntry) {
    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    expr.SetVarValue("z", 3.0);
    expr.SetVarValue("t", CString("1+1"));
    auto* pMap = expr.GetVarMap();
    EXPECT_EQ(pMap->GetCount(), 3);
    // The pointer starts out non-null so that the null found afterwards proves Lookup wrote it.
    CValue* pValue = reinterpret_cast<CValue*>(1);
    EXPECT_TRUE(pMap->Lookup("z", pValue));
    EXPECT_EQ(pValue, nullptr);
    EXPECT_TRUE(pMap->Lookup("t", pValue));
    EXPECT_EQ(pValue, nullptr);
    CheckFormula(expr, {"z+t+x", 2.0, 3});
    expr.AddVariable("z", 3.0);
    CheckFormula(expr, {"z+x", 5.0, 0});
}

// After the first SetVarValue, a reads f while f still reads a. Nothing is evaluated in that
// state, and making f the number 3 ends the loop, so a becomes 3+1 = 4.
TEST(Variables, SetVarValueOfTheOtherKindReplacesTheValueObject) {
    CExpression expr(17);
    expr.AddVariable("a", 2.0);
    expr.AddVariable("f", CString("a*4"));
    expr.SetVarValue("a", CString("f+1"));
    expr.SetVarValue("f", 3.0);
    EXPECT_NE(dynamic_cast<CExpValue*>(Find(expr, "a")), nullptr);
    EXPECT_NE(dynamic_cast<CNumericValue*>(Find(expr, "f")), nullptr);
    CheckFormula(expr, {"a", 4.0, 0});
    EXPECT_EQ(Find(expr, "f")->GetDouble(), 3.0);
}

TEST(Variables, RemoveVariable) {
    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    expr.AddVariable("y", CString("x+1"));
    // This makes an entry without a value object, so the removal below also covers a null pointer.
    // It counts as an entry, hence the 3 further down.
    expr.SetVarValue("e", 1.0);
    expr.RemoveVariable("nothing");
    EXPECT_EQ(expr.GetVarMap()->GetCount(), 3);
    CheckFormula(expr, {"x+y", 5.0, 0});
    expr.RemoveVariable("x");
    expr.RemoveVariable("e");
    EXPECT_EQ(expr.GetVarMap()->GetCount(), 1);
    double dValue = 0.0;
    // Still the formula x+y. With x gone it is 0 + (0+1) = 1, and the code 3 comes from the x
    // named directly, since y keeps the code of its own formula to itself.
    EXPECT_EQ(expr.GetValue(dValue), 3);
    EXPECT_EQ(dValue, 1.0);
}

// Emptying the map must work on an empty map and on an entry with a null value, and must leave the
// expression bound: x is unresolved right afterwards, yet a newly added x is seen without another
// InitVariabileMap.
TEST(Variables, DestroyVariableMapKeepsTheBinding) {
    CExpression expr(17);
    expr.DestroyVariableMap();
    EXPECT_EQ(expr.GetVarMap()->GetCount(), 0);
    expr.AddVariable("x", 2.0);
    expr.AddVariable("y", CString("x+1"));
    expr.SetVarValue("e", 1.0);
    expr.DestroyVariableMap();
    EXPECT_EQ(expr.GetVarMap()->GetCount(), 0);
    CheckFormula(expr, {"x", 0.0, 3});
    expr.AddVariable("x", 7.0);
    CheckFormula(expr, {"x", 7.0, 0});
}

// Calling InitVariabileMap on a map already filled resizes its table without losing entries, and
// binds the expression as well: 2 + (2+1) = 5. A size of zero or less falls back to 17 buckets.
TEST(Variables, InitVariabileMapKeepsEntriesAndBinds) {
    CExpression expr;
    expr.AddVariable("x", 2.0);
    expr.AddVariable("y", CString("x+1"));
    expr.InitVariabileMap(101);
    EXPECT_EQ(expr.GetVarMap()->GetHashTableSize(), 101u);
    EXPECT_EQ(expr.GetVarMap()->GetCount(), 2);
    CheckFormula(expr, {"x+y", 5.0, 0});
    for (int n : {0, -5}) {
        CExpression other(n);
        EXPECT_EQ(other.GetVarMap()->GetHashTableSize(), 17u) << "count " << n;
        other.AddVariable("x", 2.0);
        CheckFormula(other, {"x", 2.0, 0});
    }
}

// Other expressions hold this pointer through SetVarMap, so filling or emptying the map must not
// move it.
TEST(Variables, GetVarMapIsStable) {
    CExpression expr(17);
    auto* pMap = expr.GetVarMap();
    expr.AddVariable("x", 2.0);
    expr.DestroyVariableMap();
    EXPECT_EQ(expr.GetVarMap(), pMap);
}

// The evaluator caches where it found a name; every change of the map, also one a host
// makes through GetVarMap, must show in the next evaluation.
TEST(Variables, CachedNamesFollowEveryChangeOfTheMap) {
    // A small table to start with, so that the hundred names added further down force it to grow.
    CExpression expr(3);
    auto* pMap = expr.GetVarMap();
    expr.AddVariable("x", 2.0);
    // y is read twice, so that one read must see what the other found in the map.
    CheckFormula(expr, {"x+y+y", 2.0, 3});
    double dValue = 0.0;
    // Evaluates without setting the formula again. Each step therefore starts with whatever the
    // previous one left in the cache, and the order of the steps is part of the test.
    auto evaluate = [&](double dExpected, int nExpected, const char* pszStep) {
        int nCode = expr.GetValue(dValue);
        EXPECT_TRUE(nCode == nExpected && SameDouble(dValue, dExpected))
            << pszStep << ": expected " << Show(dExpected) << " code " << nExpected << ", actual "
            << Show(dValue) << " code " << nCode;
    };

    // The test keeps ownership of the two number objects, and the map just holds their raw
    // addresses. They have to leave the map by RemoveKey, which does not delete them, before
    // anything that destroys the map's values.
    auto pY = std::make_unique<CNumericValue>();
    pY->SetNumber(10.0);
    (*pMap)["y"] = pY.get();
    // x+y+y is 2+10+10 = 22. The evaluation before this one found no y, so a remembered miss must
    // not outlive the insertion.
    evaluate(22.0, 0, "insert through operator[]");

    auto pOther = std::make_unique<CNumericValue>();
    pOther->SetNumber(20.0);
    (*pMap)["y"] = pOther.get();
    // The entry stays and its pointer changes, so remembering the old value object would still
    // give 22.
    evaluate(42.0, 0, "assign through operator[]");

    for (int i = 0; i < 100; ++i)
        expr.SetVarValue(CString("n") + CString(std::to_string(i).c_str()), 0.0);
    evaluate(42.0, 0, "the table grew");

    pMap->InitHashTable(7);
    evaluate(42.0, 0, "rehash");

    pMap->RemoveKey("y");
    evaluate(2.0, 3, "remove");

    (*pMap)["y"] = pY.get();
    evaluate(22.0, 0, "insert again");

    // Takes pY's object out first, so that DestroyVariableMap meets no object that belongs to the
    // unique_ptr.
    pMap->RemoveKey("y");
    expr.DestroyVariableMap();
    evaluate(0.0, 3, "remove all");
    pMap->RemoveAll();
    evaluate(0.0, 3, "remove all of an empty map");

    expr.AddVariable("x", 1.0);
    expr.AddVariable("y", CString("x*3"));
    // x is 1 and y is 3, so the sum is 1+3+3 = 7.
    evaluate(7.0, 0, "add after emptying");
}

// Both maps hold an x, so a place remembered from the first map would go on giving 1 after the
// switch. Binding to null makes the name unresolved rather than keeping the last map.
TEST(Variables, CachedNamesFollowARebinding) {
    CExpression first(17);
    CExpression second(17);
    first.AddVariable("x", 1.0);
    second.AddVariable("x", 2.0);
    CExpressionBase expr(first.GetVarMap());
    ASSERT_EQ(expr.SetExpression("x"), -1);
    double dValue = 0.0;
    EXPECT_EQ(expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 1.0);
    expr.SetVarMap(second.GetVarMap());
    EXPECT_EQ(expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 2.0);
    expr.SetVarMap(nullptr);
    EXPECT_EQ(expr.GetValue(dValue), 3);
}

// A formula variable's own code stays in its own expression object.
TEST(Variables, CyclesCountAsUnresolvedWhereTheyAreReached) {
    // A variable met again inside its own evaluation counts as 0 there. For x that means y is 0+1
    // = 1 and x is 2; starting from y the roles swap and y is 2 as well. t is 2*0+1 = 1, so t+x+y
    // is 1+2+2 = 5, which also shows that a value cut short by the cycle is not kept for the next
    // read.
    CExpression expr(17);
    expr.AddVariable("x", CString("y+1"));
    expr.AddVariable("y", CString("x+1"));
    expr.AddVariable("s", CString("s"));
    expr.AddVariable("t", CString("2*t+1"));
    CheckFormula(expr, {"x", 2.0, 0});
    CheckFormula(expr, {"y*10", 20.0, 0});
    CheckFormula(expr, {"s+1", 1.0, 0});
    CheckFormula(expr, {"t+x+y", 5.0, 0});
    EXPECT_EQ(Find(expr, "x")->GetDouble(), 2.0);
    EXPECT_EQ(Find(expr, "s")->GetDouble(), 0.0);
}

// A value object without a payload gives 0, as does a formula that does not parse. A formula that
// divides by zero gives its substitute value, here 1 * -1000, and GetDouble has no way to pass on
// a code.
TEST(ValueObjects, PayloadsAndClasses) {
    CValue plain;
    EXPECT_EQ(plain.GetDouble(), 0.0);
    plain.Reparse();

    CNumericValue number;
    number.SetNumber(2.0);
    number.SetNumber(5.0);
    EXPECT_EQ(number.GetDouble(), 5.0);
    EXPECT_EQ(CNumericValue().GetDouble(), 0.0);

    CExpValue formula;
    EXPECT_EQ(formula.GetDouble(), 0.0);
    auto* pFirst = new CExpressionBase;
    pFirst->SetExpression("1/0");
    formula.SetData(pFirst);
    EXPECT_EQ(formula.GetDouble(), -1000.0);
    auto* pSecond = new CExpressionBase;
    pSecond->SetExpression("1+");
    formula.SetData(pSecond);
    EXPECT_EQ(formula.GetDouble(), 0.0);
    formula.Reparse();
    EXPECT_EQ(formula.GetDouble(), 0.0);

    // The number and formula classes report the runtime class name of their base, so MFC's runtime
    // class cannot tell the kinds apart. That is why the tests above use dynamic_cast.
    for (CObject* pObject : {static_cast<CObject*>(&plain), static_cast<CObject*>(&number),
                             static_cast<CObject*>(&formula)}) {
        EXPECT_STREQ(pObject->GetRuntimeClass()->m_lpszClassName, "CValue");
    }
    std::unique_ptr<CObject> pCreated(RUNTIME_CLASS(CValue)->CreateObject());
    ASSERT_NE(pCreated, nullptr);
    // typeid needs an expression of the class type to report the dynamic type; applied to the
    // pointer it would just name the pointer's type.
    const CObject& created = *pCreated;
    EXPECT_EQ(typeid(created), typeid(CValue));
    EXPECT_EQ(RUNTIME_CLASS(CValue)->m_wSchema, 0u);
    EXPECT_EQ(RUNTIME_CLASS(CValue)->m_pBaseClass, RUNTIME_CLASS(CObject));
}

// The pointer to f's value object stays good while another variable changes, and GetDouble
// evaluates afresh: 1*2 = 2, then 4*2 = 8.
TEST(ValueObjects, FormulaVariableSeesLaterChanges) {
    CExpression expr(17);
    expr.AddVariable("x", 1.0);
    expr.AddVariable("f", CString("x*2"));
    CValue* pF = Find(expr, "f");
    EXPECT_EQ(pF->GetDouble(), 2.0);
    expr.SetVarValue("x", 4.0);
    EXPECT_EQ(pF->GetDouble(), 8.0);
}

// Formula variables, and variables that cannot be resolved, in every operand position: the
// evaluator treats each position its own way, and all must agree with the tree's rules.
TEST(Variables, EveryOperandPosition) {
    // The values to trace the table with are x = 2, f = 3, g = -1000, u = 0, h = 3*3-1000 = -991,
    // c = 1+0 = 1 because it reads itself, and q = 4.
    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    expr.AddVariable("f", CString("x+1"));
    expr.AddVariable("g", CString("1/0"));
    expr.AddVariable("u", CString("w"));
    expr.AddVariable("h", CString("f*f+g"));
    expr.AddVariable("c", CString("1+c"));
    expr.AddVariable("q", CString("x^2"));
    // n does not exist yet, so it gets an entry without a value and the 1.0 is dropped: n reads as
    // 0 with code 3.
    expr.SetVarValue("n", 1.0);
    // Division by zero multiplies the dividend by -1000, so f/0 is -3000 and n/0 is -0.0. Where
    // two errors meet, the expected codes fit a rule in which the latest one stands and the
    // divisor is handled before the dividend: x/n ends with 1, n/0 with 3, and f+n+SQRT(-1) with
    // 4.
    const FormulaCase cases[] = {
        {"f", 3.0, 0},
        {"1+f", 4.0, 0},
        {"f+1", 4.0, 0},
        {"x+f", 5.0, 0},
        {"f+x", 5.0, 0},
        {"f-1", 2.0, 0},
        {"10-f", 7.0, 0},
        {"x-f", -1.0, 0},
        {"f*x", 6.0, 0},
        {"x*f", 6.0, 0},
        {"-f", -3.0, 0},
        {"f<4", 1.0, 0},
        {"x<f", 1.0, 0},
        {"4<f", 0.0, 0},
        {"f>x", 1.0, 0},
        {"x>f", 0.0, 0},
        {"4>f", 1.0, 0},
        {"12/f", 4.0, 0},
        {"f/x", 1.5, 0},
        {"x/f", 0.6666666666666666, 0},
        {"(x+1)/f", 1.0, 0},
        {"f/(x-2)", -3000.0, 1},
        {"f/0", -3000.0, 1},
        {"f/4", 0.75, 0},
        {"f^x", 9.0, 0},
        {"x^f", 8.0, 0},
        {"f^2", 9.0, 0},
        {"1+f^2", 10.0, 0},
        {"g^2", 1000000.0, 0},
        {"u^2", 0.0, 0},
        {"c^2", 1.0, 0},
        {"q^2+1", 17.0, 0},
        {"w^2", 0.0, 3},
        {"n^2", 0.0, 3},
        {"2^f", 8.0, 0},
        {"sin(f*10)", 0.49999999999999994, 0},
        {"|f-5|", 2.0, 0},
        {"!f", 0.0, 0},
        {"g+1", -999.0, 0},
        {"1+g", -999.0, 0},
        {"u+1", 1.0, 0},
        {"1+u", 1.0, 0},
        {"h", -991.0, 0},
        {"h+h", -1982.0, 0},
        {"c*2", 2.0, 0},
        {"n+1", 1.0, 3},
        {"1+n", 1.0, 3},
        {"x/n", -2000.0, 1},
        {"n/0", -0.0, 3},
        {"n/x", 0.0, 3},
        {"n<x", 1.0, 3},
        {"x>n", 1.0, 3},
        {"n^x", 0.0, 3},
        {"LOG(n)", 0.0, 4},
        {"f+n+SQRT(-1)", 3.0, 4},
    };
    for (const FormulaCase& c : cases)
        CheckFormula(expr, c);
}

TEST(Evaluator, SubtreesEvaluateOnTheirOwn) {
    CExpression owner(17);
    owner.AddVariable("x", 2.0);
    CExpressionBase expr(owner.GetVarMap());
    ASSERT_EQ(expr.SetExpression("(x*3+4)/0"), -1);
    // The root is the division, so its left child is the sum x*3+4 = 10, and the left child of
    // that is the product 6. Evaluated alone they never reach the zero divisor; the whole formula
    // gives 10 * -1000 with code 1.
    ExprNode* pDividend = expr.GetRoot()->pLeft;
    EXPECT_EQ(expr.Evaluate(pDividend), 10.0);
    EXPECT_EQ(expr.Evaluate(pDividend->pLeft), 6.0);
    double dValue = 0.0;
    EXPECT_EQ(expr.GetValue(dValue), 1);
    EXPECT_EQ(dValue, -10000.0);
}

} // namespace

namespace {

// Value objects of a host's own class: GetDouble is theirs to define.
struct ThrowingValue : CValue {
    double GetDouble() override { throw std::runtime_error("host value"); }
};

// Calls GetValue on the expression that is being evaluated and records what it got. The local
// starts at 7.0 so that the 0.0 expected later proves GetValue wrote its result, and the -2
// defaults would show that GetDouble was never called.
struct ReenteringValue : CValue {
    explicit ReenteringValue(CExpression* pExpr) : pExpr(pExpr) {}
    double GetDouble() override {
        double dValue = 7.0;
        nCode = pExpr->GetValue(dValue);
        dSeen = dValue;
        return 5.0;
    }
    CExpression* pExpr;
    int nCode = -2;
    double dSeen = -2.0;
};

// The exception leaves through the evaluation of f and that of the outer formula. Both must drop
// their mark of being under way: if f kept it, the last check would take f for a cycle and get 0
// instead of (4+1)*2 = 10.
TEST(Variables, ExceptionFromAHostValueLeavesEveryObjectUsable) {
    CExpression expr(17);
    expr.AddVariable("f", CString("t+1"));
    (*expr.GetVarMap())["t"] = new ThrowingValue;
    ASSERT_EQ(expr.SetExpression("f*2"), -1);
    double dValue = 0.0;
    EXPECT_THROW(expr.GetValue(dValue), std::runtime_error);
    expr.AddVariable("t", 4.0);
    CheckFormula(expr, {"f*2", 10.0, 0});
}

// Reached again from inside its own evaluation, the formula counts as unresolved there, and
// the evaluation under way goes on undisturbed.
TEST(Variables, GetValueReachedFromItsOwnEvaluation) {
    CExpression expr(17);
    auto* pValue = new ReenteringValue(&expr);
    (*expr.GetVarMap())["r"] = pValue;
    expr.AddVariable("x", 1.0);
    // The outer result is 1+5+1 = 7 with code 0, so the code 3 set by the inner call must not leak
    // into the outer one.
    CheckFormula(expr, {"x+r+1", 7.0, 0});
    EXPECT_EQ(pValue->nCode, 3);
    EXPECT_EQ(pValue->dSeen, 0.0);
}

// The shortest formulas read their variable through the slot's cache. Each step evaluates
// twice, the second time from the cache, and would read a stale entry if one outlived its step.
TEST(Variables, TheShortestFormulasFollowEveryChange) {
    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    expr.AddVariable("y", 5.0);
    auto twice = [&](const char* pszStep, double dExpected) {
        for (int i = 1; i <= 2; ++i) {
            // Reset before each evaluation, so a GetValue that fails to write its result cannot
            // pass on the value of the run before.
            double dValue = 12345.0;
            int nCode = expr.GetValue(dValue);
            EXPECT_TRUE(nCode == 0 && SameDouble(dValue, dExpected))
                << pszStep << ", evaluation " << i << ": expected " << Show(dExpected)
                << ", actual " << Show(dValue) << " code " << nCode;
        }
    };
    ASSERT_EQ(expr.SetExpression("x*3+1"), -1);
    twice("x*3+1", 7.0);
    ASSERT_EQ(expr.SetExpression("y*3+1"), -1);
    twice("another variable", 16.0);
    ASSERT_EQ(expr.SetExpression("y+2"), -1);
    twice("other constants", 7.0);
    expr.SetVarValue("y", 1.5);
    twice("SetVarValue", 3.5);
    // Changes the number inside the object without touching the map, so a cache that kept the
    // number, or watched the map alone, would still give 3.5.
    Find(expr, "y")->SetNumber(2.5);
    twice("SetNumber by the host", 4.5);
    expr.SetVarValue("y", CString("x*4"));
    twice("a formula", 10.0);
    expr.SetVarValue("y", 0.5);
    twice("a number again", 2.5);
    // Replacing the value object may put the new one at the old one's address.
    for (int i = 0; i < 4; ++i) {
        expr.AddVariable("y", 6.0 + i);
        twice("a new value object", 8.0 + i);
        // The kind changes along with the object. A cache that recognised the entry by its address
        // alone could read this formula as a number.
        expr.AddVariable("y", CString("x"));
        twice("a new formula object", 4.0);
    }
    expr.AddVariable("y", 6.0);
    // An object without a payload reads as 0 and sets no code, so y+2 is 2 with code 0. An entry
    // with no object at all gives code 3.
    Find(expr, "y")->FreeData();
    twice("no payload", 2.0);
    Find(expr, "y")->SetNumber(1.0);
    twice("a payload again", 3.0);
}

// Puts the number object back into x's entry, then evaluates the formula that reached it.
struct RestoringValue : CValue {
    RestoringValue(CExpression* pExpr, CValue* pNumber) : pExpr(pExpr), pNumber(pNumber) {}
    // The entry is put back before GetValue is called, so the inner call meets the same number
    // object that the earlier evaluations had cached.
    double GetDouble() override {
        (*pExpr->GetVarMap())["x"] = pNumber;
        nCode = pExpr->GetValue(dSeen);
        return 5.0;
    }
    CExpression* pExpr;
    CValue* pNumber;
    int nCode = -2;
    double dSeen = -2.0;
};

// While x*3 runs its program, the entry it reads holds a number again: the GetValue reached
// from inside must still find the cycle, not compute x*3 from the number.
TEST(Variables, AShortFormulaReachedFromItsOwnEvaluation) {
    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    ASSERT_EQ(expr.SetExpression("x*3"), -1);
    double dValue = 0.0;
    ASSERT_EQ(expr.GetValue(dValue), 0);
    ASSERT_EQ(expr.GetValue(dValue), 0);
    // A stack object can sit in the map here because its GetDouble takes it out again during the
    // next evaluation. By the time it is destroyed, which is before expr, the entry holds the
    // original number object.
    RestoringValue restoring(&expr, Find(expr, "x"));
    (*expr.GetVarMap())["x"] = &restoring;
    // The outer run uses the 5 that GetDouble returns, 5*3 = 15, although the entry has changed
    // meanwhile. The run after it reads the restored number, 2*3 = 6.
    EXPECT_EQ(expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 15.0);
    EXPECT_EQ(restoring.nCode, 3);
    EXPECT_EQ(restoring.dSeen, 0.0);
    EXPECT_EQ(expr.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 6.0);
}

// Counts its readings, and changes the number x in place on each, as a host may.
struct CountingValue : CValue {
    explicit CountingValue(CExpression* pExpr) : pExpr(pExpr) {}
    double GetDouble() override {
        ++nReadings;
        pExpr->SetVarValue("x", static_cast<double>(nReadings * 10));
        return 1.0;
    }
    CExpression* pExpr;
    int nReadings = 0;
};

// A formula variable that reads a host's object is read each time, and one that reads only
// numbers is evaluated again after the host's code has run, so that it sees the number the
// host changed meanwhile.
TEST(Variables, FormulaVariablesFollowTheHostsCodeWithinOneEvaluation) {
    CExpression expr(17);
    auto* pCounting = new CountingValue(&expr);
    (*expr.GetVarMap())["h"] = pCounting;
    expr.AddVariable("x", 1.0);
    expr.AddVariable("g", CString("x"));
    expr.AddVariable("f", CString("h+g"));
    // g (1), f reads h (x becomes 10) and g (10), f again (h: x 20; g 20), g (20)
    CheckFormula(expr, {"g+(f+f)*100+g", 1.0 + 3200.0 + 20.0, 0});
    EXPECT_EQ(pCounting->nReadings, 2);
}

// y0 := x and each yi := y(i-1) + y(i-1) * 1: read without sharing, y40 would be 2^40
// evaluations. Each level's value, and a code from inside the chain's foot that stays there.
TEST(Variables, AChainOfFormulaVariablesEachReadTwice) {
    CExpression expr(31);
    expr.AddVariable("x", 3.0);
    expr.AddVariable("y0", CString("x+1/0*0"));
    for (int i = 1; i <= 40; ++i) {
        const std::string below = "y" + std::to_string(i - 1);
        const std::string text = below + "+" + below + "*1";
        expr.AddVariable(("y" + std::to_string(i)).c_str(), CString(text.c_str()));
    }
    CheckFormula(expr, {"y40", 3.0 * 1099511627776.0, 0});
    CheckFormula(expr, {"y40/y39+y0*0+1/0", 2.0 - 1000.0, 1});
    expr.SetVarValue("x", 0.5);
    CheckFormula(expr, {"y40", 0.5 * 1099511627776.0, 0});
}

// A shared variable reached once inside a cycle and once outside it: its two readings differ
// (inside the cycle, c itself is unresolved), and each gives what it gives alone.
TEST(Variables, ASharedVariableInsideAndOutsideACycle) {
    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    expr.AddVariable("c", CString("d*10+1"));
    expr.AddVariable("d", CString("c+x"));
    // d read first: d = c + x with c = (d unresolved)*10+1 = 1, so 3; then c = d*10+1 with
    // d = (c unresolved) + x = 2, so 21.
    CheckFormula(expr, {"d*100+c", 321.0, 0});
    CheckFormula(expr, {"c+d*100", 321.0, 0});
}

} // namespace

// A formula variable's own parse tells where its text stops, as SetExpression would; names
// that hold no formula say so.
TEST(Variables, GetVarParsePosReportsTheVariablesOwnParse) {
    // The result is -1 for a text parsed to its end, otherwise the byte offset where parsing
    // stopped: 2 for "1+", which is its length. The variable named changed must report its second
    // text, 4 for "2*(3", and not the 2 of the first.
    CExpression expr(17);
    expr.AddVariable("whole", CString("x*2+1"));
    expr.AddVariable("cut", CString("1+"));
    expr.AddVariable("empty", CString(""));
    expr.AddVariable("number", 4.0);
    expr.SetVarValue("blank", 1.0); // entered without a value
    expr.AddVariable("changed", CString("1+"));
    expr.SetVarValue("changed", CString("2*(3"));
    const struct {
        const char* pszName;
        int nPos;
    } kCases[] = {
        {"whole", -1},
        {"cut", 2},
        {"empty", 0},
        {"changed", 4},
        {"number", CExpression::kNoFormulaVariable},
        {"blank", CExpression::kNoFormulaVariable},
        {"absent", CExpression::kNoFormulaVariable},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(expr.GetVarParsePos(c.pszName), c.nPos) << c.pszName;
    // The same positions as SetExpression gives for the same texts.
    EXPECT_EQ(expr.SetExpression("2*(3"), 4);
}
