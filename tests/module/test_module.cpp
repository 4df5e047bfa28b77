/*
 * Loads the extension modules as a host would and checks what the process sees before, during and
 * after: trace lines, runtime classes, strings, the dialog template and its initialisation data.
 * Trace lines are matched by file name and text, and the binary resources are decoded by a
 * bounds-checked reader into plain structs that are compared with tables for the two languages. A
 * second module, the probe, shows the order of start-up and shut-down and the order in which
 * resources are searched. The tests share one process, so a test has to unload Quorvel's module
 * and restore the environment before the next one runs.
 */
#include "TraceCapture.h"

#include <quorvel/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

// A host that links only the platform and loads Quorvel's module at run time. The strings
// and the dialog are checked in the language the environment picks; ctest runs this program
// once in English and once with LANG=zh_CN.UTF-8.

namespace {

// The same path goes to AfxLoadLibrary and to the dlopen in Mapped; both must name the same file
// for the check after an unload to mean anything.
const char* const kModule = QUORVEL_MODULE_PATH;
const char* const kProbe = QUORVEL_PROBE_PATH;

// A trace line expected from a source file (any folder, any line number); a line without a
// file is plain output that must match exactly.
struct Line {
    // Bare file name, without a folder; empty means that strText is the whole line.
    std::string strFile;
    // Includes the line's newline, since the captured lines keep theirs.
    std::string strText;
};

const Line kInitializing = {"dllmain.cpp", "Quorvel.DLL Initializing!\n"};
const Line kTerminating = {"dllmain.cpp", "Quorvel.DLL Terminating!\n"};

bool Matches(const std::string& line, const Line& expected) {
    if (expected.strFile.empty())
        return line == expected.strText;
    const std::size_t nOpen = line.find('(');
    const std::size_t nClose = line.find("): ");
    // The last condition rejects an empty number, which the digit test below would let through,
    // and a "): " that comes before the "(", for which the length of the number would wrap around.
    if (nOpen == std::string::npos || nClose == std::string::npos || nClose <= nOpen + 1)
        return false;
    const std::string strPath = line.substr(0, nOpen);
    const std::string strNumber = line.substr(nOpen + 1, nClose - nOpen - 1);
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is taken as
    // the file name.
    return strPath.substr(strPath.find_last_of('/') + 1) == expected.strFile &&
           strNumber.find_first_not_of("0123456789") == std::string::npos &&
           line.substr(nClose + 3) == expected.strText;
}

// Asks the platform rather than the environment, so the expected texts follow the same choice as
// the lookups; how the environment leads to that choice is tested in
// FollowsTheFirstSetLocaleVariable.
bool Chinese() {
    return AfxGetResourceLanguage() == LANG_CHINESE_SIMPLIFIED;
}

// The captured lines must be the expected ones, in order.
void ExpectLines(const std::vector<std::string>& lines, const std::vector<Line>& expected) {
    // Collected first so that a wrong count shows all the captured lines; they bring their own
    // newlines.
    std::string strLines;
    for (const std::string& line : lines)
        strLines += "  " + line;
    // A failed ASSERT leaves this helper, not the test that called it. The loop below needs the
    // equal sizes, as it indexes both vectors.
    ASSERT_EQ(lines.size(), expected.size()) << "lines:\n" << strLines;
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(Matches(lines[i], expected[i]))
            << "line " << i << " is " << lines[i] << "expected " << expected[i].strFile
            << "(N): " << expected[i].strText;
}

// Drops LoadString's result: a string that is not found comes back as "", which is what callers
// compare with to check that a string is absent.
std::string Load(UINT nID) {
    CString str;
    str.LoadString(nID);
    return str.str();
}

struct StringCase {
    UINT nID;
    const char* pszEnglish;
    const char* pszChinese;
};

// The newlines inside the texts are part of the resource and are compared too. The IDs have gaps;
// the strings test uses 6000, which is not listed, as an ID without a string.
const StringCase kStrings[] = {
    {6001, "+;Operator", "+;加号运算符"},
    {6002, "-;Operator", "-;减号运算符"},
    {6003, "*;Operator", "*;乘号运算符"},
    {6004, "/;Operator", "/;除号运算符"},
    {6005, "();Parentheses", "();括号运算符"},
    {6006, "sin();sin(Expression)", "正弦;sin();\n格式：sin(表达式)"},
    {6007, "cos();cos(Expression)", "余弦;cos();\n格式：cos(表达式)"},
    {6008, "tg();tg(Expression)", "正切;tg();\n格式：tg(表达式)"},
    {6009, "ctg();ctg(Expression)", "余切;ctg();\n格式：ctg(表达式)"},
    {6010, "sqrt();sqrt(Expression)", "平方根;sqrt();\n格式：sqrt(表达式)"},
    {6011, "exp();exp(Expression)", "指数;exp();\n格式：exp(表达式)"},
    {6012, "log();log(Expression)", "对数;log();\n格式：log(表达式)"},
    {6013, "asin();asin(Expression)", "反正弦;asin();\n格式：asin(表达式)"},
    {6014, "acos();acos(Expression)", "反余弦;acos();\n格式：acos(表达式)"},
    {6015, "atg();atg(Expression)", "反正切;atg();\n格式：atg(表达式)"},
    {6016, "^;x^y", "乘方;^;\n格式：x^y（x的y次方）"},
    {6017, "<;x<y return 1 or 0", "小于号;<;\n格式：x<y（x小于y时返回1，x大于或等于y时返回0）"},
    {6018, ">;x>y return 1 or 0", "大于号;>;\n格式：x>y（x大于y时返回1，x小于或等于y时返回0）"},
    {6019, "!;!x return 1 or 0",
     "非运算;!;\n格式：!x（将x值取非运算，当x为非零值时返回0，x为零时返回1）"},
    {6020, "fabs();fabs(Expression)", "绝对值;fabs();\n格式：fabs(表达式)"},
    {6021, "Properties", "属性"},
    {6022, "int();\nint(Expression)", "取整;int();\n格式：int(表达式)"},
    {6023, "<=;x<=y return 1 or 0", "小于等于号;<=;\n格式：x<=y（x小于或等于y时返回1，否则返回0）"},
    {6029, "?:;c?a:b is a where c is not 0, else b",
     "条件运算;?:;\n格式：c?a:b（c不为零时取a，否则取b）"},
    {6054, "no error", "没有错误"},
    {6055, "no parsed formula", "没有已解析的公式"},
};

// A module loaded for the length of one test.
class LoadedModule {
public:
    // A failed load leaves the handle null, so tests assert on Handle() before they use the
    // module.
    explicit LoadedModule(const char* pszPath) : m_hInstance(AfxLoadLibrary(pszPath)) {}
    // Drops the reference also when a failed ASSERT returns early; otherwise the module would stay
    // loaded and break later tests that expect its classes and strings to be absent.
    ~LoadedModule() { Free(); }
    // A copy would release the same single reference twice.
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    HINSTANCE Handle() const { return m_hInstance; }
    // Tests call this early to look at the state after the unload; clearing the handle makes the
    // destructor's second call do nothing.
    void Free() {
        if (m_hInstance)
            AfxFreeLibrary(m_hInstance);
        m_hInstance = nullptr;
    }

private:
    HINSTANCE m_hInstance;
};

// The module is not in the process: the loader no longer has it mapped.
bool Mapped(const char* pszPath) {
    // RTLD_NOLOAD gives a handle just when the library is already in the process, but it adds a
    // reference. Without the dlclose this check would itself keep the module mapped.
    void* pHandle = dlopen(pszPath, RTLD_NOW | RTLD_NOLOAD);
    if (pHandle)
        dlclose(pHandle);
    return pHandle != nullptr;
}

// Dialog template and initialisation data, decoded from their binary forms.
class Reader {
public:
    // Keeps the pointer without copying, so the data, and the module it comes from, must outlive
    // the reader.
    Reader(const BYTE* pData, DWORD nSize) : m_pData(pData), m_nSize(nSize) {}

