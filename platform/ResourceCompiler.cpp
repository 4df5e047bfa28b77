// quorvel-rc: turns resource sources into a C++ source holding the resources as data.
//
//     quorvel-rc --include HEADER (--register | --table NAME) -o OUT.cpp SOURCE.rc...
//
// A source is UTF-8 text. Blank lines and lines starting with // or # are ignored. It names
// its language, then holds any number of blocks:
//
//     LANGUAGE 1033
//     STRINGTABLE
//     BEGIN
//         6001 "+;Operator"
//     END
//     DIALOGEX 5001 0, 0, 294, 198
//     STYLE WS_CHILD | WS_CAPTION | WS_SYSMENU | DS_SETFONT
//     EXSTYLE 0
//     CAPTION "Expression"
//     FONT 8, "MS Shell Dlg", 400, 0, 1
//     BEGIN
//         CONTROL "", 5005, EDIT, WS_CHILD | ES_MULTILINE, 0, 7, 7, 280, 54
//     END
//     DLGINIT 5001
//     BEGIN
//         5004, 0x0403, "All"
//     END
//
// Strings take the escapes \n, \t, \" and \\. Numbers are decimal or 0x hexadecimal and may
// be negative; style words are numbers or the style names below joined with |. A control's
// fields are text, id, class, style, extended style, x, y, width, height. The output
// defines one AFX_RESOURCE_TABLE: registered for the module or host being built by a static
// AFX_RESOURCE_INIT (--register), or as an external constant of the given name (--table).
// Errors are printed as FILE:LINE: message and end the run with status 1.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr unsigned kStringType = 6;
constexpr unsigned kDialogType = 5;
constexpr unsigned kDlgInitType = 240;
constexpr std::uint32_t kSetFont = 0x40;

const std::map<std::string, std::uint32_t> kStyleNames = {
    {"WS_CHILD", 0x40000000},          {"WS_VISIBLE", 0x10000000},
    {"WS_CAPTION", 0x00C00000},        {"WS_BORDER", 0x00800000},
    {"WS_VSCROLL", 0x00200000},        {"WS_HSCROLL", 0x00100000},
    {"WS_SYSMENU", 0x00080000},        {"WS_GROUP", 0x00020000},
    {"WS_TABSTOP", 0x00010000},        {"DS_SETFONT", 0x00000040},
    {"DS_FIXEDSYS", 0x00000008},       {"ES_MULTILINE", 0x00000004},
    {"ES_AUTOVSCROLL", 0x00000040},    {"CBS_DROPDOWNLIST", 0x00000003},
    {"CBS_SORT", 0x00000100},          {"LBS_NOTIFY", 0x00000001},
    {"LBS_SORT", 0x00000002},          {"LBS_NOINTEGRALHEIGHT", 0x00000100},
    {"SS_LEFT", 0x00000000},           {"WS_EX_STATICEDGE", 0x00020000},
    {"ES_AUTOHSCROLL", 0x00000080},    {"ES_WANTRETURN", 0x00001000},
    {"SS_LEFTNOWORDWRAP", 0x0000000C}, {"ES_READONLY", 0x00000800},
};

const std::map<std::string, std::uint16_t> kClassAtoms = {
    {"BUTTON", 0x0080},  {"EDIT", 0x0081},      {"STATIC", 0x0082},
    {"LISTBOX", 0x0083}, {"SCROLLBAR", 0x0084}, {"COMBOBOX", 0x0085},
};

struct CompileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Resource {
    unsigned nType;
    unsigned nID;
    unsigned nLanguage;
    std::vector<std::uint8_t> data;
    std::string strOrigin; // FILE:LINE, for messages and the generated comments
    std::string strSummary;
};

// Little-endian writer of the binary resource formats.
class ByteWriter {
public:
    std::vector<std::uint8_t> bytes;

    void Byte(std::uint32_t n) { bytes.push_back(static_cast<std::uint8_t>(n)); }
    void Word(std::uint32_t n) {
        Byte(n & 0xFF);
        Byte((n >> 8) & 0xFF);
    }
    void Dword(std::uint32_t n) {
        Word(n & 0xFFFF);
        Word(n >> 16);
    }
    void Align4() {
        while (bytes.size() % 4)
            Byte(0);
    }
    void Utf16(const std::u16string& text) {
        for (char16_t c : text)
            Word(c);
        Word(0);
    }
    void Raw(const std::string& text) { bytes.insert(bytes.end(), text.begin(), text.end()); }
};

