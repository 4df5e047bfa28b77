#pragma once

// What an object's formulas are read with beyond the base language: the syntax. Held by the
// CExpression that sets it and shared by its formula and every formula variable of its map,
// which parse with it; an expression object without one reads the base language.
struct Dialect {
    enum Syntax : int { kBase = 0, kExtended = 1 };
    int nSyntax = kBase;
};