    // Takes up to four bytes, lowest first: 03 04 gives 0x0403. When too few bytes are left it
    // consumes nothing, sets the overrun flag and returns 0, and that 0 also ends the loops that
    // run until a zero value.
    DWORD Read(int nBytes) {
        DWORD n = 0;
        if (m_nPos + nBytes > m_nSize) {
            m_bOverrun = true;
            return 0;
        }
        for (int i = 0; i < nBytes; ++i)
            n |= DWORD(m_pData[m_nPos++]) << (8 * i);
        return n;
    }
    // Coordinates are signed 16-bit values: 0xFFFF becomes -1.
    int Short() { return static_cast<std::int16_t>(Read(2)); }
    // Reads up to the terminating zero and consumes it. A text without one still ends, because
    // Read returns 0 at the end of the data.
    std::string Utf16() {
        std::u16string text;
        while (char16_t c = static_cast<char16_t>(Read(2)))
            text += c;
        return ToUtf8(text);
    }
    // Copies the counted bytes as they are, zeros included; checking the terminator is left to the
    // caller.
    std::string Narrow(DWORD nCount) {
        if (m_nPos + nCount > m_nSize) {
            m_bOverrun = true;
            return "";
        }
        std::string text(reinterpret_cast<const char*>(m_pData + m_nPos), nCount);
        m_nPos += nCount;
        return text;
    }
    // Rounds the position up to a multiple of 4, counted from the start of the block: 5 becomes 8,
    // and 8 stays 8.
    void Align4() { m_nPos = (m_nPos + 3) & ~DWORD(3); }
    bool Overrun() const { return m_bOverrun; }
    DWORD Pos() const { return m_nPos; }

private:
    // Only the Basic Multilingual Plane occurs in the module's texts.
    static std::string ToUtf8(const std::u16string& text) {
        // One, two or three bytes by the size of the code unit. For example 0x5C5E gives E5 B1 9E:
        // the top 4 bits, the middle 6 and the low 6.
        std::string out;
        for (char16_t c : text) {
            if (c < 0x80) {
                out += char(c);
            } else if (c < 0x800) {
                out += char(0xC0 | (c >> 6));
                out += char(0x80 | (c & 0x3F));
            } else {
                out += char(0xE0 | (c >> 12));
                out += char(0x80 | ((c >> 6) & 0x3F));
                out += char(0x80 | (c & 0x3F));
            }
        }
        return out;
    }

