/*
 * Builds random formula texts from a seeded 64-bit state that each draw advances. Next picks a
 * shape (a random tree, a deep nest or a long chain) and may then damage the finished text.
 * Expression is the recursive core and appends to one string; the other methods supply its pieces
 * or wrap it. Spellings come from the language's table, read once, so a change to that table, to a
 * word list or to the number of draws shifts the texts a seed gives.
 */
#include "Generator.h"

#include "engine/Language.h"

#include <iterator>
#include <string_view>
#include <vector>

namespace oracle {
namespace {

// The oracle reads a number up to its second point, so 1.5.2 counts as 1.5 and 1..2 as 1; 1e5
// splits into the number 1 and the name e5.
constexpr std::string_view kNumbers[] = {"0",
                                         "1",
                                         "2",
                                         "3",
                                         "10",
                                         "0.5",
                                         "1.5.2",
                                         "7.",
                                         "007",
                                         "180",
                                         "90",
                                         "45",
                                         "30",
                                         "60",
                                         "1000",
                                         "0.001",
                                         "1e5",
                                         "2147483647",
                                         "3000000000",
                                         "2147483648",
                                         "99999999999999999999999999",
                                         "1.0000000000000002",
                                         "0.0",
                                         "00.000",
                                         "4.5",
                                         "1..2",
                                         "3.14159265358979323846"};

// Some names differ only in case, as x and X do, and sinx and sin2 run on past a shorter word,
// which the oracle's tokenizer takes as one name.
constexpr std::string_view kNames[] = {"x",    "y",    "z",   "X",    "big",    "nan",  "f",
                                       "g",    "self", "p",   "q",    "broken", "inf",  "deep",
                                       "none", "w",    "tan", "ctan", "atan",   "sinx", "sin2",
                                       "x2y",  "Self", "F",   "ab1c"};

// The language's spellings by where the parser reads them, in the order of its table.
struct Spellings {
    std::vector<std::string> keywords; // in lower case, made upper letter by letter
    std::vector<std::string> operators;
    std::vector<std::string> prefixes;
    std::vector<std::string> bars;

