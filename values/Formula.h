#pragma once

#include "platform/Object.h"

// What a formula variable needs of the expression object it holds: its value and a new parse
// of its text. The engine's expression object is the class that provides them; the value
// classes know it only through this base, so that they sit below the engine.
class CFormula : public CObject {
public:
    // -1 without a tree (value untouched); otherwise writes the value and returns the code.
    virtual int GetValue(double& value) = 0;
    // Parses the stored text again: -1, or the index where parsing stopped.
    virtual int Parse() = 0;
};