std::u16string ToUtf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int nMore = b < 0x80             ? 0
                          : (b & 0xE0) == 0xC0 ? 1
                          : (b & 0xF0) == 0xE0 ? 2
                          : (b & 0xF8) == 0xF0 ? 3
                                               : -1;
        if (nMore < 0 || i + nMore >= text.size())
            throw CompileError("text is not valid UTF-8");
        std::uint32_t cp = nMore == 0 ? b : (b & (0x3F >> nMore));
        for (int k = 1; k <= nMore; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                throw CompileError("text is not valid UTF-8");
            cp = (cp << 6) | (c & 0x3F);
        }
        static const std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[nMore] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            throw CompileError("text is not valid UTF-8");
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += nMore + 1;
    }
    return out;
}

// Texts kept as UTF-8 (strings, initialisation data) are checked all the same.
void CheckUtf8(const std::string& text) {
    ToUtf16(text);
}

// One line of a source, split into tokens: words, numbers, strings and the marks , and |.
struct Token {
    enum Kind { Word, Number, String, Mark } kind;
    std::string text;
    long long nValue = 0;
};

// Decimal, or hexadecimal after 0x; a leading 0 does not make it octal.
long long ParseNumber(const std::string& text) {
    const bool bNegative = text[0] == '-';
    std::string digits = text.substr(bNegative ? 1 : 0);
    int nBase = 10;
    if (digits.size() > 2 && (digits.compare(0, 2, "0x") == 0 || digits.compare(0, 2, "0X") == 0)) {
        digits.erase(0, 2);
        nBase = 16;
    }
    if (digits.empty() || digits.size() > 12 ||
        digits.find_first_not_of(nBase == 16 ? "0123456789abcdefABCDEF" : "0123456789") !=
            std::string::npos)
        throw CompileError("bad number " + text);
    const long long n = std::stoll(digits, nullptr, nBase);
    return bNegative ? -n : n;
}

std::vector<Token> Tokenize(const std::string& line) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == ',' || c == '|') {
            tokens.push_back({Token::Mark, std::string(1, c)});
            ++i;
        } else if (c == '"') {
            std::string text;
            for (++i;; ++i) {
                if (i >= line.size())
                    throw CompileError("string without its closing quote");
                if (line[i] == '"')
                    break;
                if (line[i] != '\\') {
                    text += line[i];
                    continue;
                }
                if (++i >= line.size())
                    throw CompileError("string without its closing quote");
                switch (line[i]) {
                case 'n':
                    text += '\n';
                    break;
                case 't':
                    text += '\t';
                    break;
                case '"':
                    text += '"';
                    break;
                case '\\':
                    text += '\\';
                    break;
                default:
                    throw CompileError(std::string("unknown escape \\") + line[i]);
                }
            }
            ++i;
            tokens.push_back({Token::String, text});
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t nEnd = i + 1;
            while (nEnd < line.size() && std::isalnum(static_cast<unsigned char>(line[nEnd])))
                ++nEnd;
            const std::string text = line.substr(i, nEnd - i);
            tokens.push_back({Token::Number, text, ParseNumber(text)});
            i = nEnd;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t nEnd = i;
            while (nEnd < line.size() &&
                   (std::isalnum(static_cast<unsigned char>(line[nEnd])) || line[nEnd] == '_'))
                ++nEnd;
            tokens.push_back({Token::Word, line.substr(i, nEnd - i)});
            i = nEnd;
        } else {
            throw CompileError(std::string("unexpected character '") + c + "'");
        }
    }
    return tokens;
}

// Reads the fields of one line in order.
class Fields {
public:
    explicit Fields(std::vector<Token> tokens) : m_tokens(std::move(tokens)) {}

    bool AtEnd() const { return m_nNext >= m_tokens.size(); }

