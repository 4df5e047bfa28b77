#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// A second evaluator of the formula language, used only to check the engine. It takes the
// language's facts from its table (engine/Language.h): each operation's spelling, grammar
// level, order of evaluation, divisor check, domain and definition (operations::Binary and
// operations::Unary), so that a new row needs nothing here. Everything else is its own and
// works another way than the engine: the text is cut into tokens, parsed by precedence
// climbing over the table's binary operators, and compiled into a postfix program that runs
// on a value stack. Evaluation order is encoded in the order of the program's instructions,
// so the error code left at the end is the one written last.
namespace oracle {

// Levels of parentheses, bars, leading minus, ! and function keywords that may be open at
// once; opening one more fails at its first byte.
inline constexpr int kMaxNesting = 256;

// What GetValue answers: -1 without a tree, otherwise the evaluation code and the value.
struct Outcome {
    int nCode = -1;
    double dValue = 0.0;
};

class Environment;

// One formula text, parsed once.
class Formula {
public:
    explicit Formula(std::string_view text);

    // -1 when the whole text is one formula, else the byte index where parsing stopped.
    int ParseResult() const { return m_nResult; }
    bool HasTree() const { return m_nResult == -1; }

    // The formula evaluated with names resolved in env (or unresolved when env is null).
    Outcome Evaluate(Environment* pEnv) const;

    enum class Op : unsigned char {
        Push,     // push dNumber
        Variable, // push the value of the variable named strName
        DivCheck, // peek the divisor; write code 1 when it is zero
        Binary,   // pop the operand evaluated second, then the first; push operation chCode
        Unary,    // pop a; push operation chCode of a, writing its domain code outside it
    };
    struct Instr {
        Op op;
        unsigned char chCode = 0; // the operation's tree code, for Binary and Unary
        double dNumber = 0.0;
        std::string strName = {};
    };
    using Program = std::vector<Instr>;

private:
    int m_nResult;
    Program m_program;
};

// The variables a formula may name, with the meaning the variable calls give them: each name
// is absent, present without a value, a number, or a formula. Names are keys up to their
// first NUL, as in the engine's map.
class Environment {
public:
    enum class Kind { Absent, Null, Number, Formula };

    // Whether the formula of the object itself sees the variables, as after
    // InitVariabileMap. Formula variables always see them: their expression objects are
    // bound to the map when they are made.
    bool bBound = true;

    // The formula of the object itself, as its GetValue answers.
    Outcome Evaluate(const Formula& formula) { return formula.Evaluate(bBound ? this : nullptr); }

    void AddVariable(std::string_view name, double dValue);
    void AddVariable(std::string_view name, std::string_view text);
    void SetVarValue(std::string_view name, double dValue);
    void SetVarValue(std::string_view name, std::string_view text);
    void RemoveVariable(std::string_view name);
    void DestroyVariableMap() { m_entries.clear(); }
    // Enters the name without a value, replacing what it held.
    void SetNull(std::string_view name) { m_entries[Key(name)] = Entry{}; }

    Kind KindOf(std::string_view name) const;
    double NumberOf(std::string_view name) const;
    const std::string& TextOf(std::string_view name) const;
    std::size_t GetCount() const { return m_entries.size(); }
    std::vector<std::string> Names() const;

    // The number a variable's value object gives: its number, or its formula's value with
    // the formula's own code dropped (0.0 without a tree).
    double ValueOf(std::string_view name);

private:
    friend class Formula;

    struct Entry {
        Kind kind = Kind::Null;
        double dNumber = 0.0;
        std::string strText;
        std::unique_ptr<Formula> pFormula; // null unless kind is Formula
    };
    static std::string Key(std::string_view name);
    // Resolves a name for a formula being evaluated: false when it is unresolved there.
    bool Resolve(const std::string& name, double& value);

    std::map<std::string, Entry> m_entries;
    std::set<std::string> m_active; // formula variables being evaluated right now
};

// The value bits and code as text, for failure messages: "-1000 (0xc08f400000000000) code 1".
std::string Describe(const Outcome& outcome);
// The text with bytes outside printable ASCII written as \xNN.
std::string Escape(std::string_view text);

} // namespace oracle
