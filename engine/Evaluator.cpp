#include "ExpressionBase.h"

#include "../values/Value.h"

#include <cmath>
#include <typeinfo>

namespace {

constexpr double kPi = 3.141592653589793;

// The trigonometric functions work in degrees; the multiplication comes first in both
// conversions, as the results are compared to the last bit.
double ToRadians(double x) {
    return (x * kPi) / 180.0;
}
double ToDegrees(double r) {
    return (r * 180.0) / kPi;
}

// INT truncates through a signed 32-bit integer; NaN, infinities and truncations outside
// the integer's range give its smallest value, as the conversion instruction does.
double Truncate(double x) {
    if (x > -2147483649.0 && x < 2147483648.0)
        return static_cast<double>(static_cast<std::int32_t>(x));
    return -2147483648.0;
}

// One operation on operand values already computed. For / and ^ the first operand is the
// right one, since it is evaluated first. The code of a division by zero is written by the
// caller when the divisor is known, before the dividend is evaluated; nError receives only
// the domain errors of SQRT and LOG.
double Apply(BYTE chOp, double dFirst, double dSecond, int& nError) {
    switch (chOp) {
    case 43:
        return dFirst + dSecond;
    case 45:
        return dFirst - dSecond;
    case 42:
        return dFirst * dSecond;
    case 47:
        return dFirst == 0.0 ? (-dSecond) / 0.001 : dSecond / dFirst;
    case 94:
        return std::pow(dSecond, dFirst);
    case 60:
        return dFirst < dSecond ? 1.0 : 0.0;
    case 62:
        return dFirst > dSecond ? 1.0 : 0.0;
    case 33:
        return dSecond == 0.0 ? 1.0 : 0.0;
    case 124:
        return std::fabs(dSecond);
    case 150:
        return std::sin(ToRadians(dSecond));
    case 151:
        return std::cos(ToRadians(dSecond));
    case 152:
        return std::exp(dSecond);
    case 153:
        if (dSecond < 0.0) {
            nError = 4;
            return 0.0;
        }
        return std::sqrt(dSecond);
    case 154:
        if (dSecond <= 0.0) {
            nError = 4;
            return 0.0;
        }
        return std::log(dSecond);
    case 155:
        return std::tan(ToRadians(dSecond));
    case 156:
        return 1.0 / std::tan(ToRadians(dSecond));
    case 157:
        return ToDegrees(std::asin(dSecond));
    case 158:
        return ToDegrees(std::acos(dSecond));
    case 159:
        return ToDegrees(std::atan(dSecond));
    case 160:
        return std::fabs(dSecond);
    case 161:
        return Truncate(dSecond);
    default:
        return 0.0;
    }
}

bool HasTwoOperands(BYTE chOp) {
    return chOp == 43 || chOp == 45 || chOp == 42 || chOp == 47 || chOp == 94 || chOp == 60 ||
           chOp == 62;
}

bool IsConstant(const ExprNode* pNode) {
    return pNode->chOp == 64 || pNode->bFolded;
}
double ConstantOf(const ExprNode* pNode) {
    return pNode->chOp == 64 ? pNode->dValue : pNode->dFolded;
}

} // namespace

// A node whose operands are constants and whose operation writes no code is replaced, for
// the evaluator, by its value; the tree itself keeps its shape.
void CExpressionBase::Fold(ExprNode* pNode) {
    int nError = 0;
    double dValue = 0.0;
    if (HasTwoOperands(pNode->chOp)) {
        const bool bRightFirst = pNode->chOp == 47 || pNode->chOp == 94;
        const ExprNode* pFirst = bRightFirst ? pNode->pRight : pNode->pLeft;
        const ExprNode* pSecond = bRightFirst ? pNode->pLeft : pNode->pRight;
        if (!IsConstant(pFirst) || !IsConstant(pSecond))
            return;
        if (pNode->chOp == 47 && ConstantOf(pFirst) == 0.0)
            return;
        dValue = Apply(pNode->chOp, ConstantOf(pFirst), ConstantOf(pSecond), nError);
    } else {
        const ExprNode* pOperand = pNode->chOp == 33 ? pNode->pRight : pNode->pLeft;
        if (!IsConstant(pOperand))
            return;
        dValue = Apply(pNode->chOp, 0.0, ConstantOf(pOperand), nError);
    }
    if (nError != 0)
        return;
    pNode->dFolded = dValue;
    pNode->bFolded = 1;
}