    const BYTE* m_pData;
    DWORD m_nSize;
    DWORD m_nPos = 0;
    // Stays set once a read has failed, so a caller can decode a whole block and check once at the
    // end.
    bool m_bOverrun = false;
};

// One control of the template. nAtom is the number of a predefined window class: 0x81 edit, 0x82
// static text, 0x83 list box, 0x85 combo box.
struct Item {
    DWORD nID, nAtom, nStyle, nExStyle;
    std::string strText;
    int x, y, cx, cy;
};

// Lets EXPECT_EQ compare whole controls. A field added to Item must be added here as well, or a
// difference in it goes unnoticed.
bool operator==(const Item& a, const Item& b) {
    return a.nID == b.nID && a.nAtom == b.nAtom && a.nStyle == b.nStyle &&
           a.nExStyle == b.nExStyle && a.strText == b.strText && a.x == b.x && a.y == b.y &&
           a.cx == b.cx && a.cy == b.cy;
}

// Used by the failure messages. The switch back to std::dec matters: without it the coordinates,
// and later numbers on the same stream, would come out in hexadecimal.
std::ostream& operator<<(std::ostream& os, const Item& item) {
    return os << "{id " << int(item.nID) << ", atom 0x" << std::hex << item.nAtom << ", style 0x"
              << item.nStyle << ", exstyle 0x" << item.nExStyle << std::dec << ", \""
              << item.strText << "\", " << item.x << ", " << item.y << ", " << item.cx << ", "
              << item.cy << "}";
}

// The header, font and controls of an extended dialog template, followed by two values about the
// decoding itself: whether it ran past the end and how many bytes were left over.
struct Dialog {
    DWORD nVersion, nSignature, nHelpID, nExStyle, nStyle;
    int x, y, cx, cy;
    DWORD nMenu, nClass;
    std::string strTitle;
    DWORD nPoints, nWeight, nItalic, nCharset;
    std::string strFace;
    std::vector<Item> items;
    bool bOverrun;
    DWORD nUnread;
};

// The reads follow the order of the fields in the block, so none may be moved or dropped, even
// where the value is not used. The font fields are read unconditionally, which fits templates
// whose style has the DS_SETFONT bit 0x40, as both expected styles do.
Dialog DecodeDialog(const BYTE* pData, DWORD nSize) {
    Reader r(pData, nSize);
    Dialog d{};
    d.nVersion = r.Read(2);
    d.nSignature = r.Read(2);
    d.nHelpID = r.Read(4);
    d.nExStyle = r.Read(4);
    d.nStyle = r.Read(4);
    const DWORD nItems = r.Read(2);
    d.x = r.Short();
    d.y = r.Short();
    d.cx = r.Short();
    d.cy = r.Short();
    // Menu and class are read as one word each, which is the whole field just when it is 0,
    // meaning none. The test checks both for 0; a name or number there would shift all that
    // follows.
    d.nMenu = r.Read(2);
    d.nClass = r.Read(2);
    d.strTitle = r.Utf16();
    d.nPoints = r.Read(2);
    d.nWeight = r.Read(2);
    d.nItalic = r.Read(1);
    d.nCharset = r.Read(1);
    d.strFace = r.Utf16();
    // Stopping at an overrun keeps a wrong count from adding thousands of empty controls.
    for (DWORD i = 0; i < nItems && !r.Overrun(); ++i) {
        // A control's record starts on a 4-byte boundary, while the texts before it can end on any
        // 2-byte one.
        r.Align4();
        Item item{};
        const DWORD nHelpID = r.Read(4);
        item.nExStyle = r.Read(4);
        item.nStyle = r.Read(4);
        item.x = r.Short();
        item.y = r.Short();
        item.cx = r.Short();
        item.cy = r.Short();
        item.nID = r.Read(4);
        // 0xFFFF announces that a class number follows; any other value would begin a class name,
        // which this decoder does not read.
        const DWORD nClassMark = r.Read(2);
        item.nAtom = r.Read(2);
        item.strText = r.Utf16();
        const DWORD nExtra = r.Read(2);
        // Noting the problem in the text makes the comparison with the expected control fail and
        // shows the reason in its message, with no extra fields in Item.
        if (nHelpID != 0 || nClassMark != 0xFFFF || nExtra != 0)
            item.strText += " [bad helpID, class mark or extra count]";
        d.items.push_back(item);
    }
    d.bOverrun = r.Overrun();
    // Zero when the last control ends exactly at the end of the block.
    d.nUnread = nSize - r.Pos();
    return d;
}

// The texts of the records for control 5004 with message 0x0403; other records are shown.
std::vector<std::string> DecodeDlgInit(const BYTE* pData, DWORD nSize) {
    // A record is a 2-byte control ID, a 2-byte message, a 4-byte count and that many bytes of
    // text; an ID of 0 ends the list.
    Reader r(pData, nSize);
    std::vector<std::string> texts;
    while (DWORD nControl = r.Read(2)) {
        const DWORD nMessage = r.Read(2);
        const DWORD nCount = r.Read(4);
        std::string text = r.Narrow(nCount);
        // The count includes the text's terminating zero, so "All" is stored with count 4. The
        // zero is required here and then removed; a record that breaks the rule is kept with a
        // mark so that the comparison fails visibly.
        if (nControl != 5004 || nMessage != 0x0403 || text.empty() || text.back() != '\0')
            text = "[bad record] " + text;
        else
            text.pop_back();
        texts.push_back(text);
        if (r.Overrun())
            break;
    }
    // After the ending ID the position must be the size of the block. The extra entry makes the
    // result differ from any list of plain item texts.
    if (r.Overrun() || r.Pos() != nSize)
        texts.push_back("[block overruns or has bytes after its end]");
    return texts;
}

// Whole style words, compared exactly and shared by the two language tables: a style bit changed
// in a template has to be changed here too.
constexpr DWORD kList = 0x50A10103, kCombo = 0x50210003, kEdit = 0x50A10004, kStatic = 0x50020000;
// The live result line, the filter field and the help box, a read-only edit that scrolls.
constexpr DWORD kLine = 0x5000000C, kFilter = 0x50810080, kHelp = 0x50A10804;

// What differs between the languages of template 5001; controls in template order.
struct DialogCase {
    const char* pszTitle;
    DWORD nStyle;
    int cx, cy;
    DWORD nPoints, nCharset;
    const char* pszFace;
    std::vector<Item> items;
};

// A row gives ID, class number, style, extended style, text, x, y, width and height. Rows are
// compared by position, so a control inserted in the template needs its row at the same place.
const DialogCase kEnglishDialog = {"Expression",
                                   0x40C80048,
                                   294,
                                   198,
                                   8,
                                   1,
                                   "MS Shell Dlg",
                                   {
                                       {5005, 0x81, kEdit, 0, "", 7, 7, 280, 44},
                                       {5010, 0x82, kLine, 0, "", 7, 53, 280, 9},
                                       {5012, 0x82, kStatic, 0, "Function", 7, 67, 33, 8},
                                       {5004, 0x85, kCombo, 0, "", 45, 64, 110, 127},
                                       {5011, 0x81, kFilter, 0, "", 7, 80, 148, 12},
                                       {6033, 0x83, kList, 0, "", 7, 94, 148, 97},
                                       {5013, 0x82, kStatic, 0, "Variables:", 160, 69, 41, 8},
                                       {5006, 0x83, kList, 0, "", 160, 82, 127, 40},
                                       {5014, 0x82, kStatic, 0, "Commend:", 160, 127, 57, 8},
                                       {5003, 0x81, kHelp, 0, "", 160, 138, 127, 53},
                                   }};

// The same ten controls, in the same order and with the same styles as in English; the texts, the
// layout, the font and the dialog's own style differ.
const DialogCase kChineseDialog = {"设置表达式",
                                   0x40C80040,
                                   297,
                                   201,
                                   9,
                                   0,
                                   "宋体",
                                   {
                                       {5005, 0x81, kEdit, 0, "", 7, 7, 283, 43},
                                       {5010, 0x82, kLine, 0, "", 7, 52, 283, 9},
                                       {5012, 0x82, kStatic, 0, "函数类别", 7, 68, 33, 8},
                                       {5004, 0x85, kCombo, 0, "", 45, 65, 107, 127},
                                       {5011, 0x81, kFilter, 0, "", 7, 80, 145, 12},
                                       {6033, 0x83, kList, 0, "", 7, 94, 145, 100},
                                       {5013, 0x82, kStatic, 0, "变量列表：", 158, 70, 41, 8},
                                       {5006, 0x83, kList, 0, "", 158, 83, 132, 40},
                                       {5014, 0x82, kStatic, 0, "当前函数注释：", 158, 128, 57, 8},
                                       {5003, 0x81, kHelp, 0, "", 158, 141, 132, 53},
                                   }};

} // namespace