    std::string Word() {
        const Token& t = Next("a word");
        if (t.kind != Token::Word)
            throw CompileError("expected a word, found " + t.text);
        return t.text;
    }
    std::string String() {
        const Token& t = Next("a string");
        if (t.kind != Token::String)
            throw CompileError("expected a string, found " + t.text);
        return t.text;
    }
    long long Number(long long nMin, long long nMax) {
        const Token& t = Next("a number");
        if (t.kind != Token::Number)
            throw CompileError("expected a number, found " + t.text);
        if (t.nValue < nMin || t.nValue > nMax)
            throw CompileError("number out of range: " + t.text);
        return t.nValue;
    }
    // A style word: numbers and style names joined with |.
    std::uint32_t Style() {
        std::uint32_t n = 0;
        do {
            const Token& t = Next("a style");
            if (t.kind == Token::Number && t.nValue >= 0 && t.nValue <= 0xFFFFFFFFLL) {
                n |= static_cast<std::uint32_t>(t.nValue);
            } else if (t.kind == Token::Word && kStyleNames.count(t.text)) {
                n |= kStyleNames.at(t.text);
            } else {
                throw CompileError("unknown style " + t.text);
            }
        } while (Take("|"));
        return n;
    }
    void Comma() {
        if (!Take(","))
            throw CompileError("expected ,");
    }
    void End() {
        if (!AtEnd())
            throw CompileError("unexpected " + m_tokens[m_nNext].text);
    }

private:
    const Token& Next(const char* pszWhat) {
        if (AtEnd())
            throw CompileError(std::string("expected ") + pszWhat + " at the end of the line");
        return m_tokens[m_nNext++];
    }
    bool Take(const char* pszMark) {
        if (!AtEnd() && m_tokens[m_nNext].kind == Token::Mark &&
            m_tokens[m_nNext].text == pszMark) {
            ++m_nNext;
            return true;
        }
        return false;
    }

    std::vector<Token> m_tokens;
    std::size_t m_nNext = 0;
};

struct Control {
    std::string strText;
    std::uint32_t nID, nStyle, nExStyle;
    std::uint16_t nAtom;
    int x, y, cx, cy;
};

