// One CExpression on one thread at a time: in a debug build, a call from a second thread into
// an object that the first is evaluating stops the program with a message.
#include "interface/Expression.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

// A host's value object that, asked for its number, says so and then waits: the evaluation
// that asked stays under way meanwhile.
struct WaitingValue : CValue {
    std::promise<void> entered;
    std::shared_future<void> release;
    double GetDouble() override {
        entered.set_value();
        release.wait_for(std::chrono::seconds(20));
        return 1.0;
    }
};

// How the second thread evaluates: by GetValue, or by GetValues over a column of x.
[[maybe_unused]] void EvaluateWithGetValue(CExpression& expr) {
    double dValue = 0.0;
    expr.GetValue(dValue);
}

[[maybe_unused]] void EvaluateWithGetValues(CExpression& expr) {
    const double xs[] = {1.0, 2.0};
    const char* names[] = {"x"};
    const double* columns[] = {xs};
    double values[2];
    expr.GetValues(2, 1, names, columns, values);
}

// Evaluates on a second thread and makes call on this one while that evaluation runs.
[[maybe_unused]] void
CallDuringAnotherThreadsEvaluation(void (*pfnEvaluate)(CExpression&),
                                   const std::function<void(CExpression&)>& call) {
    CExpression expr(17);
    auto* pWaiting = new WaitingValue;
    std::promise<void> release;
    pWaiting->release = release.get_future().share();
    (*expr.GetVarMap())["w"] = pWaiting;
    expr.AddVariable("x", 2.0);
    expr.SetExpression("w+x");
    std::future<void> entered = pWaiting->entered.get_future();
    std::thread evaluating([&] { pfnEvaluate(expr); });
    entered.wait();
    call(expr);
    release.set_value();
    evaluating.join();
}

TEST(ThreadContractDeathTest, ASecondThreadCallingAnObjectUnderEvaluationAborts) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is made in debug builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* pszCall;
        std::function<void(CExpression&)> call;
    } cases[] = {
        {"GetValue", EvaluateWithGetValue},
        {"GetValues", EvaluateWithGetValues},
        {"SetVarValue", [](CExpression& e) { e.SetVarValue("x", 3.0); }},
        {"SetVarValue of a text", [](CExpression& e) { e.SetVarValue("x", CString("3")); }},
        {"SetExpression", [](CExpression& e) { e.SetExpression("1"); }},
        {"AddVariable", [](CExpression& e) { e.AddVariable("y", 1.0); }},
        {"RemoveVariable", [](CExpression& e) { e.RemoveVariable("x"); }},
        {"DestroyVariableMap", [](CExpression& e) { e.DestroyVariableMap(); }},
        {"InitVariabileMap", [](CExpression& e) { e.InitVariabileMap(31); }},
        {"GetVarParsePos", [](CExpression& e) { e.GetVarParsePos("x"); }},
        {"DescribeProgram", [](CExpression& e) { e.DescribeProgram(); }},
        {"FindVariable", [](CExpression& e) { e.FindVariable("x"); }},
    };
    const struct {
        const char* pszHow;
        void (*pfnEvaluate)(CExpression&);
    } evaluations[] = {{"under GetValue", EvaluateWithGetValue},
                       {"under GetValues", EvaluateWithGetValues}};
    for (const auto& evaluation : evaluations)
        for (const auto& c : cases)
            EXPECT_DEATH(CallDuringAnotherThreadsEvaluation(evaluation.pfnEvaluate, c.call),
                         "called on one thread while another thread was evaluating it")
                << c.pszCall << " " << evaluation.pszHow;
#endif
}

// After the evaluation has ended, another thread may use the object.
TEST(ThreadContract, ObjectsMoveBetweenThreadsBetweenCalls) {
    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    expr.SetExpression("x*3");
    double dValue = 0.0;
    ASSERT_EQ(expr.GetValue(dValue), 0);
    std::thread([&] {
        expr.SetVarValue("x", 5.0);
        EXPECT_EQ(expr.GetValue(dValue), 0);
    }).join();
    EXPECT_EQ(dValue, 15.0);
}

} // namespace