// Threads start and end while the module is loaded, one of them using its strings, to show that
// neither event adds a trace line. The second Take then has to hold just the line of the unload.
TEST(ModuleLoad, WritesTwoTraceLinesAndNoneForThreads) {
    TraceCapture capture;
    HINSTANCE h = AfxLoadLibrary(kModule);
    ASSERT_NE(h, nullptr) << dlerror();
    std::thread([] {}).join();
    std::thread([] {
        CString s;
        s.LoadString(6021);
    }).join();
    ExpectLines(TraceCapture::Take(), {kInitializing});
    EXPECT_TRUE(AfxFreeLibrary(h));
    ExpectLines(TraceCapture::Take(), {kTerminating});
}

TEST(ModuleLoad, ClassesAreFoundAndCreatedOnlyWhileLoaded) {
    const char* const names[] = {"CExpressionBase", "CValue"};
    for (const char* pszName : names)
        EXPECT_EQ(CRuntimeClass::FromName(pszName), nullptr) << pszName << " before the load";
    LoadedModule module(kModule);
    ASSERT_NE(module.Handle(), nullptr);
    for (const char* pszName : names) {
        CRuntimeClass* pClass = CRuntimeClass::FromName(pszName);
        ASSERT_NE(pClass, nullptr) << pszName;
        EXPECT_STREQ(pClass->m_lpszClassName, pszName);
        EXPECT_TRUE(pClass->IsDerivedFrom(RUNTIME_CLASS(CObject))) << pszName;
        CObject* pObject = pClass->CreateObject();
        ASSERT_NE(pObject, nullptr) << pszName;
        EXPECT_EQ(pObject->GetRuntimeClass(), pClass) << pszName;
        EXPECT_TRUE(pObject->IsKindOf(pClass)) << pszName;
        // Has to go before the module is freed: the object's class, and with it the code of its
        // destructor, lies in the module.
        delete pObject;
    }
    // They were registered into the module's own list, not the host's.
    module.Free();
    for (const char* pszName : names)
        EXPECT_EQ(CRuntimeClass::FromName(pszName), nullptr) << pszName << " after the unload";
}

