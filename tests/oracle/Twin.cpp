/*
 * Keeps an engine expression and an independent model in step and reports where their answers
 * part. The variable calls pass each change to m_expression and then to m_env, so a later check
 * compares two sides with the same history. The host calls instead write the engine's map
 * directly, while the model gets its ordinary equivalent. The checks return text that is empty on
 * agreement; CheckFormula sets the formula that CheckValue can then evaluate again after variables
 * change.
 */
#include "Twin.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <set>

namespace oracle {
namespace {

// The length is passed explicitly so that NUL bytes inside a generated text or name reach the
// engine instead of ending the string early.
CString ToCString(std::string_view text) {
    return CString(text.data(), static_cast<int>(text.size()));
}

// Reads the payload of a value object, which only the engine may touch otherwise.
struct PayloadReader : CValue {
    // Naming the member through the derived class satisfies access control, yet the pointer has
    // type void* CValue::*, so it applies to a value object of whatever class. The caller must
    // know that class before casting the result.
    static void* Read(CValue* pValue) {
        void* CValue::*pMember = &PayloadReader::m_pData;
        return pValue->*pMember;
    }
};

const char* KindName(Environment::Kind kind) {
    switch (kind) {
    case Environment::Kind::Absent:
        return "absent";
    case Environment::Kind::Null:
        return "no value";
    case Environment::Kind::Number:
        return "number";
    case Environment::Kind::Formula:
        return "formula";
    }
    return "?";
}

} // namespace

// Comparing bits tells 0.0 from -0.0, which == would call equal, and lets a NaN match itself,
// which == never does.
bool SameValue(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Variables can still be added while unbound; only the formula itself fails to see them. With x at
// 2, "x+1" then gives 1, not 3.
Twin::Twin() {
    m_env.bBound = false;
}

Twin::Twin(int nHashSize) : m_expression(nHashSize) {}

void Twin::InitVariabileMap(int nHashSize) {
    m_expression.InitVariabileMap(nHashSize);
    m_env.bBound = true;
}

void Twin::AddVariable(std::string_view name, double dValue) {
    m_expression.AddVariable(ToCString(name), dValue);
    m_env.AddVariable(name, dValue);
}

void Twin::AddVariable(std::string_view name, std::string_view text) {
    m_expression.AddVariable(ToCString(name), ToCString(text));
    m_env.AddVariable(name, text);
}

void Twin::SetVarValue(std::string_view name, double dValue) {
    m_expression.SetVarValue(ToCString(name), dValue);
    m_env.SetVarValue(name, dValue);
}

void Twin::SetVarValue(std::string_view name, std::string_view text) {
    m_expression.SetVarValue(ToCString(name), ToCString(text));
    m_env.SetVarValue(name, text);
}

void Twin::RemoveVariable(std::string_view name) {
    m_expression.RemoveVariable(ToCString(name));
    m_env.RemoveVariable(name);
}

void Twin::DestroyVariableMap() {
    m_expression.DestroyVariableMap();
    m_env.DestroyVariableMap();
}

// Changes the engine's map only, so each caller must update m_env itself. The map owns pValue
// afterwards. The old object is deleted only once its entry has been overwritten, so the map never
// holds a dangling pointer; pOld starts null so that a new name leaves nothing to delete.
void Twin::HostStore(std::string_view name, CValue* pValue) {
    CValue* pOld = nullptr;
    m_expression.GetVarMap()->Lookup(ToCString(name), pOld);
    m_expression.GetVarMap()->SetAt(ToCString(name), pValue);
    delete pOld;
}

void Twin::HostStore(std::string_view name, double dValue) {
    auto* pValue = new CNumericValue;
    pValue->SetNumber(dValue);
    HostStore(name, pValue);
    m_env.AddVariable(name, dValue);
}

void Twin::HostStore(std::string_view name, std::string_view text) {
    // The formula is built on the engine's own map so that names inside it resolve there. SetData
    // hands it to the value object as payload, which is why it isn't deleted here.
    auto* pFormula = new CExpressionBase(m_expression.GetVarMap());
    pFormula->SetExpression(ToCString(text));
    auto* pValue = new CExpValue;
    pValue->SetData(pFormula);
    HostStore(name, pValue);
    m_env.AddVariable(name, text);
}

void Twin::HostStoreNull(std::string_view name) {
    HostStore(name, nullptr);
    m_env.SetNull(name);
}

void Twin::HostRemoveKey(std::string_view name) {
    CValue* pOld = nullptr;
    m_expression.GetVarMap()->Lookup(ToCString(name), pOld);
    m_expression.GetVarMap()->RemoveKey(ToCString(name));
    delete pOld;
    m_env.RemoveVariable(name);
}

std::string Twin::CheckFormula(std::string_view text) {
    m_strFormula = text;
    m_formula = Formula(text);
    const int nEngine = m_expression.SetExpression(ToCString(text));
    // A parse mismatch returns before any evaluation, since values of differently parsed formulas
    // would say nothing more.
    if (nEngine != m_formula.ParseResult())
        return "formula \"" + Escape(text) + "\": SetExpression expected " +
               std::to_string(m_formula.ParseResult()) + ", got " + std::to_string(nEngine);
    return CheckValue();
}

std::string Twin::CheckValue() {
    const Outcome expected = m_env.Evaluate(m_formula);
    // A value GetValue must not write when there is no tree.
    const double dUntouched = -12345.678;
    // The value starts as the sentinel, so without a tree the comparison shows whether GetValue
    // wrote to it. Otherwise the sentinel must have been replaced by the expected bits.
    Outcome actual{0, dUntouched};
    actual.nCode = m_expression.GetValue(actual.dValue);
    const bool bSame = actual.nCode == expected.nCode &&
                       (expected.nCode == -1 ? SameValue(actual.dValue, dUntouched)
                                             : SameValue(actual.dValue, expected.dValue));
    if (bSame)
        return {};
    return "formula \"" + Escape(m_strFormula) + "\": GetValue expected " + Describe(expected) +
           ", got " + Describe(actual) +
           (actual.nCode == -1 && !SameValue(actual.dValue, dUntouched) ? " (value written)" : "");
}

// Walks the engine's map against the model, then the model's names against those visited. Faults
// are gathered into one string rather than stopping at the first.
std::string Twin::CheckMap() {
    CTypedPtrMap<CMapStringToOb, CString, CValue*>* pMap = m_expression.GetVarMap();
    std::string strFault;
    auto fault = [&strFault](const std::string& name, const std::string& what) {
        strFault += "variable \"" + Escape(name) + "\": " + what + "; ";
    };
    if (static_cast<std::size_t>(pMap->GetCount()) != m_env.GetCount())
        strFault += "GetCount expected " + std::to_string(m_env.GetCount()) + ", got " +
                    std::to_string(pMap->GetCount()) + "; ";
    std::set<std::string> seen;
    for (POSITION pos = pMap->GetStartPosition(); pos != nullptr;) {
        CString key;
        CValue* pValue = nullptr;
        pMap->GetNextAssoc(pos, key, pValue);
        const std::string name = key.str();
        if (!seen.insert(name).second)
            fault(name, "visited twice");
        const Environment::Kind kind = m_env.KindOf(name);
        Environment::Kind actual = Environment::Kind::Null;
        // A null pointer fails both casts and stays Null. Absent serves here as the mark for an
        // object that is neither a number nor a formula.
        if (dynamic_cast<CNumericValue*>(pValue) != nullptr)
            actual = Environment::Kind::Number;
        else if (dynamic_cast<CExpValue*>(pValue) != nullptr)
            actual = Environment::Kind::Formula;
        else if (pValue != nullptr)
            actual = Environment::Kind::Absent;
        if (actual != kind) {
            fault(name, std::string("expected ") + KindName(kind) + ", got " +
                            (pValue != nullptr && actual == Environment::Kind::Absent
                                 ? "a plain CValue"
                                 : KindName(actual)));
            // The payload casts below rely on the object's class matching the model's kind, so a
            // mismatched entry goes no further.
            continue;
        }
        CValue* pLooked = nullptr;
        // The iteration and the lookup by key are separate ways into the map, and both must lead
        // to the same object.
        if (!pMap->Lookup(key, pLooked) || pLooked != pValue)
            fault(name, "Lookup disagrees with the iteration");
        // The stored number is read straight from the payload, so a fault in storage is told apart
        // from one in GetDouble, which is checked further down.
        if (kind == Environment::Kind::Number &&
            !SameValue(*static_cast<double*>(PayloadReader::Read(pValue)), m_env.NumberOf(name)))
            fault(name, "number expected " + Describe({0, m_env.NumberOf(name)}));
        if (kind == Environment::Kind::Formula) {
            const auto* pFormula = static_cast<CExpressionBase*>(PayloadReader::Read(pValue));
            // The engine's stored text carries two NUL bytes after the formula: "x*2+1", 5 bytes
            // long, is expected as 7.
            const std::string expected = m_env.TextOf(name) + std::string(2, '\0');
            if (pFormula->GetExpression().str() != expected)
                fault(name, "formula text expected \"" + Escape(expected) + "\", got \"" +
                                Escape(pFormula->GetExpression().str()) + "\"");
        }
        // An entry without a value has no object to ask. For a formula variable this evaluates the
        // formula on both sides.
        if (pValue != nullptr) {
            const double dExpected = m_env.ValueOf(name);
            const double dActual = pValue->GetDouble();
            if (!SameValue(dActual, dExpected))
                fault(name, "GetDouble expected " + Describe({0, dExpected}) + ", got " +
                                Describe({0, dActual}));
        }
    }
    // Equal counts alone don't prove equal names, as one extra and one missing name cancel out;
    // this pass names the missing ones.
    for (const std::string& name : m_env.Names())
        if (seen.count(name) == 0)
            fault(name,
                  std::string("missing from the map, expected ") + KindName(m_env.KindOf(name)));
    return strFault;
}

// With these numbers f is 2*2+1 = 5 and g is 5-0.5 = 4.5. The names p and q refer to each other,
// so p is added before q exists; names are looked up at evaluation. Tests depend on these names
// and values, so changing one shifts their expectations.
void Twin::AddFixture() {
    AddVariable("x", 2.0);
    AddVariable("y", -0.5);
    AddVariable("z", 0.0);
    AddVariable("X", 10.0);
    AddVariable("big", 1e308);
    AddVariable("nan", std::numeric_limits<double>::quiet_NaN());
    AddVariable("f", "x*2+1");
    AddVariable("g", "f+y");
    AddVariable("self", "self+1");
    AddVariable("p", "q*2");
    AddVariable("q", "p+x");
    AddVariable("broken", "1+");
    AddVariable("inf", "1/z + sqrt(-1)");
    AddVariable("deep", "g*f-sin(self)");
    // SetVarValue on a name not yet in the map enters it without a value, so the 1.0 is not
    // stored.
    SetVarValue("none", 1.0);
}

} // namespace oracle
