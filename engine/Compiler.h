#pragma once

#include "engine/ExpressionBase.h"
#include "engine/Program.h"

#include <cstddef>

// Tree to program.
class ProgramCompiler {
public:
    // Compiles the tree under pRoot, of about nNodes nodes, into program, replacing what it
    // held. Names get their slots in the order they first appear. The tree's links change
    // while it runs and are as before when it returns or throws.
    static void Compile(ExprNode* pRoot, std::size_t nNodes, Program& program);
    // The object's program in a readable form, one instruction a line.
    static CString Describe(const CExpressionBase& expr);
};