TEST(ModuleLoad, StringsMatchTheTableOfTheLanguage) {
    // Shows that neither the host nor the platform has these strings, so what is found after the
    // load comes from the module.
    for (const StringCase& c : kStrings)
        EXPECT_EQ(Load(c.nID), "") << c.nID << " before the load";
    LoadedModule module(kModule);
    ASSERT_NE(module.Handle(), nullptr);
    for (const StringCase& c : kStrings) {
        const char* pszExpected = Chinese() ? c.pszChinese : c.pszEnglish;
        CString str;
        EXPECT_TRUE(str.LoadString(c.nID)) << c.nID;
        EXPECT_EQ(str.str(), pszExpected) << "string " << c.nID;
    }
    // Starts with text in it to show that a failed load empties the string instead of leaving the
    // old content.
    CString strMissing("left over");
    EXPECT_FALSE(strMissing.LoadString(6000));
    EXPECT_TRUE(strMissing.IsEmpty());
    module.Free();
    CString strGone;
    EXPECT_FALSE(strGone.LoadString(6021));
    EXPECT_TRUE(strGone.IsEmpty());
}

TEST(ModuleLoad, DialogTemplateMatchesTheLanguage) {
    const BYTE* pData = nullptr;
    DWORD nSize = 0;
    EXPECT_FALSE(AfxFindResourceData(RT_DIALOG, 5001, pData, nSize));
    EXPECT_EQ(pData, nullptr);
    EXPECT_EQ(nSize, 0u);
    LoadedModule module(kModule);
    ASSERT_NE(module.Handle(), nullptr);
    ASSERT_TRUE(AfxFindResourceData(RT_DIALOG, 5001, pData, nSize));
    // Align4 counts from the start of the block, so its boundaries are real address boundaries
    // just when the block itself starts on one.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pData) % 4, 0u);
    const Dialog d = DecodeDialog(pData, nSize);
    EXPECT_FALSE(d.bOverrun);
    EXPECT_EQ(d.nUnread, 0u);
    EXPECT_EQ(d.nVersion, 1u);
    EXPECT_EQ(d.nSignature, 0xFFFFu);
    EXPECT_EQ(d.nHelpID, 0u);
    EXPECT_EQ(d.nExStyle, 0u);
    EXPECT_EQ(d.nMenu, 0u);
    EXPECT_EQ(d.nClass, 0u);
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.nWeight, 400u);
    EXPECT_EQ(d.nItalic, 0u);
    // The checks above hold in both languages; those below depend on the language.
    const DialogCase& e = Chinese() ? kChineseDialog : kEnglishDialog;
    EXPECT_EQ(d.strTitle, e.pszTitle);
    EXPECT_EQ(d.nStyle, e.nStyle);
    EXPECT_EQ(d.cx, e.cx);
    EXPECT_EQ(d.cy, e.cy);
    EXPECT_EQ(d.nPoints, e.nPoints);
    EXPECT_EQ(d.nCharset, e.nCharset);
    EXPECT_EQ(d.strFace, e.pszFace);
    // Must stop the test on a difference, since the loop indexes the decoded controls by the
    // expected count.
    ASSERT_EQ(d.items.size(), e.items.size());
    for (std::size_t i = 0; i < e.items.size(); ++i)
        EXPECT_EQ(d.items[i], e.items[i]) << "control " << i;
}

TEST(ModuleLoad, CategoryItemsMatchTheLanguage) {
    LoadedModule module(kModule);
    ASSERT_NE(module.Handle(), nullptr);
    const BYTE* pData = nullptr;
    DWORD nSize = 0;
    ASSERT_TRUE(AfxFindResourceData(RT_DLGINIT, 5001, pData, nSize));
    const std::vector<std::string> expected =
        Chinese()
            ? std::vector<std::string>{"全部", "常用运算符", "常用函数", "逻辑运算符"}
            : std::vector<std::string>{"All", "Operations", "Functions", "Logical operations"};
    // The texts for control 5004, the combo box of template 5001; their order counts, as whole
    // vectors are compared.
    EXPECT_EQ(DecodeDlgInit(pData, nSize), expected);
    module.Free();
    EXPECT_FALSE(AfxFindResourceData(RT_DLGINIT, 5001, pData, nSize));
}

