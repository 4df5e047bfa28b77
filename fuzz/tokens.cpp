#include "engine/Language.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

// Writes a libFuzzer dictionary: the lines of the given file (the names, numbers and
// punctuation the fuzzers' fixture and grammar use), then every operation's spelling from the
// language's table, a keyword in upper and in lower case, since the parser reads any case.
//   fuzz_tokens STATIC_DICT OUTPUT
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_tokens STATIC_DICT OUTPUT\n");
        return 64;
    }
    std::ifstream in(argv[1]);
    std::ofstream out(argv[2]);
    if (!in || !out) {
        std::fprintf(stderr, "fuzz_tokens: cannot read %s or write %s\n", argv[1], argv[2]);
        return 74;
    }
    // Each entry once: "-" is the grammar's leading minus and the subtraction.
    std::set<std::string> entries;
    for (std::string line; std::getline(in, line);) {
        out << line << '\n';
        entries.insert(line);
    }
    const auto add = [&](const std::string& token) {
        const std::string entry = '"' + token + '"';
        if (entries.insert(entry).second)
            out << entry << '\n';
    };
    out << "# The operators and keywords of the language's table (engine/Language.h).\n";
    for (const language::Operation& op : language::kOperations) {
        const std::string spelling = op.pszSpelling;
        add(spelling);
        if (op.syntax == language::kKeyword) {
            std::string lower = spelling;
            for (char& ch : lower)
                if (ch >= 'A' && ch <= 'Z')
                    ch = static_cast<char>(ch - 'A' + 'a');
            add(lower);
        }
    }
    return out.flush() ? 0 : 74;
}