// Finds a variable in this object's map. Returns the expression object of a formula
// variable, to be evaluated in place; otherwise null, with the value in value (0.0 and code
// 3 when the name cannot be resolved). The entry found is cached in the node while the
// map's modification count stays the same; its value pointer is read afresh every time,
// because a host may assign to an entry without inserting anything.
CExpressionBase* CExpressionBase::Resolve(const ExprNode* pNode, double& value) {
    const CMapStringToOb* pMap = m_pVarMap;
    if (pMap == nullptr) {
        m_nError = 3;
        value = 0.0;
        return nullptr;
    }
    ExprNode* pCache = const_cast<ExprNode*>(pNode);
    const ULONGLONG nCount = pMap->GetModificationCount();
    if (pCache->nAssocCount != nCount) {
        pCache->pAssoc = pMap->FindAssoc(pNode->pName->GetString());
        pCache->nAssocCount = nCount;
    }
    const CMapStringToOb::CAssoc* pAssoc = pCache->pAssoc;
    CValue* pValue = pAssoc != nullptr ? static_cast<CValue*>(pAssoc->value) : nullptr;
    if (pValue == nullptr) {
        m_nError = 3;
        value = 0.0;
        return nullptr;
    }
    // The library's own value classes are read directly; a formula variable is handed back
    // so that its tree is evaluated on the same explicit stack, not by a nested call.
    const std::type_info& type = typeid(*pValue);
    if (&type == &typeid(CNumericValue)) {
        value = pValue->m_pData != nullptr ? *static_cast<const double*>(pValue->m_pData) : 0.0;
        return nullptr;
    }
    if (&type == &typeid(CExpValue)) {
        CExpressionBase* pFormula = static_cast<CExpressionBase*>(pValue->m_pData);
        if (pFormula == nullptr) {
            value = 0.0;
            return nullptr;
        }
        if (pFormula->m_bEvaluating) {
            // Reached again while it is being evaluated: a cycle, unresolved here.
            m_nError = 3;
            value = 0.0;
            return nullptr;
        }
        return pFormula;
    }
    value = pValue->GetDouble();
    return nullptr;
}

// The value of a node that needs no frame of its own: a number, a folded subtree, or a
// variable that is not a formula. Codes are written as they would be in a full evaluation.
inline bool CExpressionBase::Leaf(const ExprNode* pNode, double& value) {
    if (pNode->chOp == 64) {
        value = pNode->dValue;
        return true;
    }
    if (pNode->bFolded) {
        value = pNode->dFolded;
        return true;
    }
    if (pNode->chOp == 96)
        return Resolve(pNode, value) == nullptr;
    return false;
}

double CExpressionBase::Operate(const ExprNode* pNode, double dFirst, double dSecond) {
    return Apply(pNode->chOp, dFirst, dSecond, m_nError);
}