// Every round must look like the first. Something left behind by an unload would show as a class
// still found, a file still mapped or a missing trace line.
TEST(ModuleLoad, LoadsUnloadsAndLoadsAgain) {
    TraceCapture capture;
    for (int nRound = 0; nRound < 3; ++nRound) {
        LoadedModule module(kModule);
        ASSERT_NE(module.Handle(), nullptr) << "round " << nRound;
        EXPECT_NE(CRuntimeClass::FromName("CExpressionBase"), nullptr) << "round " << nRound;
        EXPECT_EQ(Load(6021), Chinese() ? "属性" : "Properties") << "round " << nRound;
        module.Free();
        // Checked apart from the free itself: a library that is still mapped would not run its
        // start-up again, and the next round would lack its first trace line.
        EXPECT_FALSE(Mapped(kModule)) << "round " << nRound;
        EXPECT_EQ(CRuntimeClass::FromName("CExpressionBase"), nullptr) << "round " << nRound;
        ExpectLines(TraceCapture::Take(), {kInitializing, kTerminating});
    }
}

// Two loads give one handle and one start-up, and the module goes with the second free. Further
// frees of the stale handle, and of null, return FALSE.
TEST(ModuleLoad, ReferencesAreCounted) {
    TraceCapture capture;
    HINSTANCE h1 = AfxLoadLibrary(kModule);
    HINSTANCE h2 = AfxLoadLibrary(kModule);
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(h1, h2);
    EXPECT_TRUE(AfxFreeLibrary(h1));
    EXPECT_TRUE(Mapped(kModule));
    EXPECT_NE(Load(6021), "");
    EXPECT_TRUE(AfxFreeLibrary(h2));
    EXPECT_FALSE(Mapped(kModule));
    EXPECT_FALSE(AfxFreeLibrary(h2));
    EXPECT_FALSE(AfxFreeLibrary(nullptr));
    ExpectLines(TraceCapture::Take(), {kInitializing, kTerminating});
}

TEST(ModuleLoad, BadPathsGiveNull) {
    // dlopen answers a null name with a handle for the main program, so returning null here is the
    // platform's own rule.
    EXPECT_EQ(AfxLoadLibrary(nullptr), nullptr);
    EXPECT_EQ(AfxLoadLibrary(""), nullptr);
    EXPECT_EQ(AfxLoadLibrary("/nonexistent/libQuorvel.so"), nullptr);
}

// A name without a folder is found beside the platform library (the window library lies
// there), and a library's exported C functions through AfxGetProcAddress while it is loaded.
TEST(ModuleLoad, ASonameIsFoundBesideThePlatformLibrary) {
    HINSTANCE h = AfxLoadLibrary(QUORVEL_WINDOW_SONAME);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(AfxGetProcAddress(h, "AfxCanShowWindows"), nullptr);
    EXPECT_EQ(AfxGetProcAddress(h, "NoSuchFunction"), nullptr);
    EXPECT_EQ(AfxGetProcAddress(nullptr, "AfxCanShowWindows"), nullptr);
    // Takes a second reference, so the single free below leaves the library loaded.
    EXPECT_EQ(AfxLoadLibrary(QUORVEL_WINDOW_SONAME), h);
    EXPECT_TRUE(AfxFreeLibrary(h));
    EXPECT_NE(AfxGetProcAddress(h, "AfxCanShowWindows"), nullptr) << "a reference is still held";
    // The last reference stays: Qt, which the window library brings in, leaks when unloaded.
}

