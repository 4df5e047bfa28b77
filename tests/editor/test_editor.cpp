// The formula editor through CExpression::EditExpression, with the module's own resources,
// driven with real key and mouse events in the language of the environment.
#include "WindowTestSupport.h"
#include "editor/ExpressionPage.h"
#include "interface/Expression.h"
#include "platform/Resource.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

// Array allocations are numbered while a test asks for it, so that the help buffers can be
// followed from their allocation to their release.
namespace {

struct ArrayBlock {
    std::size_t nSize;
    long nSerial;
};

struct ArrayAllocations {
    bool bTracking = false;
    long nNextSerial = 0;
    std::unordered_map<void*, ArrayBlock>* pLive = nullptr;
    std::set<long>* pFreed = nullptr;
};

ArrayAllocations g_arrays;

} // namespace

void* operator new[](std::size_t nSize) {
    void* p = std::malloc(nSize ? nSize : 1);
    if (!p)
        throw std::bad_alloc();
    if (g_arrays.bTracking) {
        g_arrays.bTracking = false;
        (*g_arrays.pLive)[p] = {nSize, g_arrays.nNextSerial++};
        g_arrays.bTracking = true;
    }
    return p;
}

void operator delete[](void* p) noexcept {
    if (g_arrays.bTracking && p) {
        g_arrays.bTracking = false;
        if (auto it = g_arrays.pLive->find(p); it != g_arrays.pLive->end()) {
            g_arrays.pFreed->insert(it->second.nSerial);
            g_arrays.pLive->erase(it);
        }
        g_arrays.bTracking = true;
    }
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    operator delete[](p);
}

namespace {

bool Chinese() {
    return AfxGetResourceLanguage() == LANG_CHINESE_SIMPLIFIED;
}

struct Entry {
    UINT nID;
    const char* pszList;
    const char* pszHelp;
};

// The catalogue in the order the sorted function list shows it.
const std::vector<Entry>& Catalogue() {
    static const std::vector<Entry> english = {
        {6002, "-", "Operator"},
        {6019, "!", "!x return 1 or 0"},
        {6005, "()", "Parentheses"},
        {6003, "*", "Operator"},
        {6004, "/", "Operator"},
        {6016, "^", "x^y"},
        {6001, "+", "Operator"},
        {6017, "<", "x<y return 1 or 0"},
        {6018, ">", "x>y return 1 or 0"},
        {6014, "acos()", "acos(Expression)"},
        {6013, "asin()", "asin(Expression)"},
        {6015, "atan()", "atan(Expression)"},
        {6007, "cos()", "cos(Expression)"},
        {6009, "ctan()", "ctan(Expression)"},
        {6011, "exp()", "exp(Expression)"},
        {6020, "fabs()", "fabs(Expression)"},
        {6022, "int()", "\nint(Expression)"},
        {6012, "log()", "log(Expression)"},
        {6006, "sin()", "sin(Expression)"},
        {6010, "sqrt()", "sqrt(Expression)"},
        {6008, "tan()", "tan(Expression)"},
    };
    static const std::vector<Entry> chinese = {
        {6002, "-", "减号运算符"},
        {6005, "()", "括号运算符"},
        {6003, "*", "乘号运算符"},
        {6004, "/", "除号运算符"},
        {6001, "+", "加号运算符"},
        {6016, "乘方", "^;\n格式：x^y（x的y次方）"},
        {6018, "大于号", ">;\n格式：x>y（x大于y时返回1，x小于或等于y时返回0）"},
        {6012, "对数", "log();\n格式：log(表达式)"},
        {6014, "反余弦", "acos();\n格式：acos(表达式)"},
        {6015, "反正切", "atan();\n格式：atan(表达式)"},
        {6013, "反正弦", "asin();\n格式：asin(表达式)"},
        {6019, "非运算", "!;\n格式：!x（将x值取非运算，当x为非零值时返回0，x为零时返回1）"},
        {6020, "绝对值", "fabs();\n格式：fabs(表达式)"},
        {6010, "平方根", "sqrt();\n格式：sqrt(表达式)"},
        {6022, "取整", "int();\n格式：int(表达式)"},
        {6017, "小于号", "<;\n格式：x<y（x小于y时返回1，x大于或等于y时返回0）"},
        {6009, "余切", "ctan();\n格式：ctan(表达式)"},
        {6007, "余弦", "cos();\n格式：cos(表达式)"},
        {6008, "正切", "tan();\n格式：tan(表达式)"},
        {6006, "正弦", "sin();\n格式：sin(表达式)"},
        {6011, "指数", "exp();\n格式：exp(表达式)"},
    };
    return Chinese() ? chinese : english;
}

const Entry& EntryOf(UINT nID) {
    for (const Entry& entry : Catalogue())
        if (entry.nID == nID)
            return entry;
    throw std::out_of_range("no such entry");
}

// The entries of a category, in the order shown.
std::vector<std::string> CategoryList(int nCategory) {
    static const std::set<UINT> groups[] = {
        {6001, 6002, 6003, 6004, 6005, 6016},
        {6006, 6007, 6022, 6008, 6009, 6010, 6011, 6012, 6013, 6014, 6015, 6020},
        {6017, 6018, 6019}};
    std::vector<std::string> texts;
    for (const Entry& entry : Catalogue())
        if (nCategory == 0 || groups[nCategory - 1].count(entry.nID))
            texts.push_back(entry.pszList);
    return texts;
}

std::vector<std::string> Texts(const QListWidget* pList) {
    std::vector<std::string> texts;
    for (int i = 0; i < pList->count(); ++i)
        texts.push_back(pList->item(i)->text().toStdString());
    return texts;
}

int RowOf(const QListWidget* pList, const char* pszText) {
    for (int i = 0; i < pList->count(); ++i)
        if (pList->item(i)->text() == QString::fromUtf8(pszText))
            return i;
    return -1;
}

// The editor's windows while it is shown.
struct Editor {
    QDialog* pSheet;
    CExpressionPage* pPage;
    QPlainTextEdit* pEdit;
    QListWidget* pFunctions;
    QListWidget* pVariables;
    QComboBox* pCategory;
    QLabel* pComment;

