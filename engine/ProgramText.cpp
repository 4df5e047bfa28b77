/*
 * Renders a compiled program as text for a reader, without evaluating it. DescribeProgram turns
 * away an object without a tree, then Describe walks the instructions in order and lets each one's
 * operand flags in kInstructionInfo decide what follows its name. The stack need and a line on
 * native code close the text.
 */
#include "engine/ProgramText.h"

#include "engine/CompiledFormula.h"
#include "engine/Compiler.h"
#include "engine/Dialect.h"
#include "engine/Language.h"
#include "engine/Program.h"

#include <cstdio>
#include <memory>

CString ProgramCompiler::Describe(const CExpressionBase& expr) {
    const Program& program = expr.m_pCompiled->program;
    CString strText;
    for (std::size_t i = 0; i < program.code.size(); ++i) {
        const Instruction& instruction = program.code[i];
        const InstructionInfo& info = kInstructionInfo[instruction.chCode];
        CString strLine;
        strLine.Format("%4zu  %s", i, info.pszName);
        // The flags are tested independently, as an instruction may carry two operands: AddVC at
        // index 0 with x and 2 gives "   0  AddVC x 2".
        if ((info.nOperands & operand::V) != 0)
            strLine += " " + *program.slots[instruction.nSlot].pName;
        if ((info.nOperands & operand::C) != 0) {
            CString strValue;
            // Seventeen significant digits tell any two doubles apart, so 0.1 shows as
            // 0.10000000000000001.
            strValue.Format(" %.17g", instruction.dValue);
            strLine += strValue;
        }
        if ((info.nOperands & operand::H) != 0 && program.pDialect != nullptr) {
            CString strCall;
            strCall.Format(" %s, %d arguments",
                           program.pDialect->functions[instruction.nSlot].strName.GetString(),
                           ArgumentsOf(instruction));
            strLine += strCall;
        }
        if ((info.nOperands & operand::J) != 0) {
            CString strTarget;
            // The slot holds a forward distance, so a Jump at index 4 with slot 3 prints "to 7".
            strTarget.Format(" to %zu", i + instruction.nSlot);
            strLine += strTarget;
        }
        if ((info.nOperands & operand::F) != 0) {
            // The operation's name from its row of the language, and its tree code.
            const auto chOp = static_cast<BYTE>(instruction.nSlot);
            const language::Operation* pOperation = language::Find(chOp);
            CString strCode;
            strCode.Format(" %s (code %u)", pOperation != nullptr ? pOperation->pszStem : "?",
                           static_cast<unsigned>(chOp));
            strLine += strCode;
        }
        strText += strLine + "\n";
    }
    CString strDepth;
    strDepth.Format("stack: %d\n", program.nStackNeed);
    // The code an evaluation would make, made here to be measured and dropped (never run,
    // so its marks may point anywhere).
    std::atomic<bool> bEvaluating{false};
    std::uint64_t nGeneration = 0;
    const EvaluationMarks marks{&bEvaluating, &nGeneration};
    const std::unique_ptr<NativeCode> pCode(NativeCode::Make(program, &marks));
    CString strNative;
    // Tested before pCode, so a threshold of zero reads as turned off whatever Make returned.
    if (NativeCode::ThresholdFor(program) == 0)
        strNative = "native code: turned off\n";
    else if (pCode != nullptr)
        strNative.Format("native code: %zu bytes, made at evaluation %u\n", pCode->Size(),
                         NativeCode::ThresholdFor(program));
    else
        strNative = "native code: none, the machine runs it\n";
    return strText + strDepth + strNative;
}

CString DescribeProgram(const CExpressionBase& expr) {
    // Describe dereferences m_pCompiled untested, so the check for a tree has to come first.
    if (expr.GetRoot() == nullptr)
        return CString();
    return ProgramCompiler::Describe(expr);
}