// The probe traces from its static object and from DllMain, so the captured lines give the full
// order. They also show that its class can be found once AfxInitExtensionModule has run, and not
// before.
TEST(ModuleEntry, DllMainRunsBetweenStaticConstructionAndDestruction) {
    TraceCapture capture;
    HINSTANCE h = AfxLoadLibrary(kProbe);
    ASSERT_NE(h, nullptr);
    void* pHandle = dlopen(kProbe, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(pHandle, nullptr);
    EXPECT_EQ(dlsym(pHandle, "DllMain"), nullptr) << "DllMain stays inside its module";
    // Gives back the reference dlopen added; with it still held, AfxFreeLibrary would not unload
    // the probe and the last two trace lines would be missing.
    dlclose(pHandle);
    ASSERT_NE(CRuntimeClass::FromName("CProbe"), nullptr);
    EXPECT_TRUE(AfxFreeLibrary(h));
    EXPECT_EQ(CRuntimeClass::FromName("CProbe"), nullptr);
    ExpectLines(TraceCapture::Take(),
                {
                    {"probe_module.cpp", "probe: static object built\n"},
                    // The class is in the module's own list, not yet searched.
                    {"probe_module.cpp", "probe: attach, CProbe not found\n"},
                    {"probe_module.cpp", "probe: initialised, CProbe found\n"},
                    {"probe_module.cpp", "probe: detach\n"},
                    {"probe_module.cpp", "probe: static object destroyed\n"},
                });
}

// The lines show DllMain called with reason 1, attach, and, after its exception, with reason 0,
// detach. The load then gives null and nothing stays mapped.
TEST(ModuleEntry, AnExceptionFromDllMainRefusesTheLoad) {
    TraceCapture capture;
    EXPECT_EQ(AfxLoadLibrary(QUORVEL_THROWING_PATH), nullptr);
    EXPECT_FALSE(Mapped(QUORVEL_THROWING_PATH));
    ExpectLines(TraceCapture::Take(), {{"throwing_module.cpp", "throwing: reason 1\n"},
                                       {"throwing_module.cpp", "throwing: reason 0\n"}});
}

// The record calls made by a host outside any module's load: nothing to take over, and a
// record never initialised is left alone.
TEST(ExtensionModule, RecordCallsOutsideALoad) {
    AFX_EXTENSION_MODULE record = {};
    AfxTermExtensionModule(record);
    EXPECT_FALSE(record.bInitialized);
    // A null instance is refused and leaves the record uninitialised.
    EXPECT_FALSE(AfxInitExtensionModule(record, nullptr));
    EXPECT_FALSE(record.bInitialized);

    EXPECT_EQ(AfxGetModuleFromAddress(&record), nullptr) << "the stack is in no module";
    // Static, so that it lies in the program's own image and its address leads to the host's
    // handle; the local record above lies on the stack and gives null.
    static const int nInTheHost = 0;
    HINSTANCE hHost = AfxGetModuleFromAddress(&nInTheHost);
    ASSERT_NE(hHost, nullptr);
    ASSERT_TRUE(AfxInitExtensionModule(record, hHost));
    EXPECT_TRUE(record.bInitialized);
    EXPECT_EQ(record.hModule, hHost);
    EXPECT_EQ(record.classList.pHead, nullptr);
    EXPECT_EQ(record.pResources, nullptr);
    // Initialising the same record again also succeeds.
    EXPECT_TRUE(AfxInitExtensionModule(record, hHost));

    CDynLinkLibrary* pLink = new CDynLinkLibrary(record);
    EXPECT_EQ(pLink->m_hModule, hHost);
    EXPECT_TRUE(pLink->IsKindOf(RUNTIME_CLASS(CDynLinkLibrary)));
    // A linked record without resources does not hide the platform's own strings.
    EXPECT_EQ(Load(AFX_IDS_OK), Chinese() ? "确定" : "OK");
    AfxTermExtensionModule(record);
    EXPECT_FALSE(record.bInitialized);
    EXPECT_EQ(record.hModule, nullptr);
}

// The chain: the host's resources, then the modules in load order, then the platform's own.
// Within a module a string missing in the chosen language comes in English.
TEST(ResourceChain, HostThenModulesInLoadOrderThenPlatform) {
    EXPECT_EQ(Load(AFX_IDS_OK), Chinese() ? "确定" : "OK");
    EXPECT_EQ(Load(AFX_IDS_CANCEL), Chinese() ? "取消" : "Cancel");
    EXPECT_EQ(Load(AFX_IDS_APPLY), Chinese() ? "应用" : "Apply");

    static const char kHostCaption[] = "Host caption";
    // The size leaves out the terminating zero: 12 bytes for "Host caption". The entry is in
    // English alone, yet it is expected in the Chinese run too, so the place in the chain counts
    // before the language.
    static const AFX_RESOURCE_ENTRY hostEntries[] = {{RT_STRING, 6021, LANG_ENGLISH_US,
                                                      reinterpret_cast<const BYTE*>(kHostCaption),
                                                      sizeof kHostCaption - 1}};
    static const AFX_RESOURCE_TABLE hostTable = {hostEntries, 1};

    // The order of these two lines matters: both modules have a string 6021, and the one loaded
    // first answers until it is freed.
    LoadedModule quorvel(kModule);
    LoadedModule probe(kProbe);
    ASSERT_NE(quorvel.Handle(), nullptr);
    ASSERT_NE(probe.Handle(), nullptr);
    EXPECT_EQ(Load(6021), Chinese() ? "属性" : "Properties");
    EXPECT_EQ(Load(7001), Chinese() ? "探针字符串" : "Probe string");
    EXPECT_EQ(Load(7002), "Probe string in English only");

    AfxAddHostResources(&hostTable);
    EXPECT_EQ(Load(6021), "Host caption");
    // Left in place, the host's table would go on answering for 6021 here and in later tests.
    AfxRemoveHostResources(&hostTable);

    quorvel.Free();
    EXPECT_EQ(Load(6021), Chinese() ? "探针标题" : "Probe caption");
    // The probe has no string 6001, so it is gone with Quorvel's module although the probe is
    // still loaded.
    EXPECT_EQ(Load(6001), "");
    probe.Free();
    EXPECT_EQ(Load(7001), "");
    EXPECT_EQ(Load(AFX_IDS_OK), Chinese() ? "确定" : "OK");
}

TEST(ResourceLanguage, FollowsTheFirstSetLocaleVariable) {
    struct Case {
        const char* pszAll;
        const char* pszMessages;
        const char* pszLang;
        LANGID wExpected;
    };
    // The first variable that is set and not empty decides, in the order LC_ALL, LC_MESSAGES,
    // LANG. So "C" in LC_ALL hides a Chinese LANG, while "" is passed over. Of the Chinese names,
    // those with CN, SG or Hans select simplified Chinese; zh_TW and a bare zh give English.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, LANG_ENGLISH_US},
        {nullptr, nullptr, "zh_CN.UTF-8", LANG_CHINESE_SIMPLIFIED},
        {nullptr, nullptr, "zh_SG", LANG_CHINESE_SIMPLIFIED},
        {nullptr, nullptr, "zh_Hans_CN.UTF-8", LANG_CHINESE_SIMPLIFIED},
        {nullptr, nullptr, "zh_TW.UTF-8", LANG_ENGLISH_US},
        {nullptr, nullptr, "zh", LANG_ENGLISH_US},
        {nullptr, nullptr, "de_DE.UTF-8", LANG_ENGLISH_US},
        {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", LANG_CHINESE_SIMPLIFIED},
        {"C", "zh_CN.UTF-8", "zh_CN.UTF-8", LANG_ENGLISH_US},
        {"zh_CN.GB2312", "en_US", "en_US", LANG_CHINESE_SIMPLIFIED},
        {"", "", "zh_CN.UTF-8", LANG_CHINESE_SIMPLIFIED},
        {"", "en_GB", "zh_CN.UTF-8", LANG_ENGLISH_US},
    };
    const char* const names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // Copies, because a pointer from getenv may not survive setenv; the flags tell a variable that
    // was empty from one that was not set.
    std::string saved[3];
    bool bWasSet[3];
    for (int i = 0; i < 3; ++i) {
        const char* p = std::getenv(names[i]);
        bWasSet[i] = p != nullptr;
        saved[i] = p ? p : "";
    }
    for (const Case& c : cases) {
        const char* values[] = {c.pszAll, c.pszMessages, c.pszLang};
        for (int i = 0; i < 3; ++i)
            values[i] ? setenv(names[i], values[i], 1) : unsetenv(names[i]);
        EXPECT_EQ(AfxGetResourceLanguage(), c.wExpected)
            << "LC_ALL=" << (c.pszAll ? c.pszAll : "(unset)")
            << " LC_MESSAGES=" << (c.pszMessages ? c.pszMessages : "(unset)")
            << " LANG=" << (c.pszLang ? c.pszLang : "(unset)");
    }
    // Needed by the tests that follow, since the language is read from the environment again after
    // each change.
    for (int i = 0; i < 3; ++i)
        bWasSet[i] ? setenv(names[i], saved[i].c_str(), 1) : unsetenv(names[i]);
}

// One thread loads and unloads the module while others look up its strings and classes;
// every answer is whole: the module's text or nothing. Run under ThreadSanitizer too.
TEST(ResourceChain, LookupsWhileTheModuleComesAndGoes) {
    // Fixed before the readers start, so that they compare with one constant text.
    const std::string strCaption = Chinese() ? "属性" : "Properties";
    std::atomic<bool> bDone{false};
    std::atomic<int> nBad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!bDone) {
                CString str;
                const BOOL bFound = str.LoadString(6021);
                // Found must mean the complete text, and not found an empty string; anything
                // between the two counts as bad.
                if (bFound ? str.str() != strCaption : !str.IsEmpty())
                    ++nBad;
                // The platform's own string has to be there at every moment, whatever the module
                // is doing.
                if (Load(AFX_IDS_OK).empty())
                    ++nBad;
                // The result is not used: the module may be unloaded at once, and the pointer
                // would then lead nowhere.
                CRuntimeClass::FromName("CValue");
            }
        });
    for (int nRound = 0; nRound < 20; ++nRound) {
        HINSTANCE h = AfxLoadLibrary(kModule);
        // EXPECT rather than ASSERT: returning here would destroy threads that are still running,
        // which ends the program through std::terminate.
        EXPECT_NE(h, nullptr);
        EXPECT_TRUE(AfxFreeLibrary(h));
    }
    bDone = true;
    for (std::thread& t : readers)
        t.join();
    // Read after the joins, when no reader can still add to it.
    EXPECT_EQ(nBad, 0);
}

// A host linked to the module at build time: the module's two lines come around main.
TEST(LinkedHost, TraceLinesComeAroundMain) {
    // The order of the redirections matters: stderr goes to the pipe first, then stdout is
    // discarded, so just the trace lines and the host's "main" line arrive.
    const std::string strCommand =
        std::string("QUORVEL_TRACE=1 '") + QUORVEL_LINKED_HOST_PATH + "' 2>&1 >/dev/null";
    FILE* pPipe = popen(strCommand.c_str(), "r");
    ASSERT_NE(pPipe, nullptr);
    std::vector<std::string> lines;
    char buffer[512];
    // fgets keeps the newline, which the expected texts include.
    while (std::fgets(buffer, sizeof buffer, pPipe))
        lines.emplace_back(buffer);
    const int nStatus = pclose(pPipe);
    EXPECT_EQ(nStatus, 0) << "the host did not find the module's classes and strings";
    // The host evaluates 1+x with x = 2, hence "main 3"; its line has no file name and must match
    // exactly.
    ExpectLines(lines, {kInitializing, {"", "main 3\n"}, kTerminating});
}
