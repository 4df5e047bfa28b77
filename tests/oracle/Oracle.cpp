#include "Oracle.h"

#include "engine/Language.h"
#include "engine/Operations.h"

#include <bit>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace oracle {
namespace {

// The language's rows by what the parser reads: the binary operators, the prefix operators,
// the bars and the function keywords. The oracle takes only the language's facts from the
// table, each operation's spelling, grammar level, order of evaluation, divisor check and
// definition; how it reads and evaluates a formula is its own.
const language::Operation* RowOf(language::Syntax syntax, char ch) {
    for (const language::Operation& op : language::kOperations)
        if (op.syntax == syntax && op.grammar == language::kBase && op.pszSpelling[0] == ch &&
            op.pszSpelling[1] == '\0')
            return &op;
    return nullptr;
}
const language::Operation* BinaryRowOf(char ch) {
    for (const language::Operation& op : language::kOperations)
        if (op.arity == language::kBinary && op.grammar == language::kBase &&
            op.pszSpelling[0] == ch)
            return &op;
    return nullptr;
}
const language::Operation* KeywordRowOf(std::string_view upper) {
    for (const language::Operation& op : language::kOperations)
        if (op.syntax == language::kKeyword && upper == op.pszSpelling)
            return &op;
    return nullptr;
}

// The code of the multiplication, which a leading minus stands for.
constexpr BYTE kMultiply = '*';

enum class TokenKind { Number, Name, Char, End };

struct Token {
    TokenKind kind;
    int nPos;              // byte index of the token's first character
    std::string_view text; // Number and Name: the characters; Char: the one character
};

bool IsDigit(char ch) {
    return ch >= '0' && ch <= '9';
}
bool IsLetter(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

// Cuts the text into tokens up to its first NUL. Spaces separate tokens and belong to none.
// A number is a digit followed by digits and points; a letter right after it starts a
// name of its own, which no rule accepts there.
std::vector<Token> Tokenize(std::string_view text) {
    std::size_t nEnd = text.find('\0');
    if (nEnd == std::string_view::npos)
        nEnd = text.size();
    std::vector<Token> tokens;
    std::size_t i = 0;
    for (;;) {
        while (i < nEnd && text[i] == ' ')
            ++i;
        const int nPos = static_cast<int>(i);
        if (i == nEnd) {
            tokens.push_back({TokenKind::End, nPos, {}});
            return tokens;
        }
        std::size_t j = i + 1;
        TokenKind kind = TokenKind::Char;
        if (IsDigit(text[i])) {
            kind = TokenKind::Number;
            while (j < nEnd && (IsDigit(text[j]) || text[j] == '.'))
                ++j;
        } else if (IsLetter(text[i])) {
            kind = TokenKind::Name;
            while (j < nEnd && (IsDigit(text[j]) || IsLetter(text[j])))
                ++j;
        }
        tokens.push_back({kind, nPos, text.substr(i, j - i)});
        i = j;
    }
}

// The value of a run of digits and points: that of its longest prefix of the form
// digits [ "." digits ], correctly rounded; a value too large for a double is infinite,
// one too small is zero.
double NumberValue(std::string_view run) {
    std::size_t n = 0;
    while (n < run.size() && IsDigit(run[n]))
        ++n;
    if (n < run.size() && run[n] == '.') {
        ++n;
        while (n < run.size() && IsDigit(run[n]))
            ++n;
    }
    double d = 0.0;
    const auto [ptr, ec] = std::from_chars(run.data(), run.data() + n, d, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) {
        const std::string_view whole = run.substr(0, run.find('.'));
        const bool bLarge = whole.find_first_not_of('0') != std::string_view::npos;
        return bLarge ? HUGE_VAL : 0.0;
    }
    return d;
}

// Every two-operand level is left-associative; a level of the grammar further down binds
// more tightly: sum, term, power, comparison (so ^ binds more loosely than < and >).
int PrecedenceOf(const language::Operation& op) {
    return 1 + static_cast<int>(op.syntax - language::kSum);
}

// Parses the tokens into a small tree of nodes held by index, then flattens the tree into
// the postfix program. The flattening keeps its own stack, so that long chains of
// operators, which make deep trees without nesting, cost neither recursion nor copies.
class Compiler {
public:
    explicit Compiler(std::vector<Token> tokens) : m_tokens(std::move(tokens)) {}

    // -1 and the program, or the stop position.
    int Run(Formula::Program& program) {
        int nRoot = 0;
        if (!Binary(1, nRoot))
            return m_nStop;
        if (Peek().kind != TokenKind::End)
            return Peek().nPos;
        Flatten(nRoot, program);
        return -1;
    }

private:
    using Op = Formula::Op;

    // An instruction with the nodes of its operands, -1 where there is none.
    struct Node {
        Formula::Instr instr;
        int nLeft = -1;
        int nRight = -1;
    };

    const Token& Peek() const { return m_tokens[m_nNext]; }
    bool PeekChar(char ch) const {
        return Peek().kind == TokenKind::Char && Peek().text.front() == ch;
    }
    bool Fail() {
        m_nStop = Peek().nPos;
        return false;
    }
    bool Open() {
        if (m_nDepth == kMaxNesting)
            return Fail();
        ++m_nDepth;
        return true;
    }
    int Add(Formula::Instr instr, int nLeft = -1, int nRight = -1) {
        m_nodes.push_back({std::move(instr), nLeft, nRight});
        return static_cast<int>(m_nodes.size()) - 1;
    }

    static const language::Operation* BinaryAt(const Token& token) {
        return token.kind == TokenKind::Char ? BinaryRowOf(token.text.front()) : nullptr;
    }
    static const language::Operation* PrefixAt(const Token& token) {
        return token.kind == TokenKind::Char ? RowOf(language::kPrefix, token.text.front())
                                             : nullptr;
    }

    // Operands are emitted left first, except for the operations whose right operand runs
    // first (/ and ^); a divisor that is checked is tested for zero before the dividend runs,
    // so that the dividend's code can replace code 1.
    void Flatten(int nRoot, Formula::Program& program) const {
        struct Step {
            int nNode;
            int nStage;
        };
        std::vector<Step> steps{{nRoot, 0}};
        while (!steps.empty()) {
            Step& step = steps.back();
            const Node& node = m_nodes[static_cast<std::size_t>(step.nNode)];
            const bool bBinary = node.instr.op == Op::Binary;
            const language::Operation* pRow = language::Find(node.instr.chCode);
            const bool bRightFirst = bBinary && pRow->order == language::kRightFirst;
            const int nFirst = bRightFirst ? node.nRight : node.nLeft;
            const int nSecond = bRightFirst ? node.nLeft : node.nRight;
            const int nStage = step.nStage++;
            if (nStage == 0 && nFirst >= 0) {
                steps.push_back({nFirst, 0});
            } else if (nStage <= 1 && nSecond >= 0) {
                if (bBinary && pRow->bChecksDivisor)
                    program.push_back({Op::DivCheck});
                step.nStage = 2;
                steps.push_back({nSecond, 0});
            } else {
                program.push_back(node.instr);
                steps.pop_back();
            }
        }
    }

    // Operands joined by operators of at least nMin precedence.
    bool Binary(int nMin, int& nOut) {
        if (!Unary(nOut))
            return false;
        while (const language::Operation* op = BinaryAt(Peek())) {
            const int nPrecedence = PrecedenceOf(*op);
            if (nPrecedence < nMin)
                break;
            ++m_nNext;
            int nRight = 0;
            if (!Binary(nPrecedence + 1, nRight))
                return false;
            nOut = Add({Op::Binary, op->chCode}, nOut, nRight);
        }
        return true;
    }

    // A prefix operator (!) applies to another prefix operator or to a primary.
    bool Unary(int& nOut) {
        const language::Operation* pPrefix = PrefixAt(Peek());
        if (pPrefix == nullptr)
            return Primary(nOut);
        if (!Open())
            return false;
        ++m_nNext;
        int nOperand = 0;
        if (!Unary(nOperand))
            return false;
        --m_nDepth;
        nOut = Add({Op::Unary, pPrefix->chCode}, nOperand);
        return true;
    }

    bool Primary(int& nOut) {
        const Token& token = Peek();
        switch (token.kind) {
        case TokenKind::Number:
            ++m_nNext;
            nOut = Add({Op::Push, 0, NumberValue(token.text)});
            return true;
        case TokenKind::Name:
            return Name(nOut);
        case TokenKind::End:
            return Fail();
        case TokenKind::Char:
            break;
        }
        // A leading minus, a parenthesis, or the bars of an operation around a sum.
        const char ch = token.text.front();
        const language::Operation* pBars = RowOf(language::kBars, ch);
        if (ch != '-' && ch != '(' && pBars == nullptr)
            return Fail();
        if (!Open())
            return false;
        ++m_nNext;
        int nInner = 0;
        if (!Binary(1, nInner))
            return false;
        --m_nDepth;
        // A leading minus negates the whole sum that follows it, as -1.0 times that sum.
        if (ch == '-') {
            nOut = Add({Op::Binary, kMultiply}, Add({Op::Push, 0, -1.0}), nInner);
            return true;
        }
        if (!PeekChar(ch == '(' ? ')' : ch))
            return Fail();
        ++m_nNext;
        nOut = pBars != nullptr ? Add({Op::Unary, pBars->chCode}, nInner) : nInner;
        return true;
    }

    // A keyword applies to the primary that follows it; any other name is a variable.
    bool Name(int& nOut) {
        const Token& token = Peek();
        std::string upper(token.text);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        const language::Operation* pKeyword = KeywordRowOf(upper);
        if (pKeyword == nullptr) {
            ++m_nNext;
            nOut = Add({Op::Variable, 0, 0.0, std::string(token.text)});
            return true;
        }
        if (!Open())
            return false;
        ++m_nNext;
        int nOperand = 0;
        if (!Primary(nOperand))
            return false;
        --m_nDepth;
        nOut = Add({Op::Unary, pKeyword->chCode}, nOperand);
        return true;
    }

    std::vector<Token> m_tokens;
    std::vector<Node> m_nodes;
    std::size_t m_nNext = 0;
    int m_nDepth = 0;
    int m_nStop = 0;
};

} // namespace

Formula::Formula(std::string_view text) {
    Compiler compiler(Tokenize(text));
    m_nResult = compiler.Run(m_program);
    if (m_nResult != -1)
        m_program.clear();
}

Outcome Formula::Evaluate(Environment* pEnv) const {
    if (!HasTree())
        return {};
    int nCode = 0;
    std::vector<double> stack;
    auto pop = [&stack] {
        const double d = stack.back();
        stack.pop_back();
        return d;
    };
    for (const Instr& instr : m_program) {
        switch (instr.op) {
        case Op::Push:
            stack.push_back(instr.dNumber);
            break;
        case Op::Variable: {
            double d = 0.0;
            if (pEnv == nullptr || !pEnv->Resolve(instr.strName, d)) {
                nCode = 3;
                d = 0.0;
            }
            stack.push_back(d);
            break;
        }
        case Op::DivCheck:
            if (stack.back() == 0.0)
                nCode = 1;
            break;
        case Op::Binary: {
            // The operand evaluated second is on top.
            const double dSecond = pop();
            const double dFirst = pop();
            const bool bRightFirst = language::Find(instr.chCode)->order == language::kRightFirst;
            const double l = bRightFirst ? dSecond : dFirst;
            const double r = bRightFirst ? dFirst : dSecond;
            stack.push_back(operations::Binary(instr.chCode, l, r));
            break;
        }
        case Op::Unary: {
            int nDomain = 0;
            stack.back() = operations::Unary(instr.chCode, stack.back(), nDomain);
            if (nDomain != 0)
                nCode = nDomain;
            break;
        }
        }
    }
    return {nCode, stack.back()};
}

std::string Environment::Key(std::string_view name) {
    return std::string(name.substr(0, name.find('\0')));
}

void Environment::AddVariable(std::string_view name, double dValue) {
    Entry& entry = m_entries[Key(name)];
    entry = Entry{Kind::Number, dValue, {}, nullptr};
}

void Environment::AddVariable(std::string_view name, std::string_view text) {
    Entry& entry = m_entries[Key(name)];
    entry = Entry{Kind::Formula, 0.0, std::string(text), std::make_unique<Formula>(text)};
}

// A value of the other kind replaces the variable by one of the right kind; an absent
// name is entered without a value, and a name without a value keeps none.
void Environment::SetVarValue(std::string_view name, double dValue) {
    Entry& entry = m_entries[Key(name)];
    if (entry.kind != Kind::Null)
        entry = Entry{Kind::Number, dValue, {}, nullptr};
}

void Environment::SetVarValue(std::string_view name, std::string_view text) {
    Entry& entry = m_entries[Key(name)];
    if (entry.kind != Kind::Null)
        entry = Entry{Kind::Formula, 0.0, std::string(text), std::make_unique<Formula>(text)};
}

void Environment::RemoveVariable(std::string_view name) {
    m_entries.erase(Key(name));
}

Environment::Kind Environment::KindOf(std::string_view name) const {
    const auto it = m_entries.find(Key(name));
    return it == m_entries.end() ? Kind::Absent : it->second.kind;
}

double Environment::NumberOf(std::string_view name) const {
    return m_entries.at(Key(name)).dNumber;
}

const std::string& Environment::TextOf(std::string_view name) const {
    return m_entries.at(Key(name)).strText;
}

std::vector<std::string> Environment::Names() const {
    std::vector<std::string> names;
    for (const auto& [name, entry] : m_entries)
        names.push_back(name);
    return names;
}

double Environment::ValueOf(std::string_view name) {
    const auto it = m_entries.find(Key(name));
    if (it == m_entries.end() || it->second.kind == Kind::Null)
        return 0.0;
    if (it->second.kind == Kind::Number)
        return it->second.dNumber;
    if (!it->second.pFormula->HasTree())
        return 0.0;
    m_active.insert(it->first);
    const double d = it->second.pFormula->Evaluate(this).dValue;
    m_active.erase(it->first);
    return d;
}

// A formula variable reached again while it is being evaluated is unresolved there.
bool Environment::Resolve(const std::string& name, double& value) {
    const auto it = m_entries.find(name);
    if (it == m_entries.end() || it->second.kind == Kind::Null || m_active.count(name) != 0)
        return false;
    value = ValueOf(name);
    return true;
}

std::string Describe(const Outcome& outcome) {
    if (outcome.nCode == -1)
        return "no tree (-1)";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.17g (0x%016" PRIx64 ") code %d", outcome.dValue,
                  std::bit_cast<std::uint64_t>(outcome.dValue), outcome.nCode);
    return buf;
}

std::string Escape(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto by = static_cast<unsigned char>(ch);
        if (by >= 32 && by < 127 && by != '\\') {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", by);
            out += buf;
        }
    }
    return out;
}

} // namespace oracle
