// The language's keywords and operators as the library tells them to a host, and as the
// README and the manual page list them: both are checked against the table in
// engine/Language.h, so that a row added there and forgotten elsewhere fails here.

#include "engine/Language.h"

#include <quorvel/Expression.h>

#include <gtest/gtest.h>

#include <cctype>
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

// The table's operators written between or before operands; the bars are written around one.
std::set<std::string> TableOperators() {
    std::set<std::string> operators;
    for (const language::Operation& op : language::kOperations)
        if (op.syntax != language::kKeyword && op.syntax != language::kBars)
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
    for (const std::string& op : TableOperators())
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

    // The grammar rule of each level, by the table's Syntax column.
    const char* const kRules[] = {"\nsum        =", "\nterm       =", "\npower      =",
                                  "\ncomparison =", "\nnot        =", "\nprimary    ="};
    for (const language::Operation& op : language::kOperations) {
        if (op.syntax == language::kKeyword)
            continue;
        const std::string rule = Between(readme, kRules[op.syntax], "\n");
        const std::string quoted = std::string("\"") + op.pszSpelling + "\"";
        EXPECT_NE(rule.find(op.syntax == language::kBars ? quoted + " sum " + quoted : quoted),
                  std::string::npos)
            << op.pszStem << " in" << rule;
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
}

} // namespace