class SourceReader {
public:
    SourceReader(const std::string& strPath, std::vector<Resource>& out)
        : m_strPath(strPath), m_out(out) {
        std::ifstream in(strPath, std::ios::binary);
        if (!in)
            throw CompileError("cannot read the file");
        std::string line;
        int nLine = 0;
        while (std::getline(in, line)) {
            ++nLine;
            if (nLine == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
                line.erase(0, 3);
            const std::size_t nFirst = line.find_first_not_of(" \t\r");
            if (nFirst == std::string::npos || line.compare(nFirst, 2, "//") == 0 ||
                line[nFirst] == '#')
                continue;
            m_lines.push_back({nLine, line});
        }
    }

    void Read() {
        while (m_nNext < m_lines.size()) {
            Fields f = Take();
            const std::string strKeyword = f.Word();
            if (strKeyword == "LANGUAGE") {
                m_nLanguage = static_cast<unsigned>(f.Number(1, 0xFFFF));
                f.End();
            } else if (strKeyword == "STRINGTABLE") {
                f.End();
                ReadStringTable();
            } else if (strKeyword == "DIALOGEX") {
                ReadDialog(f);
            } else if (strKeyword == "DLGINIT") {
                ReadDlgInit(f);
            } else {
                throw CompileError("unknown block " + strKeyword);
            }
        }
    }

    std::string Where() const { return m_strPath + ":" + std::to_string(m_nLine); }

private:
    Fields Take() {
        if (m_nNext >= m_lines.size())
            throw CompileError("unexpected end of the file");
        m_nLine = m_lines[m_nNext].first;
        return Fields(Tokenize(m_lines[m_nNext++].second));
    }

    // The word that starts the next line, or "" when it starts otherwise or there is none.
    std::string NextKeyword() const {
        if (m_nNext >= m_lines.size())
            return "";
        m_nLine = m_lines[m_nNext].first;
        const std::vector<Token> tokens = Tokenize(m_lines[m_nNext].second);
        return !tokens.empty() && tokens[0].kind == Token::Word ? tokens[0].text : "";
    }

    // Reads BEGIN, then calls readLine for each line up to END.
    template <typename F>
    void ReadBlock(F readLine) {
        Fields begin = Take();
        if (begin.Word() != "BEGIN")
            throw CompileError("expected BEGIN");
        begin.End();
        for (;;) {
            if (NextKeyword() == "END") {
                Take();
                return;
            }
            Fields f = Take();
            readLine(f);
            f.End();
        }
    }

    void Add(unsigned nType, unsigned nID, std::vector<std::uint8_t> data, std::string summary) {
        if (!m_nLanguage)
            throw CompileError("a LANGUAGE line must come first");
        m_out.push_back({nType, nID, m_nLanguage, std::move(data), Where(), std::move(summary)});
    }

    void ReadStringTable() {
        ReadBlock([&](Fields& f) {
            const auto nID = static_cast<unsigned>(f.Number(0, 0xFFFF));
            const std::string text = f.String();
            CheckUtf8(text);
            Add(kStringType, nID, std::vector<std::uint8_t>(text.begin(), text.end()),
                "string " + std::to_string(nID));
        });
    }

    void ReadDialog(Fields& head) {
        const auto nID = static_cast<unsigned>(head.Number(0, 0xFFFF));
        int rect[4];
        for (int i = 0; i < 4; ++i) {
            if (i)
                head.Comma();
            rect[i] = static_cast<int>(head.Number(-32768, 32767));
        }
        head.End();
        std::uint32_t nStyle = 0, nExStyle = 0;
        std::string strCaption, strFace;
        int nPoints = 0, nWeight = 0, nItalic = 0, nCharset = 0;
        bool bFont = false;
        for (;;) {
            if (m_nNext >= m_lines.size())
                throw CompileError("dialog without BEGIN");
            const std::string strWord = NextKeyword();
            if (strWord == "BEGIN")
                break;
            Fields f = Take();
            f.Word();
            if (strWord == "STYLE") {
                nStyle = f.Style();
            } else if (strWord == "EXSTYLE") {
                nExStyle = f.Style();
            } else if (strWord == "CAPTION") {
                strCaption = f.String();
            } else if (strWord == "FONT") {
                nPoints = static_cast<int>(f.Number(1, 0xFFFF));
                f.Comma();
                strFace = f.String();
                f.Comma();
                nWeight = static_cast<int>(f.Number(0, 1000));
                f.Comma();
                nItalic = static_cast<int>(f.Number(0, 1));
                f.Comma();
                nCharset = static_cast<int>(f.Number(0, 255));
                bFont = true;
            } else {
                throw CompileError("unknown dialog line " + strWord);
            }
            f.End();
        }
        if (bFont != ((nStyle & kSetFont) != 0))
            throw CompileError("a dialog has a FONT line exactly when its style has DS_SETFONT");
        std::vector<Control> controls;
        ReadBlock([&](Fields& f) {
            if (f.Word() != "CONTROL")
                throw CompileError("expected CONTROL");
            Control c;
            c.strText = f.String();
            f.Comma();
            c.nID = static_cast<std::uint32_t>(f.Number(-1, 0xFFFF));
            f.Comma();
            const std::string strClass = f.Word();
            if (!kClassAtoms.count(strClass))
                throw CompileError("unknown control class " + strClass);
            c.nAtom = kClassAtoms.at(strClass);
            f.Comma();
            c.nStyle = f.Style();
            f.Comma();
            c.nExStyle = f.Style();
            int* pRect[] = {&c.x, &c.y, &c.cx, &c.cy};
            for (int* p : pRect) {
                f.Comma();
                *p = static_cast<int>(f.Number(-32768, 32767));
            }
            controls.push_back(c);
        });
        if (controls.size() > 0xFFFF)
            throw CompileError("too many controls");

        ByteWriter w;
        w.Word(1);
        w.Word(0xFFFF);
        w.Dword(0);
        w.Dword(nExStyle);
        w.Dword(nStyle);
        w.Word(static_cast<std::uint32_t>(controls.size()));
        for (int n : rect)
            w.Word(static_cast<std::uint16_t>(n));
        w.Word(0);
        w.Word(0);
        w.Utf16(ToUtf16(strCaption));
        if (bFont) {
            w.Word(nPoints);
            w.Word(nWeight);
            w.Byte(nItalic);
            w.Byte(nCharset);
            w.Utf16(ToUtf16(strFace));
        }
        for (const Control& c : controls) {
            w.Align4();
            w.Dword(0);
            w.Dword(c.nExStyle);
            w.Dword(c.nStyle);
            for (int n : {c.x, c.y, c.cx, c.cy})
                w.Word(static_cast<std::uint16_t>(n));
            w.Dword(c.nID);
            w.Word(0xFFFF);
            w.Word(c.nAtom);
            w.Utf16(ToUtf16(c.strText));
            w.Word(0);
        }
        Add(kDialogType, nID, std::move(w.bytes), "dialog " + std::to_string(nID));
    }

    void ReadDlgInit(Fields& head) {
        const auto nID = static_cast<unsigned>(head.Number(0, 0xFFFF));
        head.End();
        ByteWriter w;
        ReadBlock([&](Fields& f) {
            const auto nControl = static_cast<std::uint32_t>(f.Number(1, 0xFFFF));
            f.Comma();
            const auto nMessage = static_cast<std::uint32_t>(f.Number(0, 0xFFFF));
            f.Comma();
            const std::string text = f.String();
            CheckUtf8(text);
            w.Word(nControl);
            w.Word(nMessage);
            w.Dword(static_cast<std::uint32_t>(text.size() + 1));
            w.Raw(text);
            w.Byte(0);
        });
        w.Word(0);
        Add(kDlgInitType, nID, std::move(w.bytes), "dialog data " + std::to_string(nID));
    }

    std::string m_strPath;
    std::vector<Resource>& m_out;
    std::vector<std::pair<int, std::string>> m_lines;
    std::size_t m_nNext = 0;
    mutable int m_nLine = 1; // the line being read, for messages
    unsigned m_nLanguage = 0;
};

std::string TypeName(unsigned nType) {
    return nType == kStringType ? "RT_STRING" : nType == kDialogType ? "RT_DIALOG" : "RT_DLGINIT";
}

// The generated source: one aligned array per resource, then the table.
std::string Generate(const std::vector<Resource>& resources, const std::string& strHeader,
                     const std::string& strTable, const std::vector<std::string>& sources) {
    std::ostringstream out;
    out << "// Generated by quorvel-rc from";
    for (const std::string& s : sources)
        out << ' ' << s.substr(s.find_last_of('/') + 1);
    out << ". Do not edit.\n#include \"" << strHeader << "\"\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        out << "// " << r.strSummary << ", language " << r.nLanguage << ", from "
            << r.strOrigin.substr(r.strOrigin.find_last_of('/') + 1) << "\n";
        out << "alignas(4) const BYTE res" << i << "[] = {";
        for (std::size_t k = 0; k < r.data.size(); ++k)
            out << (k % 16 ? " " : "\n    ") << static_cast<unsigned>(r.data[k]) << ',';
        if (r.data.empty())
            out << "0";
        out << "\n};\n\n";
    }
    out << "const AFX_RESOURCE_ENTRY entries[] = {\n";
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        out << "    {" << TypeName(r.nType) << ", " << r.nID << ", " << r.nLanguage << ", res" << i
            << ", " << r.data.size() << "},\n";
    }
    out << "};\n\n} // namespace\n\n";
    if (strTable.empty()) {
        out << "static const AFX_RESOURCE_TABLE table = {entries, " << resources.size()
            << "};\nstatic const AFX_RESOURCE_INIT registration(&table);\n";
    } else {
        out << "extern __attribute__((visibility(\"hidden\"))) const AFX_RESOURCE_TABLE "
            << strTable << ";\nconst AFX_RESOURCE_TABLE " << strTable << " = {entries, "
            << resources.size() << "};\n";
    }
    return out.str();
}

