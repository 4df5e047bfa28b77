// The language's keywords and operators as the library tells them to a host, and as the
// README and the manual page list them: both are checked against the table in
// engine/Language.h, so that a row added there and forgotten elsewhere fails here.

#include "engine/Language.h"

#include <quorvel/Expression.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The table's function keywords, as it spells them (upper case).
std::set<std::string> TableKeywords() {
    std::set<std::string> keywords;
    for (const language::Operation& op : language::kOperations)
        if (op.syntax == language::kKeyword)
            keywords.insert(op.pszSpelling);
    return keywords;
}

// The table's operators of one grammar written between or before operands; the bars are
// written around one.
std::set<std::string> TableOperators(language::Grammar grammar = language::kBase) {
    std::set<std::string> operators;
    for (const language::Operation& op : language::kOperations)
        if (op.syntax != language::kKeyword && op.syntax != language::kBars &&
            op.syntax != language::kCall && op.grammar == grammar)
            operators.insert(op.pszSpelling);
    return operators;
}

// Every keyword in upper case, lower case and with every other letter changed, which the
// parser all reads as the keyword.
std::vector<std::string> KeywordSpellings() {
    std::vector<std::string> spellings;
    for (const std::string& keyword : TableKeywords()) {
        std::string mixed = keyword;
        for (std::size_t i = 1; i < mixed.size(); i += 2)
            mixed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[i])));
        spellings.insert(spellings.end(), {keyword, Lower(keyword), mixed});
    }
    return spellings;
}