    Spellings() {
        for (const language::Operation& op : language::kOperations) {
            if (op.grammar != language::kBase)
                continue; // the oracle reads the base language
            std::string spelling(op.pszSpelling);
            // Arity is tested before syntax, so a two-operand row lands here whatever its syntax;
            // what passes all three tests is taken for a keyword.
            if (op.arity == language::kBinary) {
                operators.push_back(spelling);
            } else if (op.syntax == language::kPrefix) {
                prefixes.push_back(spelling);
            } else if (op.syntax == language::kBars) {
                bars.push_back(spelling);
            } else {
                for (char& ch : spelling)
                    if (ch >= 'A' && ch <= 'Z')
                        ch = static_cast<char>(ch - 'A' + 'a');
                keywords.push_back(spelling);
            }
        }
    }
};
const Spellings& Language() {
    // Built on the first call and kept until exit, so the references that Pick returns into these
    // lists stay valid.
    static const Spellings spellings;
    return spellings;
}

// Bytes that damage a formula: tokens out of place and characters no rule takes.
constexpr char kNoise[] = {'(', ')', '|', '!',  '-',    '+',    '.', '\t', '\n', '\r', ' ',
                           '_', '1', 'x', '\0', '\x80', '\xff', 'e', '/',  '^',  ',',  '#'};

} // namespace

// SplitMix64: small, fast, and the same on every platform.
std::uint64_t FormulaGenerator::Random() {
    std::uint64_t z = (m_nState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string FormulaGenerator::Blanks() {
    return Chance(70) ? std::string() : std::string(1 + Below(2), ' ');
}

std::string FormulaGenerator::Number() {
    if (Chance(80))
        return std::string(kNumbers[Below(std::size(kNumbers))]);
    // A digit comes first because the tokenizer starts a number only at a digit; up to five more
    // characters follow.
    std::string run(1, static_cast<char>('0' + Below(10)));
    for (std::size_t n = Below(6); n > 0; --n)
        run += Chance(25) ? '.' : static_cast<char>('0' + Below(10));
    return run;
}

std::string FormulaGenerator::Name() {
    return std::string(kNames[Below(std::size(kNames))]);
}

std::string FormulaGenerator::Keyword() {
    std::string word = Pick(Language().keywords);
    for (char& ch : word)
        if (ch >= 'a' && ch <= 'z' && Chance(40))
            ch = static_cast<char>(ch - 'a' + 'A');
    return word;
}

// One of the choices; no number is drawn when there is only one.
const std::string& FormulaGenerator::Pick(const std::vector<std::string>& choices) {
    return choices[choices.size() == 1 ? 0 : Below(choices.size())];
}

// Appends one formula. Every piece is drawn in order, so that a seed gives the same text
// whatever order a compiler gives the operands of an expression.
void FormulaGenerator::Expression(int nDepth, std::string& out) {
    // At depth 0 only a number or a name can be drawn, which ends the recursion.
    const std::size_t nChoice = nDepth <= 0 ? Below(2) : Below(11);
    // An operator's operands write their own blanks, so those cases skip them here and return
    // before the ones at the end.
    if (nChoice != 2 && nChoice != 3 && nChoice != 4)
        out += Blanks();
    switch (nChoice) {
    case 0:
        out += Number();
        break;
    case 1:
        out += Name();
        break;
    case 2:
    case 3:
    case 4:
        Expression(nDepth - 1, out);
        out += Pick(Language().operators);
        Expression(nDepth - 1, out);
        return;
    case 5:
    case 6:
        // The leading minus, or a prefix operator.
        out += nChoice == 5 || Language().prefixes.empty() ? std::string("-")
                                                           : Pick(Language().prefixes);
        Expression(nDepth - 1, out);
        return;
    case 7:
    case 8: {
        // Parentheses, or the bars of an operation.
        const bool bBars = nChoice == 8 && !Language().bars.empty();
        const std::string opener = bBars ? Pick(Language().bars) : std::string("(");
        out += opener;
        Expression(nDepth - 1, out);
        out += bBars ? opener : std::string(")");
        break;
    }
    case 9: {
        out += Keyword();
        const bool bParenthesised = Chance(50);
        // Without a parenthesis the space is needed: sin and x would otherwise join into the name
        // sinx.
        out += bParenthesised ? '(' : ' ';
        Expression(nDepth - 1, out);
        if (bParenthesised)
            out += ')';
        break;
    }
    default:
        // The blanks may be empty here, so sin and 2 can also come out as the single name sin2.
        out += Keyword();
        out += Blanks();
        out += Number();
        break;
    }
    out += Blanks();
}

// Openers around one operand, up to a little beyond the nesting limit.
std::string FormulaGenerator::Deep() {
    static constexpr std::string_view kOpeners[] = {"(", "-", "!", "|", "sin ", "Int", " ("};
    // Gives 240 to 269 openers.
    const std::size_t nLevels = 240 + Below(30);
    std::string text;
    std::string closers;
    for (std::size_t i = 0; i < nLevels; ++i) {
        const std::string_view opener = kOpeners[Below(std::size(kOpeners))];
        text += opener;
        // This catches both parenthesis openers. Closers go in at the front so that the innermost
        // closes first: ( then | needs |) at the end.
        if (opener.back() == '(')
            closers.insert(closers.begin(), ')');
        else if (opener == "|")
            closers.insert(closers.begin(), '|');
    }
    Expression(1, text);
    return text + closers;
}

// A long run of operands at one level: a deep tree without nesting.
std::string FormulaGenerator::Chain() {
    // With the 200 to 599 rounds below, the chain has 201 to 600 operands.
    std::string text = Number();
    for (std::size_t n = 200 + Below(400); n > 0; --n)
        text += Pick(Language().operators) + (Chance(50) ? Number() : Name());
    return text;
}

void FormulaGenerator::Damage(std::string& text) {
    for (std::size_t n = 1 + Below(2); n > 0; --n) {
        // The position may equal the length, which appends; an empty text can therefore only gain
        // a character.
        const std::size_t nAt = Below(text.size() + 1);
        if (Chance(50) && nAt < text.size())
            text.erase(nAt, 1);
        else
            text.insert(nAt, 1, kNoise[Below(std::size(kNoise))]);
    }
}

std::string FormulaGenerator::Next() {
    std::string text;
    // The second chance is drawn only when the first fails, so a chain comes up in 1% of the
    // remaining 98%. Other texts start at a depth of 0 to 6.
    if (Chance(2))
        text = Deep();
    else if (Chance(1))
        text = Chain();
    else
        Expression(static_cast<int>(Below(7)), text);
    if (Chance(15))
        Damage(text);
    return text;
}

} // namespace oracle