    void DoubleClickFunction(UINT nID) {
        const int nRow = RowOf(pFunctions, EntryOf(nID).pszList);
        ASSERT_GE(nRow, 0) << "entry " << nID;
        DoubleClickItem(pFunctions, nRow);
    }
    void ChooseCategory(int nIndex) {
        pCategory->setFocus();
        while (pCategory->currentIndex() < nIndex)
            QTest::keyClick(pCategory, Qt::Key_Down);
        while (pCategory->currentIndex() > nIndex)
            QTest::keyClick(pCategory, Qt::Key_Up);
    }
    // The caret in bytes, checked against what the field shows: no selection, and the
    // caret standing after the characters of those bytes.
    int Caret() const {
        int nStart = -1, nEnd = -1;
        pPage->m_editExpression.GetSel(nStart, nEnd);
        EXPECT_EQ(nStart, nEnd) << "nothing is selected";
        const QByteArray text = pEdit->toPlainText().toUtf8();
        EXPECT_EQ(pEdit->textCursor().position(), QString::fromUtf8(text.left(nEnd)).size())
            << "the caret is shown after the characters of its bytes";
        return nEnd;
    }
    void Ok() { Button(IDOK)->click(); }
    void Cancel() { Button(IDCANCEL)->click(); }
    QPushButton* Button(int nID) const {
        return pSheet->findChild<QPushButton*>(QString::number(nID), Qt::FindDirectChildrenOnly);
    }
};

template <class T>
T* Control(QWidget* pDialog, int nID) {
    return pDialog->findChild<T*>(QString::number(nID));
}

class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pApp = MakeApplication();
        m_expr.AddVariable("zeta", 1.0);
        m_expr.AddVariable("Alpha", 2.0);
        m_expr.AddVariable("x", 3.0);
        m_expr.AddVariable("beta", CString("x*2"));
    }
    void TearDown() override { m_pApp.reset(); }

    int Edit(CString& text, std::function<void(Editor&)> action) {
        WhenModalShown([action](QDialog* pSheet) {
            Editor editor{pSheet,
                          nullptr,
                          Control<QPlainTextEdit>(pSheet, IDC_EXPRESSION),
                          Control<QListWidget>(pSheet, IDC_FUNCTION_LIST),
                          Control<QListWidget>(pSheet, IDC_VARIABLE_LIST),
                          Control<QComboBox>(pSheet, IDC_CATEGORY),
                          Control<QLabel>(pSheet, IDC_COMMENT)};
            ASSERT_TRUE(editor.pEdit && editor.pFunctions && editor.pVariables &&
                        editor.pCategory && editor.pComment);
            editor.pPage = dynamic_cast<CExpressionPage*>(
                CWnd::FromHandle(reinterpret_cast<HWND>(editor.pEdit->parentWidget())));
            ASSERT_NE(editor.pPage, nullptr);
            action(editor);
        });
        return m_expr.EditExpression(text);
    }

    std::unique_ptr<QApplication> m_pApp;
    CExpression m_expr{17};
};