std::string ReadSource(const char* pszPath) {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/" + pszPath, std::ios::binary);
    EXPECT_TRUE(in.good()) << pszPath;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text between the first occurrence of pszStart and the next pszEnd after it.
std::string Between(const std::string& text, const std::string& start, const std::string& end) {
    const std::size_t k = text.find(start);
    EXPECT_NE(k, std::string::npos) << start;
    if (k == std::string::npos)
        return "";
    const std::size_t nFirst = k + start.size();
    const std::size_t nEnd = text.find(end, nFirst);
    EXPECT_NE(nEnd, std::string::npos) << end;
    return nEnd == std::string::npos ? "" : text.substr(nFirst, nEnd - nFirst);
}

// The words of a piece of troff or Markdown, its markup and punctuation dropped.
std::set<std::string> Words(std::string text, const std::set<std::string>& dropped) {
    for (char& c : text)
        if (c == '"' || c == ',' || c == '\\' || c == '`' || c == '\n')
            c = ' ';
    std::istringstream in(text);
    std::set<std::string> words;
    for (std::string word; in >> word;) {
        if (word.size() > 1 && word.back() == '.')
            word.pop_back();
        if (!dropped.contains(word))
            words.insert(word);
    }
    return words;
}

// The library answers for every row of the table, in every letter case, and for no other
// name: neither the operators' spellings nor names that only look like keywords.
TEST(Keywords, TheLibraryKnowsEveryKeywordOfTheTable) {
    const std::vector<std::string> spellings = KeywordSpellings();
    ASSERT_EQ(spellings.size(), 3 * TableKeywords().size());
    for (const std::string& name : spellings)
        EXPECT_TRUE(CExpression::IsFunctionKeyword(CString(name.c_str()))) << name;

    std::vector<CString> others = {CString(""),     CString("sinx"),     CString("si"),
                                   CString("tan"),  CString("SIN "),     CString("S1N"),
                                   CString("cbrt"), CString("SIN\0X", 5)};
    for (const language::Grammar grammar : {language::kBase, language::kExtended})
        for (const std::string& op : TableOperators(grammar))
            others.emplace_back(op.c_str());
    for (const language::Operation& op : language::kOperations)
        if (op.syntax == language::kKeyword)
            others.emplace_back((std::string(op.pszSpelling) + "2").c_str());
    for (const CString& name : others)
        EXPECT_FALSE(CExpression::IsFunctionKeyword(name)) << name.GetString();
}

// What the library says is what the parser does: a keyword is read as its function, even
// with a variable of the same name in the map; any other name is the variable.
TEST(Keywords, TheAnswerIsWhatTheParserReads) {
    for (const std::string& name : KeywordSpellings()) {
        CExpression expression(17);
        expression.AddVariable(CString(name.c_str()), 4.0);
        // The function wants an operand: alone, the keyword does not parse.
        EXPECT_NE(expression.SetExpression(CString(name.c_str())), -1) << name;
        EXPECT_EQ(expression.SetExpression(CString((name + "(0)").c_str())), -1) << name;
    }
    for (const char* pszName : {"sinx", "Sqr", "cbrt", "tan", "int2"}) {
        ASSERT_FALSE(CExpression::IsFunctionKeyword(CString(pszName))) << pszName;
        CExpression expression(17);
        expression.AddVariable(CString(pszName), 4.0);
        ASSERT_EQ(expression.SetExpression(CString(pszName)), -1) << pszName;
        double d = 0.0;
        EXPECT_EQ(expression.GetValue(d), 0) << pszName;
        EXPECT_EQ(d, 4.0) << pszName;
    }
}

// The README's grammar lists the keywords, and writes each operator at its level; its
// function table has every keyword; its first sentence on the language names the operators.
TEST(Keywords, TheReadmeListsTheLanguage) {
    const std::string readme = ReadSource("README.md");
    EXPECT_EQ(Words(Between(readme, "\nkeyword    =", "("), {}), TableKeywords());
    EXPECT_EQ(Words(Between(readme, "the operators `", "`"), {}), TableOperators());

    const std::string functions = Between(readme, "\n### Functions\n", "\n### ");
    for (const std::string& keyword : TableKeywords())
        EXPECT_NE(functions.find("`" + Lower(keyword) + "`"), std::string::npos) << keyword;

    // A call of the host's functions has its rule too.
    EXPECT_NE(Between(readme, "\ncall       =", "\n").find("function \"(\""), std::string::npos);

    // The grammar rule of each level, by the table's Syntax column.
    const char* const kRules[] = {"\nsum        =", "\nterm       =", "\npower      =",
                                  "\ncomparison =", "\nnot        =", "\nprimary    ="};
    for (const language::Operation& op : language::kOperations) {
        if (op.syntax == language::kKeyword || op.syntax == language::kCall ||
            op.grammar != language::kBase)
            continue;
        const std::string rule = Between(readme, kRules[op.syntax], "\n");
        const std::string quoted = std::string("\"") + op.pszSpelling + "\"";
        EXPECT_NE(rule.find(op.syntax == language::kBars ? quoted + " sum " + quoted : quoted),
                  std::string::npos)
            << op.pszStem << " in" << rule;
    }
}

// The README's extended grammar writes each operator of the extended syntax at its level,
// and its table of examples shows each.
TEST(Keywords, TheReadmeListsTheExtendedSyntax) {
    const std::string readme = ReadSource("README.md");
    const std::string section = Between(readme, "\n### The extended syntax\n", "\n## ");
    for (const language::Operation& op : language::kOperations) {
        if (op.grammar != language::kExtended)
            continue;
        std::string rule;
        std::vector<std::string> quoted;
        switch (op.syntax) {
        case language::kComparison:
            rule = Between(section, "\ncomparison  =", "\n");
            break;
        case language::kConjunction:
            rule = Between(section, "\nconjunction =", "\n");
            break;
        case language::kDisjunction:
            rule = Between(section, "\ndisjunction =", "\n");
            break;
        default:
            rule = Between(section, "\nformula     =", "\n");
            break;
        }
        const std::string spelling = op.pszSpelling;
        if (op.arity == language::kChoice)
            quoted = {"\"" + spelling.substr(0, 1) + "\"", "\"" + spelling.substr(1) + "\""};
        else
            quoted = {"\"" + spelling + "\""};
        for (const std::string& text : quoted)
            EXPECT_NE(rule.find(text), std::string::npos) << op.pszStem << " in" << rule;
        const std::string example = op.arity == language::kChoice ? " ? " : spelling;
        EXPECT_NE(section.find("\n| `"), std::string::npos);
        EXPECT_NE(section.find(example), std::string::npos) << op.pszStem;
    }
}

// The manual page names the same functions and operators.
TEST(Keywords, TheManualPageListsTheLanguage) {
    const std::string page = ReadSource("host/quorvel.1");
    std::set<std::string> keywords;
    for (const std::string& keyword : TableKeywords())
        keywords.insert(Lower(keyword));
    EXPECT_EQ(Words(Between(page, "the functions\n", "\nTrigonometry"), {".BR", "and", "."}),
              keywords);
    EXPECT_EQ(Words(Between(page, "the operators\n", "\na leading minus"), {".BR"}),
              TableOperators());
    // With --extended: the extended syntax's operators, then the conditional.
    std::set<std::string> extended = TableOperators(language::kExtended);
    extended.erase(language::Conditional().pszSpelling);
    EXPECT_EQ(Words(Between(page, "2.5E+2 ),\nthe operators\n", "\nand the conditional"), {".BR"}),
              extended);
    EXPECT_NE(page.find("the conditional\n.BR \"c ? a : b\""), std::string::npos);
}

// Each code's text, in the language the locale picks, as the editor's result line shows it.
TEST(CodeTexts, EachCodeHasItsTextInBothLanguages) {
    struct Case {
        int nCode;
        const char* pszEnglish;
        const char* pszChinese;
    };
    const Case cases[] = {
        {0, "no error", "没有错误"},
        {1, "division by zero", "除数为零"},
        {3, "unknown variable", "变量无法解析"},
        {4, "argument outside the function's domain", "参数超出函数的定义域"},
        {10, "node without an operation", "节点没有运算"},
        {-1, "no parsed formula", "没有已解析的公式"},
        {42, "evaluation failed", "求值失败"},
    };
    const char* pszLang = std::getenv("LANG");
    const std::string saved = pszLang != nullptr ? pszLang : "";
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    for (const bool bChinese : {false, true}) {
        setenv("LANG", bChinese ? "zh_CN.UTF-8" : "C", 1);
        for (const Case& c : cases)
            EXPECT_EQ(CExpression::GetCodeText(c.nCode).str(),
                      bChinese ? c.pszChinese : c.pszEnglish)
                << c.nCode;
    }
    pszLang != nullptr ? setenv("LANG", saved.c_str(), 1) : unsetenv("LANG");
}

} // namespace
