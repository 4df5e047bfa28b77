#pragma once

#include "platform/String.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

// A host's function: double pfn(pArgs, nArgs, pCode, pContext). It may write a code other
// than 0 into *pCode, which then counts as written by the call.
using HostCallback = double (*)(const double* pArgs, int nArgs, int* pCode, void* pContext);

// A function the host gave an object: a callback, or a formula of its parameters.
struct Dialect;
struct HostFunction {
    static constexpr int kAnyCount = -1; // nArgs: any count from 1 up

    CString strName;
    int nArgs = 0;
    HostCallback pfn = nullptr; // null for a formula function, and once removed
    void* pContext = nullptr;
    CString strHelp; // for the editor's catalogue
    bool bRemoved = false;
    const Dialect* pDialect = nullptr; // the dialect that holds it
    // A formula function: its parameters and its formula, stored with two NULs as a parse
    // reads it.
    bool bFormula = false;
    std::vector<CString> params;
    CString strFormula;

    bool Accepts(int nCount) const { return nArgs == kAnyCount ? nCount >= 1 : nCount == nArgs; }
};

// The host's functions of a dialect, each at an address that never changes, so that a program
// or native code may keep a pointer to one. Empty, it holds no memory: every CExpression has a
// dialect, and most never get a function (a std::deque took some 600 bytes of every object).
class FunctionList {
public:
    std::size_t size() const { return m_functions.size(); }
    bool empty() const { return m_functions.empty(); }
    HostFunction& operator[](std::size_t i) { return *m_functions[i]; }
    const HostFunction& operator[](std::size_t i) const { return *m_functions[i]; }
    void push_back(HostFunction function) {
        m_functions.push_back(std::make_unique<HostFunction>(std::move(function)));
    }

private:
    std::vector<std::unique_ptr<HostFunction>> m_functions;
};

// What an object's formulas are read with beyond the base language: the syntax and the host's
// functions. Held by the CExpression that sets it and shared by its formula and every formula
// variable of its map, which parse with it; an expression object without one reads the base
// language. A function's place in the list never changes and is never given to another, so
// that a program may keep it: a removed function's place stays, marked removed.
struct Dialect {
    enum Syntax : int { kBase = 0, kExtended = 1 };
    int nSyntax = kBase;
    FunctionList functions;
    // What a callback threw under native code, through which no exception may pass: the code
    // calls no more callbacks, finishes, and throws it again once its frame is gone
    // (RethrowFromCode). bThrown is what the code tests. An object, and so its dialect, is
    // evaluated by one thread at a time, and GetValues runs no native code.
    mutable bool bThrown = false;
    mutable std::exception_ptr thrown;

    // The place of the function named by the nLength bytes at pch, or -1.
    int Find(const char* pch, int nLength) const {
        for (std::size_t i = 0; i < functions.size(); ++i) {
            const HostFunction& f = functions[i];
            if (!f.bRemoved && f.strName.GetLength() == nLength &&
                std::memcmp(f.strName.GetString(), pch, static_cast<std::size_t>(nLength)) == 0)
                return static_cast<int>(i);
        }
        return -1;
    }
};

// Calls function on the nArgs arguments at pArgs: its value, with a code other than 0 that it
// writes written to rError. A function without a callback (removed, or a formula function
// reached again inside itself) gives 0.0 with code 3, and its name in rpUnresolved.
inline double CallHost(const HostFunction& function, const double* pArgs, int nArgs, int& rError,
                       const CString*& rpUnresolved) {
    if (function.pfn == nullptr) {
        rError = 3;
        rpUnresolved = &function.strName;
        return 0.0;
    }
    int nCode = 0;
    const double dValue = function.pfn(pArgs, nArgs, &nCode, function.pContext);
    if (nCode != 0)
        rError = nCode;
    return dValue;
}