// Evaluates without recursion. Each operation that needs an operand evaluated first leaves
// a frame on m_stack and goes down; each finished value goes up to the frame on top. A
// formula variable is evaluated in place: a frame records who reached it, the variable's
// own object becomes the one whose map and code apply, as its own GetValue would, and it is
// marked as being evaluated so that reaching it again counts as a cycle.
double CExpressionBase::Evaluate(ExprNode* pRoot) {
    CExpressionBase* pOwner = this;

    // Leaves every object as it was if a host's value object throws out of GetDouble.
    struct Guard {
        CExpressionBase* pThis;
        CExpressionBase*& rpOwner;
        ~Guard() {
            std::vector<EvalFrame>& stack = pThis->m_stack;
            while (!stack.empty()) {
                if (stack.back().pNode == nullptr) {
                    rpOwner->m_bEvaluating = false;
                    rpOwner = stack.back().pCaller;
                }
                stack.pop_back();
            }
            pThis->m_bEvaluating = false;
        }
    } guard{this, pOwner};
    m_bEvaluating = true;

    std::vector<EvalFrame>& stack = m_stack;
    const ExprNode* pNode = pRoot;
    double value = 0.0;
    for (;;) {
        // Down: evaluate pNode, or leave a frame and go on with the operand it needs first.
        if (pNode->bFolded) {
            value = pNode->dFolded;
        } else {
            const BYTE chOp = pNode->chOp;
            switch (chOp) {
            case 64:
                value = pNode->dValue;
                break;
            case 96:
                if (CExpressionBase* pFormula = pOwner->Resolve(pNode, value)) {
                    stack.push_back({nullptr, {.pCaller = pOwner}, 0});
                    pOwner = pFormula;
                    pOwner->m_nError = 0;
                    pOwner->m_bEvaluating = true;
                    if (pOwner->m_pRoot != nullptr) {
                        pNode = pOwner->m_pRoot;
                        continue;
                    }
                    // A formula variable without a tree is worth 0.0.
                    value = 0.0;
                }
                break;
            case 43:
            case 45:
            case 42:
            case 60:
            case 62:
            case 47:
            case 94: {
                // / and ^ evaluate the right operand first, which decides which code is
                // written last: in x/0 the unresolved x overrides the division's code.
                const bool bRightFirst = chOp == 47 || chOp == 94;
                const ExprNode* pFirst = bRightFirst ? pNode->pRight : pNode->pLeft;
                double dFirst;
                if (!pOwner->Leaf(pFirst, dFirst)) {
                    stack.push_back({pNode, {.dFirst = 0.0}, 0});
                    pNode = pFirst;
                    continue;
                }
                if (chOp == 47 && dFirst == 0.0)
                    pOwner->m_nError = 1;
                const ExprNode* pSecond = bRightFirst ? pNode->pLeft : pNode->pRight;
                double dSecond;
                if (!pOwner->Leaf(pSecond, dSecond)) {
                    stack.push_back({pNode, {.dFirst = dFirst}, 1});
                    pNode = pSecond;
                    continue;
                }
                value = pOwner->Operate(pNode, dFirst, dSecond);
                break;
            }
            case 0:
                pOwner->m_nError = 10;
                value = 0.0;
                break;
            default: {
                const ExprNode* pOperand = chOp == 33 ? pNode->pRight : pNode->pLeft;
                if (chOp != 33 && chOp != 124 && (chOp < 150 || chOp > 161)) {
                    // A code no parser builds has nothing to look up.
                    pOwner->m_nError = 3;
                    value = 0.0;
                    break;
                }
                double dOperand;
                if (!pOwner->Leaf(pOperand, dOperand)) {
                    stack.push_back({pNode, {.dFirst = 0.0}, 1});
                    pNode = pOperand;
                    continue;
                }
                value = pOwner->Operate(pNode, 0.0, dOperand);
                break;
            }
            }
        }

        // Up: hand value to the frames waiting for it, until one needs another operand.
        for (;;) {
            if (stack.empty())
                return value;
            EvalFrame& frame = stack.back();
            if (frame.pNode == nullptr) {
                pOwner->m_bEvaluating = false;
                pOwner = frame.pCaller;
                stack.pop_back();
                continue;
            }
            const ExprNode* pWaiting = frame.pNode;
            if (frame.nState == 1) {
                value = pOwner->Operate(pWaiting, frame.dFirst, value);
                stack.pop_back();
                continue;
            }
            // The first of two operands is done.
            const BYTE chOp = pWaiting->chOp;
            if (chOp == 47 && value == 0.0)
                pOwner->m_nError = 1;
            const ExprNode* pSecond =
                (chOp == 47 || chOp == 94) ? pWaiting->pLeft : pWaiting->pRight;
            double dSecond;
            if (pOwner->Leaf(pSecond, dSecond)) {
                value = pOwner->Operate(pWaiting, value, dSecond);
                stack.pop_back();
                continue;
            }
            frame.dFirst = value;
            frame.nState = 1;
            pNode = pSecond;
            break;
        }
    }
}