TEST_F(EditorTest, FirstLook) {
    CString text = "sin(30)+x";
    const int nResult = Edit(text, [](Editor& ed) {
        EXPECT_EQ(ed.pSheet->windowTitle(), Chinese() ? "属性" : "Properties");
        auto* pTabs = ed.pSheet->findChild<QTabWidget*>();
        ASSERT_TRUE(pTabs && pTabs->count() == 1);
        EXPECT_EQ(pTabs->tabText(0), Chinese() ? "设置表达式" : "Expression");
        EXPECT_EQ(ed.Button(ID_APPLY_NOW), nullptr);
        EXPECT_EQ(ed.Button(IDOK)->text(), Chinese() ? "确定" : "OK");
        EXPECT_EQ(ed.Button(IDCANCEL)->text(), Chinese() ? "取消" : "Cancel");
        EXPECT_EQ(ed.pEdit->toPlainText(), "sin(30)+x");
        EXPECT_EQ(Texts(ed.pFunctions), CategoryList(0));
        EXPECT_EQ(ed.pFunctions->currentRow(), 0);
        EXPECT_TRUE(ed.pFunctions->item(0)->isSelected());
        EXPECT_EQ(ed.pComment->text().toStdString(), Catalogue().front().pszHelp);
        EXPECT_EQ(ed.pCategory->currentIndex(), 0);
        const std::vector<std::string> categories =
            Chinese()
                ? std::vector<std::string>{"全部", "常用运算符", "常用函数", "逻辑运算符"}
                : std::vector<std::string>{"All", "Operations", "Functions", "Logical operations"};
        ASSERT_EQ(ed.pCategory->count(), 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(ed.pCategory->itemText(i).toStdString(), categories[i]) << "item " << i;
        EXPECT_EQ(Texts(ed.pVariables), (std::vector<std::string>{"Alpha", "beta", "x", "zeta"}));
        EXPECT_EQ(ed.pVariables->currentRow(), -1) << "no variable is selected";
        ed.Cancel();
    });
    EXPECT_EQ(nResult, 0);
}

TEST_F(EditorTest, EachCategoryShowsItsEntriesFirstSelected) {
    CString text;
    Edit(text, [](Editor& ed) {
        struct Case {
            int nCategory;
            std::size_t nCount;
        };
        for (const Case& c : {Case{3, 3}, Case{1, 6}, Case{2, 12}, Case{0, 21}, Case{3, 3}}) {
            ed.ChooseCategory(c.nCategory);
            const std::vector<std::string> expected = CategoryList(c.nCategory);
            EXPECT_EQ(expected.size(), c.nCount);
            EXPECT_EQ(Texts(ed.pFunctions), expected) << "category " << c.nCategory;
            EXPECT_EQ(ed.pFunctions->currentRow(), 0) << "category " << c.nCategory;
            const int nFirst = RowOf(ed.pFunctions, expected.front().c_str());
            ASSERT_EQ(nFirst, 0);
            EXPECT_EQ(ed.pComment->text().toStdString(),
                      [&] {
                          for (const Entry& entry : Catalogue())
                              if (expected.front() == entry.pszList)
                                  return std::string(entry.pszHelp);
                          return std::string();
                      }())
                << "category " << c.nCategory;
        }
        ed.Cancel();
    });
}

TEST_F(EditorTest, HelpTextFollowsTheSelectedItem) {
    CString text;
    Edit(text, [](Editor& ed) {
        // From the last item up, so that every click changes the selection.
        for (int nRow = ed.pFunctions->count() - 1; nRow >= 0; --nRow) {
            ClickItem(ed.pFunctions, nRow);
            const Entry& entry = Catalogue()[static_cast<std::size_t>(nRow)];
            EXPECT_EQ(ed.pFunctions->item(nRow)->text().toStdString(), entry.pszList);
            EXPECT_EQ(ed.pComment->text().toStdString(), entry.pszHelp)
                << "row " << nRow << " (" << entry.pszList << ")";
        }
        ed.Cancel();
    });
}

TEST_F(EditorTest, DoubleClickInsertsAtTheCaret) {
    const std::string longText = [] {
        std::string s;
        while (s.size() < 70000)
            s += "1+";
        return s;
    }();
    struct Case {
        std::string text;
        bool bCaretAtEnd;
        UINT nEntry;
        std::string expected;
        int nCaret;
    };
    const Case cases[] = {
        {"1+", true, 6006, "1+sin()", 6},
        {"x", false, 6001, "+x", 1},
        {"", true, 6005, "()", 1},
        {"2", true, 6017, "2<", 2},
        {"9", false, 6022, "int()9", 4},
        {"中文+", true, 6005, "中文+()", 8},
        {"中文", false, 6010, "sqrt()中文", 5},
        {longText, true, 6006, longText + "sin()", 70004},
    };
    for (const Case& c : cases) {
        CString text(c.text.c_str());
        int nCaret = -1;
        const int nResult = Edit(text, [&](Editor& ed) {
            QTest::keyClick(ed.pEdit, c.bCaretAtEnd ? Qt::Key_End : Qt::Key_Home,
                            Qt::ControlModifier);
            ed.DoubleClickFunction(c.nEntry);
            nCaret = ed.Caret();
            ed.Ok();
        });
        const std::string shown = c.text.size() > 20 ? c.text.substr(0, 20) + "..." : c.text;
        EXPECT_TRUE(nResult == 1 && text.str() == c.expected && nCaret == c.nCaret)
            << "text \"" << shown << "\" with the caret at its "
            << (c.bCaretAtEnd ? "end" : "start") << ", entry " << c.nEntry << ": expected \""
            << c.expected.substr(0, 30) << "\" caret " << c.nCaret << ", got result " << nResult
            << " \"" << text.str().substr(0, 30) << "\" caret " << nCaret;
    }
}

TEST_F(EditorTest, DoubleClickOnAVariableInsertsItsName) {
    CString text = "2*";
    Edit(text, [](Editor& ed) {
        QTest::keyClick(ed.pEdit, Qt::Key_End, Qt::ControlModifier);
        DoubleClickItem(ed.pVariables, RowOf(ed.pVariables, "x"));
        EXPECT_EQ(ed.Caret(), 3);
        ed.Ok();
    });
    EXPECT_EQ(text, "2*x");
}

TEST_F(EditorTest, ASelectionIsNotReplaced) {
    CString text = "abc";
    Edit(text, [](Editor& ed) {
        QTest::keyClick(ed.pEdit, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(ed.pEdit, Qt::Key_Right);
        QTest::keyClick(ed.pEdit, Qt::Key_Right, Qt::ShiftModifier);
        ASSERT_EQ(ed.pEdit->textCursor().selectedText(), "b");
        ed.DoubleClickFunction(6001);
        EXPECT_EQ(ed.Caret(), 3);
        ed.Ok();
    });
    EXPECT_EQ(text, "ab+c");
}

TEST_F(EditorTest, TypedTextSurvivesDoubleClicksAndCategoryChanges) {
    CString text;
    Edit(text, [](Editor& ed) {
        QTest::keyClicks(ed.pEdit, "2*");
        ed.ChooseCategory(3);
        DoubleClickItem(ed.pVariables, RowOf(ed.pVariables, "x"));
        QTest::keyClicks(ed.pEdit, "+");
        ed.ChooseCategory(2);
        ed.DoubleClickFunction(6007);
        QTest::keyClicks(ed.pEdit, "60");
        ed.ChooseCategory(0);
        EXPECT_EQ(ed.pEdit->toPlainText(), "2*x+cos(60)");
        ed.Ok();
    });
    EXPECT_EQ(text, "2*x+cos(60)");
}

TEST_F(EditorTest, OkWithoutChangeGivesTheTextBackAndLeavesTheFormula) {
    ASSERT_EQ(m_expr.SetExpression("1+1"), -1);
    CString text = "sin(30)+正弦";
    EXPECT_EQ(Edit(text, [](Editor& ed) { ed.Ok(); }), 1);
    EXPECT_EQ(text, "sin(30)+正弦");
    text = "2+2";
    EXPECT_EQ(Edit(text,
                   [](Editor& ed) {
                       QTest::keyClicks(ed.pEdit, "7");
                       ed.Ok();
                   }),
              1);
    EXPECT_EQ(text, "72+2");
    double value = 0;
    EXPECT_EQ(m_expr.GetValue(value), 0);
    EXPECT_EQ(value, 2.0) << "the editor never sets the formula";
}

TEST_F(EditorTest, CancelEscapeAndCloseLeaveTheText) {
    const std::function<void(Editor&)> closers[] = {
        [](Editor& ed) { ed.Cancel(); },
        [](Editor& ed) { QTest::keyClick(ed.pFunctions, Qt::Key_Escape); },
        [](Editor& ed) { ed.pSheet->close(); }};
    for (std::size_t i = 0; i < std::size(closers); ++i) {
        CString text = "x+中";
        const int nResult = Edit(text, [&](Editor& ed) {
            QTest::keyClicks(ed.pEdit, "99");
            ed.DoubleClickFunction(6006);
            closers[i](ed);
        });
        EXPECT_TRUE(nResult == 0 && text == "x+中")
            << "closing way " << i << ": got " << nResult << " \"" << text.str() << "\"";
    }
}

TEST_F(EditorTest, EveryHelpBufferIsFreedOnceAndNoneIsLeftBehind) {
    std::unordered_map<void*, ArrayBlock> live;
    std::set<long> freed;
    g_arrays = ArrayAllocations{true, 0, &live, &freed};
    std::set<long> seen;
    CString text;
    Edit(text, [&](Editor& ed) {
        // Every item carries a live block of at least 256 bytes, and the buffers of every
        // earlier fill are freed by now.
        auto sample = [&] {
            for (int i = 0; i < ed.pFunctions->count(); ++i) {
                auto it = live.find(ed.pPage->m_listFunction.GetItemDataPtr(i));
                ASSERT_TRUE(it != live.end() && it->second.nSize >= 256) << "row " << i;
                seen.insert(it->second.nSerial);
            }
            std::size_t nLive = 0;
            for (long nSerial : seen)
                nLive += freed.count(nSerial) == 0;
            EXPECT_EQ(nLive, static_cast<std::size_t>(ed.pFunctions->count()))
                << "category " << ed.pCategory->currentIndex();
        };
        sample();
        for (int nCategory : {1, 2, 3, 2, 1, 0}) {
            ed.ChooseCategory(nCategory);
            sample();
        }
        ed.Ok();
    });
    g_arrays.bTracking = false;
    EXPECT_EQ(seen.size(), 21u + 6 + 12 + 3 + 12 + 6 + 21u);
    for (long nSerial : seen)
        EXPECT_EQ(freed.count(nSerial), 1u) << "buffer " << nSerial << " is freed";
}

TEST_F(EditorTest, WithoutVariablesOrSelectionNothingHappens) {
    CExpression empty(17);
    CString text = "1+";
    WhenModalShown([](QDialog* pSheet) {
        auto* pVariables = Control<QListWidget>(pSheet, IDC_VARIABLE_LIST);
        auto* pEdit = Control<QPlainTextEdit>(pSheet, IDC_EXPRESSION);
        auto* pComment = Control<QLabel>(pSheet, IDC_COMMENT);
        EXPECT_EQ(pVariables->count(), 0);
        auto* pPage = dynamic_cast<CExpressionPage*>(
            CWnd::FromHandle(reinterpret_cast<HWND>(pEdit->parentWidget())));
        ASSERT_NE(pPage, nullptr);
        const QString comment = pComment->text();
        pPage->m_listFunction.SetCurSel(-1);
        pPage->OnDblclkFunctionList();
        pPage->OnDblclkVariableList();
        pPage->OnSelchangeFunctionList();
        EXPECT_EQ(pEdit->toPlainText(), "1+");
        EXPECT_EQ(pComment->text(), comment);
        pSheet->findChild<QPushButton*>(QString::number(IDOK))->click();
    });
    EXPECT_EQ(empty.EditExpression(text), 1);
    EXPECT_EQ(text, "1+");
}

// A host's own entry with a help text far beyond 255 bytes, with Chinese characters.
const std::string& LongEntry() {
    static const std::string entry = [] {
        std::string s = "long;";
        for (int i = 0; i < 40; ++i)
            s += "长帮助文本;";
        return s + "end";
    }();
    return entry;
}

const AFX_RESOURCE_ENTRY kHostEntries[] = {{RT_STRING, 7001, LANG_ENGLISH_US,
                                            reinterpret_cast<const BYTE*>(LongEntry().data()),
                                            static_cast<DWORD>(LongEntry().size())}};
const AFX_RESOURCE_TABLE kHostTable = {kHostEntries, 1};

TEST(CatalogueTest, AHelpTextLongerThan255BytesIsKeptWhole) {
    AfxAddHostResources(&kHostTable);
    {
        CExpressionPage page;
        page.AddCatalogueEntry(7001);
        page.AddCatalogueEntry(6021);
        page.AddCatalogueEntry(59999);
        ASSERT_EQ(page.GetHelpBuffers().size(), 1u) << "6021 and a missing id add nothing";
        const std::string help = LongEntry().substr(5);
        ASSERT_GT(help.size(), 255u);
        EXPECT_EQ(std::string(page.GetHelpBuffers().front()), help);
        page.ClearFunctionList();
        EXPECT_EQ(page.GetHelpBuffers().size(), 1u) << "a list without a window is left alone";
    }
    AfxRemoveHostResources(&kHostTable);
}

TEST(EditorWithoutDisplayTest, EditExpressionReturnsZeroAndLeavesTheText) {
    const NoDisplay noDisplay;
    CExpression expr(17);
    CString text = "1+2";
    EXPECT_EQ(expr.EditExpression(text), 0);
    EXPECT_EQ(text, "1+2");
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

void TypeAndConfirm() {
    WhenModalShown([](QDialog* pSheet) {
        QTest::keyClicks(Control<QPlainTextEdit>(pSheet, IDC_EXPRESSION), "+1");
        pSheet->findChild<QPushButton*>(QString::number(IDOK))->click();
    });
}

TEST(EditorWithoutApplicationTest, AHostWithoutQtWorks) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    qAddPreRoutine(TypeAndConfirm);
    CExpression expr(17);
    CString text = "5";
    EXPECT_EQ(expr.EditExpression(text), 1);
    EXPECT_EQ(text, "+15") << "the caret starts at the beginning of the text";
}

} // namespace
