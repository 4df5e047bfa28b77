#pragma once

#include <quorvel/Expression.h>

#include <algorithm>
#include <string>
#include <string_view>

// A name that a formula can refer to, and so a name the tool lets its users define: a letter,
// then letters and digits, and not a function keyword, which the library reads as its
// function in any letter case. The library says which names are keywords, so that a keyword
// added to the language is refused here too.
inline bool IsVariableName(std::string_view name) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.empty() || !letter(name.front()) ||
        !std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || digit(c); }))
        return false;
    const std::string text(name);
    return !CExpression::IsFunctionKeyword(CString(text.c_str()));
}

// An argument that the tool reads as an option, known or not: "--" and a letter or more, or
// "-" and a letter. A formula that starts so follows "--"; one that starts with a minus and a
// digit, a parenthesis or a bar is a formula.
inline bool LooksLikeOption(std::string_view arg) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return (arg.size() > 2 && arg.starts_with("--")) ||
           (arg.size() > 1 && arg[0] == '-' && letter(arg[1]));
}
