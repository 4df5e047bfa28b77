/*
 * Both lists expand here in the enum's order, so an instruction's code indexes its own row.
 */
#include "engine/Program.h"

using namespace operand;

const InstructionInfo kInstructionInfo[kInstructionCount] = {
#define QV_INSTRUCTION_(Name, nEffect, nOperands, Resume, ...)                                     \
    {#Name, nEffect, nOperands, k##Resume},
    QV_INSTRUCTIONS(QV_INSTRUCTION_) QV_BINARY_INSTRUCTIONS()
#undef QV_INSTRUCTION_
};
