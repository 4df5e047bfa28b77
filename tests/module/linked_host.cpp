#include <quorvel/Expression.h>
#include <quorvel/platform.h>

#include <cstdio>

// A host linked to the module at build time: the module is loaded before main and
// unloaded after it. It writes "main" between the module's two trace lines, and fails
// when the module's classes or strings are not there while main runs.
int main() {
    CString strCaption;
    const bool bLoaded = CRuntimeClass::FromName("CExpressionBase") &&
                         CRuntimeClass::FromName("CValue") && strCaption.LoadString(6021);
    CExpression expression(17);
    expression.AddVariable("x", 2.0);
    double dValue = 0;
    expression.SetExpression("1+x");
    expression.GetValue(dValue);
    std::fprintf(stderr, "main %g\n", dValue);
    return bLoaded ? 0 : 1;
}