int Usage() {
    std::fputs("usage: quorvel-rc --include HEADER (--register | --table NAME) -o OUT.cpp "
               "SOURCE.rc...\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string strHeader, strTable, strOutput;
    bool bRegister = false;
    std::vector<std::string> sources;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--include" || arg == "--table" || arg == "-o") && i + 1 < argc)
            (arg == "--include" ? strHeader : arg == "--table" ? strTable : strOutput) = argv[++i];
        else if (arg == "--register")
            bRegister = true;
        else if (!arg.empty() && arg[0] != '-')
            sources.push_back(arg);
        else
            return Usage();
    }
    if (strHeader.empty() || strOutput.empty() || sources.empty() || bRegister == !strTable.empty())
        return Usage();

    std::vector<Resource> resources;
    for (const std::string& strPath : sources) {
        std::string strWhere = strPath;
        try {
            SourceReader reader(strPath, resources);
            try {
                reader.Read();
            } catch (const CompileError&) {
                strWhere = reader.Where();
                throw;
            }
        } catch (const CompileError& e) {
            std::fprintf(stderr, "%s: %s\n", strWhere.c_str(), e.what());
            return 1;
        }
    }
    std::stable_sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
        return std::tie(a.nType, a.nID, a.nLanguage) < std::tie(b.nType, b.nID, b.nLanguage);
    });
    for (std::size_t i = 1; i < resources.size(); ++i) {
        const Resource& a = resources[i - 1];
        const Resource& b = resources[i];
        if (std::tie(a.nType, a.nID, a.nLanguage) == std::tie(b.nType, b.nID, b.nLanguage)) {
            std::fprintf(stderr, "%s: %s in language %u is also defined at %s\n",
                         b.strOrigin.c_str(), b.strSummary.c_str(), b.nLanguage,
                         a.strOrigin.c_str());
            return 1;
        }
    }

    std::ofstream file(strOutput, std::ios::binary | std::ios::trunc);
    file << Generate(resources, strHeader, strTable, sources);
    if (!file.flush()) {
        std::fprintf(stderr, "%s: cannot write the file\n", strOutput.c_str());
        return 1;
    }
    return 0;
}
