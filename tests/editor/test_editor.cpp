// The formula editor through CExpression::EditExpression, with the module's own resources,
// driven with real key and mouse events in the language of the environment.
#include "WindowTestSupport.h"
#include "editor/ExpressionPage.h"
#include "interface/Expression.h"
#include "platform/Resource.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QTranslator>

// Array allocations are numbered while a test asks for it, so that the help buffers can be
// followed from their allocation to their release.
// Qt's strings in gtest's messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& str, std::ostream* pOut) {
    *pOut << '"' << str.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

// What is kept about one live array: its size, and a serial that stays distinct even when malloc
// hands out the same address again after a release.
struct ArrayBlock {
    std::size_t nSize;
    long nSerial;
};

// The two containers belong to the test that turns tracking on, which has to set both pointers
// first: the operators below follow them without a check whenever bTracking is true.
struct ArrayAllocations {
    bool bTracking = false;
    long nNextSerial = 0;
    // Keyed by the block's address, which is unique only among live blocks; on release the serial
    // moves to pFreed and the address leaves this map.
    std::unordered_map<void*, ArrayBlock>* pLive = nullptr;
    std::set<long>* pFreed = nullptr;
};

ArrayAllocations g_arrays;

} // namespace

// Replaces the array form of new for the whole test program. A block gets a serial only while
// bTracking is true, so allocations outside that span cost one extra test and nothing else.
void* operator new[](std::size_t nSize) {
    // A request for zero bytes asks for one instead, because malloc(0) may return null, which the
    // next line would take for exhausted memory.
    void* p = std::malloc(nSize ? nSize : 1);
    if (!p)
        throw std::bad_alloc();
    if (g_arrays.bTracking) {
        // Tracking is off while the map is changed: an array allocation made by the map itself
        // would otherwise enter this operator again in the middle of its own insertion.
        g_arrays.bTracking = false;
        (*g_arrays.pLive)[p] = {nSize, g_arrays.nNextSerial++};
        g_arrays.bTracking = true;
    }
    return p;
}

// Records the release before the memory is given back. Null is passed straight to free, which
// accepts it.
void operator delete[](void* p) noexcept {
    if (g_arrays.bTracking && p) {
        g_arrays.bTracking = false;
        // A block allocated before tracking began is not in the map; it is freed without a record
        // rather than counted as one of the followed buffers.
        if (auto it = g_arrays.pLive->find(p); it != g_arrays.pLive->end()) {
            g_arrays.pFreed->insert(it->second.nSerial);
            g_arrays.pLive->erase(it);
        }
        g_arrays.bTracking = true;
    }
    std::free(p);
}

// The compiler may choose the sized form for a delete[] expression; forwarding it keeps both forms
// on the same record and the same free.
void operator delete[](void* p, std::size_t) noexcept {
    operator delete[](p);
}

namespace {

// Decides which expected texts apply throughout the tests. It asks the resource module, so
// expectation and editor follow the same language choice.
bool Chinese() {
    return AfxGetResourceLanguage() == LANG_CHINESE_SIMPLIFIED;
}

// One expected row of the function list. The id is the same in both languages, while the list text
// and the help differ, so tests name an entry by id and look its text up.
struct Entry {
    UINT nID;
    const char* pszList;
    const char* pszHelp;
};

// The catalogue in the order the sorted function list shows it.
const std::vector<Entry>& Catalogue() {
    // The order of the rows is part of the expectation: tests use a row number of the unfiltered
    // list as an index into this table. A new entry has to go where the list sorts it, in both
    // tables.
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
        {6015, "atg()", "atg(Expression)"},
        {6007, "cos()", "cos(Expression)"},
        {6009, "ctg()", "ctg(Expression)"},
        {6011, "exp()", "exp(Expression)"},
        {6020, "fabs()", "fabs(Expression)"},
        {6022, "int()", "\nint(Expression)"},
        {6012, "log()", "log(Expression)"},
        {6006, "sin()", "sin(Expression)"},
        {6010, "sqrt()", "sqrt(Expression)"},
        {6008, "tg()", "tg(Expression)"},
    };
    // The same 21 ids as in the English table, but sorted by their Chinese texts, so a given row
    // number stands for different entries in the two languages. "sin()" is row 18 in English and
    // "正弦" row 19 here.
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
        {6015, "反正切", "atg();\n格式：atg(表达式)"},
        {6013, "反正弦", "asin();\n格式：asin(表达式)"},
        {6019, "非运算", "!;\n格式：!x（将x值取非运算，当x为非零值时返回0，x为零时返回1）"},
        {6020, "绝对值", "fabs();\n格式：fabs(表达式)"},
        {6010, "平方根", "sqrt();\n格式：sqrt(表达式)"},
        {6022, "取整", "int();\n格式：int(表达式)"},
        {6017, "小于号", "<;\n格式：x<y（x小于y时返回1，x大于或等于y时返回0）"},
        {6009, "余切", "ctg();\n格式：ctg(表达式)"},
        {6007, "余弦", "cos();\n格式：cos(表达式)"},
        {6008, "正切", "tg();\n格式：tg(表达式)"},
        {6006, "正弦", "sin();\n格式：sin(表达式)"},
        {6011, "指数", "exp();\n格式：exp(表达式)"},
    };
    // Chosen at every call, while the two tables are built once each and stay in place, so
    // references to their entries remain valid.
    return Chinese() ? chinese : english;
}

// What the comment field shows for an entry: its help text, then its second paragraph.
std::string ShownHelp(const Entry& entry) {
    // The second paragraph is a string resource of its own, whose id is the entry's id plus a
    // fixed offset. EXPECT is used because ASSERT cannot leave a function that returns a value.
    CString more;
    EXPECT_TRUE(more.LoadString(entry.nID + IDS_MORE_HELP)) << "entry " << entry.nID;
    EXPECT_GT(more.GetLength(), 0);
    return std::string(entry.pszHelp) + "\n\n" + more.str();
}

// Finds an entry by id in the current language. An unknown id throws, since there is no entry to
// return a reference to; that would be a mistake in the test's own data.
const Entry& EntryOf(UINT nID) {
    for (const Entry& entry : Catalogue())
        if (entry.nID == nID)
            return entry;
    throw std::out_of_range("no such entry");
}

// The way back from a text shown in the list to its entry. It matches the whole text exactly and
// works because no two entries of one language share a list text.
const Entry& EntryOfList(const std::string& list) {
    for (const Entry& entry : Catalogue())
        if (list == entry.pszList)
            return entry;
    throw std::out_of_range("no such entry");
}

// The entries of a category, in the order shown.
std::vector<std::string> CategoryList(int nCategory) {
    // Indexed by category minus one, since category 0 stands for all entries and has no set. The
    // sets hold 6, 12 and 3 ids, which together are the 21 of the catalogue. Only categories 0 to
    // 3 may be asked for here.
    static const std::set<UINT> groups[] = {
        {6001, 6002, 6003, 6004, 6005, 6016},
        {6006, 6007, 6022, 6008, 6009, 6010, 6011, 6012, 6013, 6014, 6015, 6020},
        {6017, 6018, 6019}};
    std::vector<std::string> texts;
    // Walking the catalogue rather than the set keeps the shown order; the set is ordered by id,
    // which is not how the list is sorted.
    for (const Entry& entry : Catalogue())
        if (nCategory == 0 || groups[nCategory - 1].count(entry.nID))
            texts.push_back(entry.pszList);
    return texts;
}

// Reads the rows as they stand in the widget, top to bottom, so a comparison checks order and
// content together.
std::vector<std::string> Texts(const QListWidget* pList) {
    std::vector<std::string> texts;
    for (int i = 0; i < pList->count(); ++i)
        texts.push_back(pList->item(i)->text().toStdString());
    return texts;
}

// Returns the first row whose text matches exactly, or -1. A caller that goes on to click needs a
// real row, because item(-1) gives no item to scroll to.
int RowOf(const QListWidget* pList, const char* pszText) {
    for (int i = 0; i < pList->count(); ++i)
        if (pList->item(i)->text() == QString::fromUtf8(pszText))
            return i;
    return -1;
}

// The editor's windows while it is shown.
struct Editor {
    QDialog* pSheet;
    // The page object behind the widgets, for what a widget cannot tell: the caret in bytes, the
    // item data and the cue banner. It is null until EditorTest::Edit has found it.
    CExpressionPage* pPage;
    QPlainTextEdit* pEdit;
    QListWidget* pFunctions;
    QListWidget* pVariables;
    QComboBox* pCategory;
    QPlainTextEdit* pComment;
    QLabel* pResult;
    QLineEdit* pFilter;

    // Takes an id so that one test serves both languages. The entry has to be in the list at that
    // moment: a category or filter that hides it makes the row -1 and fails the check.
    void DoubleClickFunction(UINT nID) {
        const int nRow = RowOf(pFunctions, EntryOf(nID).pszList);
        // This leaves just this method when it fails; the calling test goes on with nothing
        // inserted.
        ASSERT_GE(nRow, 0) << "entry " << nID;
        DoubleClickItem(pFunctions, nRow);
    }
    // Moves through the box one arrow key at a time, so every category on the way is shown too:
    // going from 0 to 3 fills the list for 1 and 2 first. The index has to exist in the box, as
    // the loops end when it is reached.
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
        // Both start at -1, so that a call that set neither would show up as a caret no test
        // expects.
        int nStart = -1, nEnd = -1;
        pPage->m_editExpression.GetSel(nStart, nEnd);
        EXPECT_EQ(nStart, nEnd) << "nothing is selected";
        const QByteArray text = pEdit->toPlainText().toUtf8();
        // The page counts bytes of UTF-8 and the widget counts UTF-16 units. In "中文+()" a caret at
        // byte 8 follows two characters of three bytes each, "+" and "(", so the widget has to
        // report position 4.
        EXPECT_EQ(pEdit->textCursor().position(), QString::fromUtf8(text.left(nEnd)).size())
            << "the caret is shown after the characters of its bytes";
        return nEnd;
    }
    void Ok() { Button(IDOK)->click(); }
    void Cancel() { Button(IDCANCEL)->click(); }
    // Looks among the sheet's direct children, where its own buttons are, and returns null for a
    // button that is absent; FirstLook uses that to check that there is no Apply button.
    QPushButton* Button(int nID) const {
        return pSheet->findChild<QPushButton*>(QString::number(nID), Qt::FindDirectChildrenOnly);
    }
};

// Finds a control by its numeric id, which is its Qt object name in decimal. The search goes
// through all levels below the dialog and gives null if the id is absent or the widget is of
// another type.
template <class T>
T* Control(QWidget* pDialog, int nID) {
    return pDialog->findChild<T*>(QString::number(nID));
}

// Gives each test a fresh application and an expression object with four variables, and runs the
// editor on that object. The test body calls Edit, and its checks run inside the modal loop that
// EditExpression starts.
class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pApp = MakeApplication();
        // Added out of order and with mixed case, so that the expected list Alpha, beta, x, zeta
        // shows a sort that ignores case.
        m_expr.AddVariable("zeta", 1.0);
        m_expr.AddVariable("Alpha", 2.0);
        m_expr.AddVariable("x", 3.0);
        // A variable given by a formula: with x at 3 it is worth 6, which the tests of the result
        // line rely on.
        m_expr.AddVariable("beta", CString("x*2"));
    }
    // Destroys the application before the expression object; leaving both to the destructor would
    // take them in the opposite order. It also leaves no application instance behind for the tests
    // that need none.
    void TearDown() override { m_pApp.reset(); }

    // The action is armed before EditExpression is called, because that call does not return until
    // the sheet is closed. The result is 1 after OK and 0 after a cancel; an action that leaves
    // the sheet open gets 0, as WhenModalShown then rejects it.
    int Edit(CString& text, std::function<void(Editor&)> action) {
        WhenModalShown([action](QDialog* pSheet) {
            Editor editor{pSheet,
                          nullptr,
                          Control<QPlainTextEdit>(pSheet, IDC_EXPRESSION),
                          Control<QListWidget>(pSheet, IDC_FUNCTION_LIST),
                          Control<QListWidget>(pSheet, IDC_VARIABLE_LIST),
                          Control<QComboBox>(pSheet, IDC_CATEGORY),
                          Control<QPlainTextEdit>(pSheet, IDC_COMMENT),
                          Control<QLabel>(pSheet, IDC_RESULT),
                          Control<QLineEdit>(pSheet, IDC_FILTER)};
            // A failure here leaves the lambda alone, not the test. The sheet is still open then,
            // so WhenModalShown cancels it and Edit returns 0.
            ASSERT_TRUE(editor.pEdit && editor.pFunctions && editor.pVariables &&
                        editor.pCategory && editor.pComment && editor.pResult && editor.pFilter);
            // The page is reached through the window that holds the formula field: the widget
            // pointer serves as the window handle, and the cast gives null if the object behind it
            // is of another class.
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

// Checks the texts and the starting state in one go, before any input. The variable rows also fix
// the format: "=" before a number, ":=" before a formula.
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
        // Current row and selection are separate in Qt: a row can be current without being
        // selected, so both are checked.
        EXPECT_EQ(ed.pFunctions->currentRow(), 0);
        EXPECT_TRUE(ed.pFunctions->item(0)->isSelected());
        EXPECT_EQ(ed.pComment->toPlainText().toStdString(), ShownHelp(Catalogue().front()));
        EXPECT_EQ(ed.pCategory->currentIndex(), 0);
        const std::vector<std::string> categories =
            Chinese()
                ? std::vector<std::string>{"全部", "常用运算符", "常用函数", "逻辑运算符"}
                : std::vector<std::string>{"All", "Operations", "Functions", "Logical operations"};
        ASSERT_EQ(ed.pCategory->count(), 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(ed.pCategory->itemText(i).toStdString(), categories[i]) << "item " << i;
        EXPECT_EQ(Texts(ed.pVariables),
                  (std::vector<std::string>{"Alpha = 2", "beta := x*2", "x = 3", "zeta = 1"}));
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
        // The order moves both up and down and comes back to 3, so a list left over from an
        // earlier fill would show. Starting at 0, the keys go down to 3, up to 1, down to 2, up to
        // 0 and down to 3 again.
        for (const Case& c : {Case{3, 3}, Case{1, 6}, Case{2, 12}, Case{0, 21}, Case{3, 3}}) {
            ed.ChooseCategory(c.nCategory);
            const std::vector<std::string> expected = CategoryList(c.nCategory);
            // Checks the test's own table rather than the editor, so that a mistyped set of ids
            // cannot make a wrong list look right.
            EXPECT_EQ(expected.size(), c.nCount);
            EXPECT_EQ(Texts(ed.pFunctions), expected) << "category " << c.nCategory;
            EXPECT_EQ(ed.pFunctions->currentRow(), 0) << "category " << c.nCategory;
            // Row 0 is the first to carry the expected text, so the help compared next belongs to
            // the selected row.
            const int nFirst = RowOf(ed.pFunctions, expected.front().c_str());
            ASSERT_EQ(nFirst, 0);
            EXPECT_EQ(ed.pComment->toPlainText().toStdString(),
                      ShownHelp(EntryOfList(expected.front())))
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
            // The row can serve as an index because the sheet opens with all categories and an
            // empty filter, the one state in which list and catalogue match row by row.
            const Entry& entry = Catalogue()[static_cast<std::size_t>(nRow)];
            EXPECT_EQ(ed.pFunctions->item(nRow)->text().toStdString(), entry.pszList);
            EXPECT_EQ(ed.pComment->toPlainText().toStdString(), ShownHelp(entry))
                << "row " << nRow << " (" << entry.pszList << ")";
        }
        ed.Cancel();
    });
}

TEST_F(EditorTest, DoubleClickInsertsAtTheCaret) {
    // Builds 70000 bytes, 35000 times "1+". Positions in this text go beyond 65535, so one kept in
    // 16 bits anywhere on the way would come out wrong.
    const std::string longText = [] {
        std::string s;
        while (s.size() < 70000)
            s += "1+";
        return s;
    }();
    // The caret is expected in bytes. An entry is given by id since its list text may be a Chinese
    // name, while what is inserted is the parser's own spelling in either language.
    struct Case {
        std::string text;
        bool bCaretAtEnd;
        UINT nEntry;
        std::string expected;
        int nCaret;
    };
    // An entry with parentheses leaves the caret between them, any other leaves it behind the
    // operator. After "1+" the caret of "sin()" is 2+4=6; "中文+" is 7 bytes, so "(" ends at 8; the
    // long text gives 70000+4=70004.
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
            // With Ctrl, Home and End go to the ends of the whole text and not of the line, which
            // is what the cases mean by start and end.
            QTest::keyClick(ed.pEdit, c.bCaretAtEnd ? Qt::Key_End : Qt::Key_Home,
                            Qt::ControlModifier);
            ed.DoubleClickFunction(c.nEntry);
            // Read before OK, while the field still exists, and compared after the call together
            // with the result and the text.
            nCaret = ed.Caret();
            ed.Ok();
        });
        // Shortened for the failure message alone; the comparison uses the full text.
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
        // The row shows "x = 3", yet just the name goes into the formula: "2*" becomes "2*x" with
        // the caret at byte 3.
        DoubleClickItem(ed.pVariables, RowOf(ed.pVariables, "x = 3"));
        EXPECT_EQ(ed.Caret(), 3);
        ed.Ok();
    });
    EXPECT_EQ(text, "2*x");
}

// The selection "b" ends at position 2, and the "+" goes in there: "abc" becomes "ab+c" with the
// caret at 3 and nothing selected. Had it replaced the selection, the text would be "a+c".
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

// Mixes typing with clicks in the lists, with no key that moves the caret, so each piece lands
// right only if the caret is kept. "60" ends up inside the parentheses of "cos()".
TEST_F(EditorTest, TypedTextSurvivesDoubleClicksAndCategoryChanges) {
    CString text;
    Edit(text, [](Editor& ed) {
        QTest::keyClicks(ed.pEdit, "2*");
        ed.ChooseCategory(3);
        DoubleClickItem(ed.pVariables, RowOf(ed.pVariables, "x = 3"));
        QTest::keyClicks(ed.pEdit, "+");
        // Category 2 has to be chosen before the double-click, as category 3 does not list the
        // cosine.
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
    // SetExpression returns -1 for a text it accepts. The formula 1+1 is there to be found
    // unchanged at the end of the test.
    ASSERT_EQ(m_expr.SetExpression("1+1"), -1);
    CString text = "sin(30)+正弦";
    EXPECT_EQ(Edit(text, [](Editor& ed) { ed.Ok(); }), 1);
    EXPECT_EQ(text, "sin(30)+正弦");
    text = "2+2";
    EXPECT_EQ(Edit(text,
                   [](Editor& ed) {
                       // Typed without placing the caret first, so it goes to the end of the text,
                       // where the caret starts: "2+2" becomes "2+27".
                       QTest::keyClicks(ed.pEdit, "7");
                       ed.Ok();
                   }),
              1);
    EXPECT_EQ(text, "2+27");
    double value = 0;
    EXPECT_EQ(m_expr.GetValue(value), 0);
    EXPECT_EQ(value, 2.0) << "the editor never sets the formula";
}

// Three ways out that all count as a cancel. Each comes after typing and an insertion, so the text
// in the field differs from the host's and a wrong copy back would be seen.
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

// Follows help buffers by serial through seven fills of the function list. Addresses would not do,
// since a freed block's address can come back with the next fill.
TEST_F(EditorTest, EveryHelpBufferIsFreedOnceAndNoneIsLeftBehind) {
    std::unordered_map<void*, ArrayBlock> live;
    std::set<long> freed;
    // From here on the operators write to the two locals above, so tracking has to be off again
    // before those go out of scope.
    g_arrays = ArrayAllocations{true, 0, &live, &freed};
    std::set<long> seen;
    CString text;
    Edit(text, [&](Editor& ed) {
        // Every item carries a live block of at least 256 bytes, and the buffers of every
        // earlier fill are freed by now.
        auto sample = [&] {
            for (int i = 0; i < ed.pFunctions->count(); ++i) {
                // The item data of a row is the address of its help buffer. Finding it in the map
                // shows that it came from new[] and has not been released.
                auto it = live.find(ed.pPage->m_listFunction.GetItemDataPtr(i));
                ASSERT_TRUE(it != live.end() && it->second.nSize >= 256) << "row " << i;
                seen.insert(it->second.nSerial);
            }
            std::size_t nLive = 0;
            // Counts every buffer seen so far that is not yet freed. It equals the number of rows
            // only if the buffers of all earlier fills are gone: after going from category 0 to 1,
            // 27 have been seen and 6 may be live.
            for (long nSerial : seen)
                nLive += freed.count(nSerial) == 0;
            EXPECT_EQ(nLive, static_cast<std::size_t>(ed.pFunctions->count()))
                << "category " << ed.pCategory->currentIndex();
        };
        sample();
        // Neighbouring categories differ by one, so each change is one key and one fill. A jump
        // would fill the list for the categories between without a sample, and their buffers would
        // go unseen.
        for (int nCategory : {1, 2, 3, 2, 1, 0}) {
            ed.ChooseCategory(nCategory);
            sample();
        }
        ed.Ok();
    });
    // Turned off once the sheet is gone, so the release of the last fill is still recorded, and
    // before the checks below.
    g_arrays.bTracking = false;
    // One term for each fill in the order sampled, 81 in all. Serials are not reused, so a smaller
    // number would mean that two fills shared a buffer.
    EXPECT_EQ(seen.size(), 21u + 6 + 12 + 3 + 12 + 6 + 21u);
    for (long nSerial : seen)
        EXPECT_EQ(freed.count(nSerial), 1u) << "buffer " << nSerial << " is freed";
}

TEST_F(EditorTest, WithoutVariablesOrSelectionNothingHappens) {
    CExpression empty(17);
    CString text = "1+";
    // Arms the action directly, since Edit works on the fixture's object, which has variables, and
    // this test needs one without.
    WhenModalShown([](QDialog* pSheet) {
        auto* pVariables = Control<QListWidget>(pSheet, IDC_VARIABLE_LIST);
        auto* pEdit = Control<QPlainTextEdit>(pSheet, IDC_EXPRESSION);
        auto* pComment = Control<QPlainTextEdit>(pSheet, IDC_COMMENT);
        EXPECT_EQ(pVariables->count(), 0);
        auto* pPage = dynamic_cast<CExpressionPage*>(
            CWnd::FromHandle(reinterpret_cast<HWND>(pEdit->parentWidget())));
        ASSERT_NE(pPage, nullptr);
        const QString comment = pComment->toPlainText();
        // Takes the selection away, which leaves no row for a mouse event to act on; the handlers
        // are therefore called directly. Each has to return without touching the formula or the
        // help.
        pPage->m_listFunction.SetCurSel(-1);
        pPage->OnDblclkFunctionList();
        pPage->OnDblclkVariableList();
        pPage->OnSelchangeFunctionList();
        EXPECT_EQ(pEdit->toPlainText(), "1+");
        EXPECT_EQ(pComment->toPlainText(), comment);
        pSheet->findChild<QPushButton*>(QString::number(IDOK))->click();
    });
    EXPECT_EQ(empty.EditExpression(text), 1);
    EXPECT_EQ(text, "1+");
}

// Both texts are written at the place of the check, so each expectation can be read there in
// either language.
const char* InLanguage(const char* pszEnglish, const char* pszChinese) {
    return Chinese() ? pszChinese : pszEnglish;
}

// Types text as key presses: ASCII through its keys, anything else as the text a key gives.
void Type(QWidget* pWidget, const char* pszText) {
    // Goes through UTF-16 units. A character outside ASCII has no key of its own here, so it is
    // sent as a key event with an unknown key that carries the text.
    for (const QChar ch : QString::fromUtf8(pszText)) {
        if (ch.unicode() < 0x80)
            QTest::keyClick(pWidget, static_cast<char>(ch.unicode()));
        else
            QTest::sendKeyEvent(QTest::Click, pWidget, Qt::Key_unknown, QString(ch), {});
    }
}

// Stands in for a function the host implements in code. The tests list it and show its help, but
// do not evaluate it.
double Angle(const double* pArgs, int, int*, void*) {
    return pArgs[0] - pArgs[1];
}

// The host's functions have a category of their own, with the help the host gave, and insert
// their name and parentheses.
TEST_F(EditorTest, TheHostsFunctionsHaveACategory) {
    // Two ways to register a function: by a formula with named parameters, and by a callback with
    // its number of arguments. Just the first is given a help text, so the second shows what the
    // editor says on its own.
    ASSERT_EQ(m_expr.AddFunction("hyp(a,b)", "sqrt(a^2+b^2)"), CExpression::kFunctionDone);
    ASSERT_EQ(m_expr.AddFunction("angle", 2, Angle), CExpression::kFunctionDone);
    ASSERT_TRUE(m_expr.SetFunctionHelp("hyp", "The hypotenuse: hyp(3,4) is 5."));
    CString text;
    const int nResult = Edit(text, [](Editor& ed) {
        // Without host functions the box has four items, as FirstLook checks; registering some
        // adds the fifth, at index 4.
        ASSERT_EQ(ed.pCategory->count(), 5);
        EXPECT_EQ(ed.pCategory->itemText(4).toStdString(),
                  Chinese() ? "宿主函数" : "Host functions");
        ed.ChooseCategory(4);
        EXPECT_EQ(Texts(ed.pFunctions), (std::vector<std::string>{"angle()", "hyp()"}));
        ed.pFunctions->setCurrentRow(RowOf(ed.pFunctions, "hyp()"));
        EXPECT_EQ(ed.pComment->toPlainText().toStdString(),
                  "hyp();\nThe hypotenuse: hyp(3,4) is 5.");
        ed.pFunctions->setCurrentRow(RowOf(ed.pFunctions, "angle()"));
        EXPECT_EQ(ed.pComment->toPlainText().toStdString(),
                  InLanguage("angle();\nangle(): a function the application gives",
                             "angle();\nangle()：应用程序提供的函数"));
        DoubleClickItem(ed.pFunctions, RowOf(ed.pFunctions, "hyp()"));
        EXPECT_EQ(ed.pEdit->toPlainText(), "hyp()");
        // The insertion left the caret between the parentheses, so the arguments go there:
        // hyp(3,4) is the square root of 9+16, which is 5.
        Type(ed.pEdit, "3,4");
        EXPECT_EQ(ed.pResult->text().toStdString(), InLanguage("Value: 5", "结果：5"));
        ed.Ok();
    });
    EXPECT_EQ(nResult, 1);
    EXPECT_EQ(text.str(), "hyp(3,4)");
}

// With the extended syntax the logical operations list its operators too, with their help,
// and the result line reads the text as the object does.
TEST_F(EditorTest, TheExtendedSyntaxListsItsOperators) {
    m_expr.SetSyntax(CExpression::kSyntaxExtended);
    CString text;
    Edit(text, [](Editor& ed) {
        ed.ChooseCategory(3);
        // Collected in a set because this test is about which operators are listed and not about
        // their order.
        std::set<std::string> shown;
        for (const std::string& item : Texts(ed.pFunctions))
            shown.insert(item);
        const std::set<std::string> expected =
            Chinese()
                ? std::set<std::string>{"小于号", "大于号",   "非运算", "小于等于号", "大于等于号",
                                        "等于号", "不等于号", "逻辑与", "逻辑或",     "条件运算"}
                : std::set<std::string>{"<", ">", "!", "<=", ">=", "==", "!=", "&&", "||", "?:"};
        EXPECT_EQ(shown, expected);
        const int nRow = RowOf(ed.pFunctions, Chinese() ? "条件运算" : "?:");
        ASSERT_GE(nRow, 0);
        ed.pFunctions->setCurrentRow(nRow);
        EXPECT_NE(ed.pComment->toPlainText().toStdString().find("?"), std::string::npos);
        ed.pEdit->setFocus();
        // x is 3 in the fixture, so the condition holds and the line shows 1e3 as 1000. The
        // default syntax has no "?:" entry, so the line has to read the text with the syntax set
        // on the object.
        Type(ed.pEdit, "x >= 3 ? 1e3 : 0");
        EXPECT_EQ(ed.pResult->text().toStdString(), InLanguage("Value: 1000", "结果：1000"));
        ed.Cancel();
    });
}

TEST_F(EditorTest, EnterIsOkWithoutALineBreakAndCtrlEnterBreaksTheLine) {
    CString text = "1+2";
    bool bClosedByEnter = false;
    EXPECT_EQ(Edit(text,
                   [&](Editor& ed) {
                       ed.pEdit->setFocus();
                       QTest::keyClick(ed.pEdit, Qt::Key_End, Qt::ControlModifier);
                       QTest::keyClick(ed.pEdit, Qt::Key_Return);
                       // Enter closes the sheet while the action is still running, so its
                       // visibility is read right here. WhenModalShown then finds it closed and
                       // does not reject it, and the result stays 1.
                       bClosedByEnter = !ed.pSheet->isVisible();
                   }),
              1);
    EXPECT_TRUE(bClosedByEnter);
    EXPECT_EQ(text, "1+2");
    EXPECT_EQ(Edit(text,
                   [](Editor& ed) {
                       ed.pEdit->setFocus();
                       QTest::keyClick(ed.pEdit, Qt::Key_End, Qt::ControlModifier);
                       // With Ctrl the key breaks the line instead: the sheet stays open and the
                       // text gains one "\n" at its end.
                       QTest::keyClick(ed.pEdit, Qt::Key_Return, Qt::ControlModifier);
                       EXPECT_TRUE(ed.pSheet->isVisible());
                       ed.Ok();
                   }),
              1);
    EXPECT_EQ(text, "1+2\n");
}

TEST_F(EditorTest, TheTangentEntriesInsertTheParsersKeywordsAndTheLineShowsAValue) {
    struct Case {
        UINT nEntry;
        const char* pszArgument;
        const char* pszText;
        const char* pszLine;
    };
    // The functions work in degrees: atg(1) gives 45. The results for 45 degrees are just off 1 in
    // floating point, and the line is expected to show them unrounded.
    const Case cases[] = {{6008, "45", "tg(45)", "0.9999999999999999"},
                          {6009, "45", "ctg(45)", "1.0000000000000002"},
                          {6015, "1", "atg(1)", "45"}};
    for (const Case& c : cases) {
        CString text;
        Edit(text, [&](Editor& ed) {
            ed.DoubleClickFunction(c.nEntry);
            // The position behind the opening parenthesis, worked out from the expected text: 3
            // for "tg(45)", 4 for "ctg(45)".
            EXPECT_EQ(ed.Caret(), static_cast<int>(std::strchr(c.pszText, '(') - c.pszText) + 1);
            Type(ed.pEdit, c.pszArgument);
            EXPECT_EQ(ed.pResult->text().toStdString(),
                      std::string(InLanguage("Value: ", "结果：")) + c.pszLine)
                << c.pszText;
            ed.Ok();
        });
        EXPECT_EQ(text, c.pszText);
    }
}

TEST_F(EditorTest, TheLiveLineShowsValueCodeOrSyntaxErrorAndMarksTheStop) {
    // A variable whose formula names itself. The line has to show a value for it, and evaluation
    // has to come to an end.
    m_expr.AddVariable("loop", CString("loop+1"));
    struct Case {
        const char* pszText;
        const char* pszEnglish;
        const char* pszChinese;
        const char* pszMarked; // the characters marked in the field, or null for none
    };
    // beta+zeta is 6+1. "1+" stops at byte 2, the end of the text, where there is nothing to mark,
    // so its last character is marked. "2*中" also stops at byte 2, and the mark covers the whole
    // three-byte character.
    const Case cases[] = {
        {"x*2", "Value: 6", "结果：6", nullptr},
        {"beta+zeta", "Value: 7", "结果：7", nullptr},
        {"1/0", "division by zero: -1000 is a substitute", "除数为零：-1000 是替代值", nullptr},
        {"nosuch+1", "unknown variable: 1 is a substitute", "变量无法解析：1 是替代值", nullptr},
        {"sqrt(0-4)", "argument outside the function's domain: 0 is a substitute",
         "参数超出函数的定义域：0 是替代值", nullptr},
        {"loop", "Value: 1", "结果：1", nullptr},
        {"1+", "Syntax error at byte 2", "语法错误：在第 2 字节处无法继续解析", "+"},
        {"tan(45)", "Syntax error at byte 3", "语法错误：在第 3 字节处无法继续解析", "("},
        {"2*中", "Syntax error at byte 2", "语法错误：在第 2 字节处无法继续解析", "中"},
    };
    for (const Case& c : cases) {
        CString text;
        Edit(text, [&](Editor& ed) {
            ed.pEdit->setFocus();
            Type(ed.pEdit, c.pszText);
            EXPECT_EQ(ed.pResult->text().toStdString(), InLanguage(c.pszEnglish, c.pszChinese))
                << c.pszText;
            // Extra selections are drawn over the text and are separate from the user's selection
            // and from the content; the checks below confirm that text, caret and selection stay
            // as typing left them.
            const QList<QTextEdit::ExtraSelection> marks = ed.pEdit->extraSelections();
            if (c.pszMarked) {
                ASSERT_EQ(marks.size(), 1) << c.pszText;
                EXPECT_EQ(marks.front().cursor.selectedText(), QString::fromUtf8(c.pszMarked));
            } else {
                EXPECT_TRUE(marks.isEmpty()) << c.pszText;
            }
            EXPECT_EQ(ed.pEdit->toPlainText(), QString::fromUtf8(c.pszText));
            EXPECT_FALSE(ed.pEdit->textCursor().hasSelection());
            EXPECT_EQ(ed.pEdit->textCursor().position(), ed.pEdit->toPlainText().size());
            // Emptying the field empties the line.
            QTest::keyClick(ed.pEdit, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(ed.pEdit, Qt::Key_Delete);
            EXPECT_EQ(ed.pResult->text(), "");
            EXPECT_TRUE(ed.pEdit->extraSelections().isEmpty());
            ed.Cancel();
        });
    }
}

TEST_F(EditorTest, TheLiveLineLeavesTheHostsObjectAloneAndFollowsALongText) {
    ASSERT_EQ(m_expr.SetExpression("x+1"), -1);
    // 50000 times "1+" and a last "1" make 100001 bytes with the value 50001. Typing "+1" raises
    // it to 50002, and no events are processed in between, so the line has to be updated within
    // the key event.
    std::string longText;
    for (int i = 0; i < 50000; ++i)
        longText += "1+";
    longText += "1";
    ASSERT_GT(longText.size(), 100000u);
    CString text(longText.c_str());
    Edit(text, [](Editor& ed) {
        EXPECT_EQ(ed.pResult->text().toStdString(),
                  std::string(InLanguage("Value: ", "结果：")) + "50001")
            << "the first text is evaluated at once";
        ed.pEdit->setFocus();
        QTest::keyClick(ed.pEdit, Qt::Key_End, Qt::ControlModifier);
        Type(ed.pEdit, "+1");
        EXPECT_EQ(ed.pResult->text().toStdString(),
                  std::string(InLanguage("Value: ", "结果：")) + "50002")
            << "the line follows the key at once";
        ed.Cancel();
    });
    EXPECT_EQ(text.GetLength(), static_cast<int>(longText.size()));
    double value = 0;
    // x is 3, so the host's x+1 gives 4. The four variables are those of SetUp: evaluating the
    // text in the editor has added none.
    EXPECT_EQ(m_expr.GetValue(value), 0);
    EXPECT_EQ(value, 4.0) << "the host's formula is still x+1";
    EXPECT_EQ(m_expr.GetVarMap()->GetCount(), 4);
}

TEST_F(EditorTest, AnInsertionIsOneUndoStepAndEarlierTypingStaysUndoable) {
    struct Case {
        bool bFunction;
        const char* pszInserted;
    };
    // A function and a variable take different paths into the formula, so both are tried with the
    // same typing before them.
    for (const Case& c : {Case{true, "2*cos()"}, Case{false, "2*x"}}) {
        CString text;
        Edit(text, [&](Editor& ed) {
            ed.pEdit->setFocus();
            Type(ed.pEdit, "2*");
            if (c.bFunction)
                ed.DoubleClickFunction(6007);
            else
                DoubleClickItem(ed.pVariables, RowOf(ed.pVariables, "x = 3"));
            EXPECT_EQ(ed.pEdit->toPlainText(), c.pszInserted);
            // The first undo takes back the whole insertion and leaves "2*"; the second takes back
            // the two typed characters together.
            for (const char* pszAfter : {"2*", ""}) {
                QTest::keyClick(ed.pEdit, Qt::Key_Z, Qt::ControlModifier);
                EXPECT_EQ(ed.pEdit->toPlainText().toStdString(), pszAfter) << c.pszInserted;
                // "2*" is incomplete and gives an error message, while an empty text gives an
                // empty line, so the line is empty exactly when the text is.
                EXPECT_EQ(ed.pResult->text().isEmpty(), *pszAfter == 0)
                    << "the line follows an undo";
            }
            QTest::keyClick(ed.pEdit, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
            EXPECT_EQ(ed.pEdit->toPlainText(), "2*") << "and a redo";
            ed.Ok();
        });
        EXPECT_EQ(text, "2*");
    }
}

TEST_F(EditorTest, InsertSpaceAndEnterInsertFromEitherList) {
    struct Case {
        bool bFunction;
        Qt::Key key;
        const char* pszText;
    };
    // Each key is tried in both lists. Return is among them because in the formula it means OK,
    // while in a list it has to insert and leave the sheet open.
    const Case cases[] = {{true, Qt::Key_Insert, "1+sin()"}, {true, Qt::Key_Space, "1+sin()"},
                          {false, Qt::Key_Insert, "1+x"},    {false, Qt::Key_Space, "1+x"},
                          {true, Qt::Key_Return, "1+sin()"}, {false, Qt::Key_Return, "1+x"}};
    for (const Case& c : cases) {
        CString text = "1+";
        bool bStillOpen = false;
        Edit(text, [&](Editor& ed) {
            ed.pEdit->setFocus();
            QTest::keyClick(ed.pEdit, Qt::Key_End, Qt::ControlModifier);
            QListWidget* pList = c.bFunction ? ed.pFunctions : ed.pVariables;
            const int nRow = RowOf(pList, c.bFunction ? EntryOf(6006).pszList : "x = 3");
            // The click gives the row a selection first, as the key inserts the selected entry.
            ClickItem(pList, nRow);
            QTest::keyClick(pList, c.key);
            bStillOpen = ed.pSheet->isVisible();
            if (bStillOpen) {
                EXPECT_TRUE(ed.pEdit->hasFocus()) << "the focus goes to the formula";
                ed.Ok();
            }
        });
        EXPECT_TRUE(text == c.pszText && bStillOpen)
            << (c.bFunction ? "function list, key " : "variable list, key ") << c.key << ": got \""
            << text.str() << "\", still open " << bStillOpen;
    }
}

TEST_F(EditorTest, TheFilterNarrowsTheListByListTextInsertedTextAndHelp) {
    CString text;
    Edit(text, [](Editor& ed) {
        struct Case {
            const char* pszFilter;
            int nCategory;
            std::vector<std::string> english;
            std::vector<std::string> chinese;
        };
        // The same three functions in the order each language sorts them, shared by the cases that
        // look for "tg".
        const std::vector<std::string> tangents = {"atg()", "ctg()", "tg()"};
        const std::vector<std::string> chineseTangents = {"反正切", "余切", "正切"};
        // "tg" is found inside "atg()" and in either case, and in Chinese it is found although the
        // rows show names. "tan" and "Tangent" find two English entries by their help, while
        // "ngent" finds none. Category and filter work together: "tg" in category 3 leaves
        // nothing.
        const Case cases[] = {
            {"tg", 0, tangents, chineseTangents},
            {"TG", 0, tangents, chineseTangents},
            {"tg", 2, tangents, chineseTangents},
            {"正切", 0, {}, {"反正切", "正切"}},
            {"^", 0, {"^", "<", ">"}, {"乘方", "大于号", "小于号"}},
            {"tg", 3, {}, {}},
            {"tan", 0, {"atg()", "tg()"}, {"正切"}},
            {"Tangent", 0, {"atg()", "tg()"}, {}},
            {"ngent", 0, {}, {}},
            {"正切", 2, {}, {"反正切", "正切"}},
            {"zzz", 0, {}, {}},
            {"", 0, CategoryList(0), CategoryList(0)},
        };
        for (const Case& c : cases) {
            // The category changes while the filter still holds the last case's text; the result
            // is compared after the new filter is typed, so that state in between does not matter.
            ed.ChooseCategory(c.nCategory);
            ed.pFilter->setFocus();
            QTest::keyClick(ed.pFilter, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(ed.pFilter, Qt::Key_Delete);
            Type(ed.pFilter, c.pszFilter);
            const std::vector<std::string>& expected = Chinese() ? c.chinese : c.english;
            EXPECT_EQ(Texts(ed.pFunctions), expected)
                << "filter \"" << c.pszFilter << "\", category " << c.nCategory;
            if (expected.empty()) {
                EXPECT_EQ(ed.pComment->toPlainText(), "") << "no entry, no help";
                // The cue banner is the line an empty list shows in place of rows. It quotes the
                // filter as typed, and it is empty again as soon as an entry matches.
                EXPECT_EQ(ed.pPage->m_listFunction.GetCueBanner().str(),
                          std::string(InLanguage("No entry matches \"", "没有与“")) + c.pszFilter +
                              InLanguage("\"", "”匹配的条目"))
                    << "the list says that nothing matches";
            } else {
                EXPECT_EQ(ed.pPage->m_listFunction.GetCueBanner(), "");
                EXPECT_EQ(ed.pFunctions->currentRow(), 0);
                EXPECT_EQ(ed.pComment->toPlainText().toStdString(),
                          ShownHelp(EntryOfList(expected.front())));
            }
        }
        // The last case left the filter empty, so "tg" is now its whole text. The first match is
        // the arctangent in both languages, which is why one expectation, "atg()", serves for
        // both.
        ed.ChooseCategory(0);
        Type(ed.pFilter, "tg");
        QTest::keyClick(ed.pFunctions, Qt::Key_Insert);
        EXPECT_EQ(ed.pEdit->toPlainText(), "atg()") << "the first of what the filter left";
        ed.Ok();
    });
    EXPECT_EQ(text, "atg()");
}

TEST_F(EditorTest, AnUntouchedTextComesBackByteForByte) {
    // Three things a round trip through a text widget would change: a byte-order mark at the
    // start, a CR LF line end, and a last byte that is not valid UTF-8 and would become a
    // replacement character.
    const CString odd("\xEF\xBB\xBF"
                      "x+\r\n2\xFF");
    CString text = odd;
    EXPECT_EQ(Edit(text,
                   [](Editor& ed) {
                       EXPECT_EQ(ed.pResult->text().toStdString(),
                                 InLanguage("Syntax error at byte 0",
                                            "语法错误：在第 0 字节处无法继续解析"))
                           << "the byte-order mark is where parsing stops";
                       ed.pEdit->setFocus();
                       // Enter in the formula is OK and changes nothing, so the host's bytes have
                       // to come back and not the field's rendering of them.
                       QTest::keyClick(ed.pEdit, Qt::Key_Return);
                   }),
              1);
    EXPECT_EQ(text, odd);
    text = odd;
    EXPECT_EQ(Edit(text,
                   [](Editor& ed) {
                       ed.pEdit->setFocus();
                       QTest::keyClick(ed.pEdit, Qt::Key_End, Qt::ControlModifier);
                       // An insertion is harder than no change, as the new text has to be joined
                       // to bytes the field cannot show. The result is the odd bytes followed by
                       // "()".
                       ed.DoubleClickFunction(6005);
                       ed.Ok();
                   }),
              1);
    EXPECT_EQ(text.str(), odd.str() + "()") << "an insertion keeps the bytes around it";
}

TEST_F(EditorTest, TheSheetStartsAtTheTemplateSizeAndTheFieldAndListsGrow) {
    CString text;
    Edit(text, [](Editor& ed) {
        // The formula field, the lists and the result line are laid out in this page, and the
        // sheet around it adds the tab and the buttons.
        QWidget* pPage = ed.pEdit->parentWidget();
        EXPECT_EQ(pPage->minimumSize(), pPage->size()) << "the first size is the smallest";
        const QSize edit = ed.pEdit->size();
        const QSize functions = ed.pFunctions->size();
        const QSize variables = ed.pVariables->size();
        const QRect result = ed.pResult->geometry();
        ed.pSheet->resize(ed.pSheet->size() + QSize(200, 100));
        // Lets the new size pass from the sheet through the tab widget to the page before anything
        // is measured.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        // Of the 100 added in height, the formula takes 40 and the function list 60. The 200 added
        // in width go to the formula in full and are shared equally by the two lists.
        EXPECT_EQ(ed.pEdit->size(), edit + QSize(200, 40));
        EXPECT_EQ(ed.pFunctions->size(), functions + QSize(100, 60));
        EXPECT_EQ(ed.pVariables->size(), variables + QSize(100, 30));
        // The result line moves down by what the formula above it gained, and grows in width but
        // not in height.
        EXPECT_EQ(ed.pResult->geometry(), result.translated(0, 40).adjusted(0, 0, 200, 0));
        ed.Cancel();
    });
}

// Keys as the windowing system delivers them: to whichever control of the sheet has the
// focus.
void Press(const Editor& ed, Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    // Sent to the window and not to a control, unlike Type, so a key shows whether the focus is
    // where it should be.
    QTest::keyClick(ed.pSheet->windowHandle(), key, modifiers);
}

// Presses one key for each byte, so the text has to be ASCII; Type is the one for other
// characters.
void PressText(const Editor& ed, const char* pszText) {
    for (const char* p = pszText; *p; ++p)
        QTest::keyClick(ed.pSheet->windowHandle(), *p);
}

// The control that has the focus in the sheet: the one the next key goes to.
QString FocusName(const Editor& ed) {
    // Gives the control's id as text, or an empty string if no control has the focus, which no
    // expected name matches.
    QWidget* pFocus = ed.pSheet->focusWidget();
    return pFocus ? pFocus->objectName() : QString();
}

TEST_F(EditorTest, TheFocusStartsInTheFormulaWithTheCaretAtItsEnd) {
    CString text = "sin(30)+x";
    Edit(text, [](Editor& ed) {
        EXPECT_EQ(ed.pSheet->focusWidget(), ed.pEdit);
        // "sin(30)+x" is 9 bytes long, so the caret is at the end, and "*2" typed through the
        // window is appended to it.
        EXPECT_EQ(ed.Caret(), 9);
        PressText(ed, "*2");
        ed.Ok();
    });
    EXPECT_EQ(text, "sin(30)+x*2");
}

// The ring of pixels along a control's edge, two inside and two outside it.
std::vector<QRgb> EdgePixels(const QImage& image, const QRect& rect) {
    std::vector<QRgb> pixels;
    // The ring reaches two pixels outside the control, because a style may draw a focus frame
    // around it and not just within.
    const QRect outer = rect.adjusted(-2, -2, 2, 2);
    const QRect inner = rect.adjusted(2, 2, -2, -2);
    // Pixels beyond the picture are left out, as a control may lie close to the sheet's edge. For
    // the same rectangle and the same picture size the vectors have equal length and order, so
    // they can be compared as a whole.
    for (int y = outer.top(); y <= outer.bottom(); ++y)
        for (int x = outer.left(); x <= outer.right(); ++x)
            if (!inner.contains(x, y) && image.rect().contains(x, y))
                pixels.push_back(image.pixel(x, y));
    return pixels;
}

TEST_F(EditorTest, TabFollowsTheLayoutAndEveryStopShowsItsFocus) {
    CString text = "1+";
    Edit(text, [](Editor& ed) {
        // The stops after the formula, by object name. The last is the formula itself, so eight
        // tabs go round once and the way back starts from the same place.
        const std::vector<QString> forward = {"5004", "5011", "6033", "5006",
                                              "5003", "1",    "2",    "5005"};
        // Pending events are handled first, so the picture is taken after the focus change has
        // been applied.
        const auto grabSheet = [&ed] {
            QCoreApplication::processEvents();
            return ed.pSheet->grab().toImage();
        };
        std::vector<QImage> focused;
        std::vector<QWidget*> stops;
        for (const QString& name : forward) {
            Press(ed, Qt::Key_Tab);
            EXPECT_EQ(FocusName(ed), name);
            stops.push_back(ed.pSheet->focusWidget());
            focused.push_back(grabSheet());
        }
        std::vector<QString> backward;
        for (std::size_t i = 0; i < forward.size(); ++i) {
            Press(ed, Qt::Key_Tab, Qt::ShiftModifier);
            backward.push_back(FocusName(ed));
        }
        EXPECT_EQ(backward,
                  (std::vector<QString>{"2", "1", "5003", "5006", "6033", "5011", "5004", "5005"}));
        // Each stop looks different along its edge while it has the focus than while the
        // next one has it.
        for (std::size_t i = 0; i < stops.size(); ++i) {
            ASSERT_NE(stops[i], nullptr);
            const QRect rect(stops[i]->mapTo(ed.pSheet, QPoint(0, 0)), stops[i]->size());
            // The picture taken at the next stop shows this control without the focus; the last
            // stop is compared with the first one's picture.
            const std::size_t nOther = (i + 1) % stops.size();
            EXPECT_NE(EdgePixels(focused[i], rect), EdgePixels(focused[nOther], rect))
                << "control " << forward[i].toStdString() << " shows no focus";
        }
        ed.Cancel();
    });
}

TEST_F(EditorTest, EnterInsertsInTheFilterAndTheListsAndIsOkOnlyInTheFormulaAndOnOk) {
    struct Case {
        int nTabs; // from the formula
        const char* pszName;
        bool bClosed;
        int nResult;
        const char* pszText;
    };
    // The first entry is "-" in both languages, and its list text is also what it inserts. "2*-"
    // is therefore the expected text wherever Enter inserts from the function list.
    const std::string first = std::string("2*") + Catalogue().front().pszList;
    // Enter on "5011" and "6033" inserts the selected function. On "5006" it inserts nothing,
    // since no variable is selected at the start. On "1" and "2" it presses the button, for
    // results 1 and 0.
    const Case cases[] = {{0, "5005", true, 1, "2*"},
                          {1, "5004", false, 1, "2*"},
                          {2, "5011", false, 1, first.c_str()},
                          {3, "6033", false, 1, first.c_str()},
                          {4, "5006", false, 1, "2*"},
                          {5, "5003", false, 1, "2*"},
                          {6, "1", true, 1, "2*"},
                          {7, "2", true, 0, "2*"}};
    for (const Case& c : cases) {
        CString text = "2*";
        bool bClosed = false;
        const int nResult = Edit(text, [&](Editor& ed) {
            for (int i = 0; i < c.nTabs; ++i)
                Press(ed, Qt::Key_Tab);
            EXPECT_EQ(FocusName(ed), c.pszName);
            Press(ed, Qt::Key_Return);
            bClosed = !ed.pSheet->isVisible();
            // When Enter has closed the sheet, the rest does not apply, and pressing OK now would
            // blur which key gave the result.
            if (bClosed)
                return;
            // Comparing with a std::string compares the characters; two plain pointers would be
            // compared by address.
            if (c.pszText != std::string("2*")) {
                EXPECT_EQ(ed.pSheet->focusWidget(), ed.pEdit) << "back in the formula";
                EXPECT_EQ(ed.Caret(), 3);
            }
            ed.Ok();
        });
        EXPECT_TRUE(bClosed == c.bClosed && nResult == c.nResult && text == c.pszText)
            << "Enter on " << c.pszName << ": closed " << bClosed << ", result " << nResult
            << ", text \"" << text.str() << "\"";
    }
}

TEST_F(EditorTest, UpAndDownInTheFilterMoveTheSelectionAndEnterInsertsInsideTheParentheses) {
    CString text = "1+";
    Edit(text, [](Editor& ed) {
        Press(ed, Qt::Key_Tab);
        Press(ed, Qt::Key_Tab);
        ASSERT_EQ(ed.pSheet->focusWidget(), ed.pFilter);
        struct Step {
            Qt::Key key;
            int nRow;
        };
        const int nLast = ed.pFunctions->count() - 1;
        // The last step presses Up on row 0 and expects row 0 again: the selection stops at the
        // ends and does not wrap. The same is tried at the other end below.
        for (const Step& step : {Step{Qt::Key_Down, 1}, Step{Qt::Key_Down, 2}, Step{Qt::Key_Up, 1},
                                 Step{Qt::Key_Up, 0}, Step{Qt::Key_Up, 0}}) {
            Press(ed, step.key);
            EXPECT_EQ(ed.pFunctions->currentRow(), step.nRow);
            EXPECT_TRUE(ed.pFunctions->item(step.nRow)->isSelected());
            EXPECT_EQ(ed.pComment->toPlainText().toStdString(),
                      ShownHelp(Catalogue()[static_cast<std::size_t>(step.nRow)]));
            EXPECT_EQ(ed.pSheet->focusWidget(), ed.pFilter) << "the focus stays";
        }
        ed.pFunctions->setCurrentRow(nLast);
        Press(ed, Qt::Key_Down);
        EXPECT_EQ(ed.pFunctions->currentRow(), nLast) << "the last row stays selected";
        // Leaves one entry in both languages. In Chinese the row reads "平方根", so it is found by
        // what it inserts.
        PressText(ed, "sqrt");
        ASSERT_EQ(Texts(ed.pFunctions), std::vector<std::string>{EntryOf(6010).pszList});
        Press(ed, Qt::Key_Return);
        EXPECT_EQ(ed.pSheet->focusWidget(), ed.pEdit);
        // "1+sqrt(" is 7 bytes. With "9" typed there, the formula is 1+3, and the line shows 4.
        EXPECT_EQ(ed.Caret(), 7) << "inside the parentheses";
        PressText(ed, "9");
        EXPECT_EQ(ed.pResult->text().toStdString(),
                  std::string(InLanguage("Value: ", "结果：")) + "4");
        ed.Ok();
    });
    EXPECT_EQ(text, "1+sqrt(9)");
}

TEST_F(EditorTest, EscapeEmptiesAFilterThatHoldsTextAndCancelsElsewhere) {
    CString text = "1+";
    bool bOpenAfterFirst = false;
    const int nResult = Edit(text, [&](Editor& ed) {
        // Changes the formula first, so that the final check shows that Esc threw the change away.
        PressText(ed, "2");
        Press(ed, Qt::Key_Tab);
        Press(ed, Qt::Key_Tab);
        PressText(ed, "zzz");
        ASSERT_EQ(ed.pFunctions->count(), 0);
        // The empty list shows its line.
        const QImage image = ed.pFunctions->grab().toImage();
        // Taken near the lower edge, away from the line of text, as the colour of the list's
        // background.
        const QRgb ground = image.pixel(image.width() / 2, image.height() - 4);
        int nInk = 0;
        // Counts pixels in the upper half that differ from the background, leaving out four
        // columns at each side for the frame. This shows that the message is painted, which the
        // cue banner's text alone would not.
        for (int y = 0; y < image.height() / 2; ++y)
            for (int x = 4; x < image.width() - 4; ++x)
                nInk += image.pixel(x, y) != ground;
        EXPECT_GT(nInk, 20) << "the list shows that nothing matches";
        // The first Esc is used up by the filter: it empties it and brings all rows back, with the
        // sheet open and the focus unchanged. The second finds the filter empty and closes the
        // sheet.
        Press(ed, Qt::Key_Escape);
        bOpenAfterFirst = ed.pSheet->isVisible();
        EXPECT_EQ(ed.pFilter->text(), "");
        EXPECT_EQ(Texts(ed.pFunctions), CategoryList(0));
        EXPECT_EQ(ed.pSheet->focusWidget(), ed.pFilter);
        Press(ed, Qt::Key_Escape);
    });
    EXPECT_TRUE(bOpenAfterFirst);
    EXPECT_EQ(nResult, 0) << "Esc in the empty filter cancels";
    EXPECT_EQ(text, "1+");
}

TEST_F(EditorTest, CtrlYRedoesInTheFormulaAndTheFilter) {
    CString text;
    Edit(text, [](Editor& ed) {
        PressText(ed, "7*");
        ed.DoubleClickFunction(6007);
        Press(ed, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(ed.pEdit->toPlainText(), "7*");
        Press(ed, Qt::Key_Y, Qt::ControlModifier);
        EXPECT_EQ(ed.pEdit->toPlainText(), "7*cos()");
        // "7*cos()" stops at byte 6, the closing parenthesis, where an argument is expected. An
        // undo leaves "7*", whose message is different, so this text shows that the line was
        // updated by the redo.
        EXPECT_EQ(ed.pResult->text().toStdString(),
                  InLanguage("Syntax error at byte 6", "语法错误：在第 6 字节处无法继续解析"))
            << "the line follows a redo";
        Press(ed, Qt::Key_Tab);
        Press(ed, Qt::Key_Tab);
        PressText(ed, "ex");
        Press(ed, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(ed.pFilter->text(), "");
        Press(ed, Qt::Key_Y, Qt::ControlModifier);
        EXPECT_EQ(ed.pFilter->text(), "ex");
        ed.Ok();
    });
    EXPECT_EQ(text, "7*cos()");
}

// The formula ends at a NUL byte, as SetExpression reads it: the line says so and the field
// marks what is not read, whether the host's text holds the NUL or the user pasted it.
TEST_F(EditorTest, ANulByteEndsTheFormulaAsTheLineAndTheMarkShow) {
    // The length is given because a C string would end at the NUL. The bytes are "1+2", the NUL at
    // byte 3 and "+5", six in all.
    const CString withNul("1+2\0+5", 6);
    const std::string line = InLanguage("Value: 3 (the formula ends at the NUL byte at byte 3)",
                                        "结果：3（公式在第 3 字节的 NUL 字节处结束）");
    // Used for both ways the NUL can get into the field. The mark runs from the NUL to the end of
    // the text, which is the part the value 3 leaves out.
    const auto check = [&](Editor& ed) {
        EXPECT_EQ(ed.pResult->text().toStdString(), line);
        const QList<QTextEdit::ExtraSelection> marks = ed.pEdit->extraSelections();
        ASSERT_EQ(marks.size(), 1);
        EXPECT_EQ(marks.front().cursor.selectedText(), QString(QChar(0)) + "+5");
    };
    CString text = withNul;
    EXPECT_EQ(Edit(text,
                   [&](Editor& ed) {
                       check(ed);
                       ed.Ok();
                   }),
              1);
    EXPECT_EQ(text.str(), withNul.str()) << "the bytes come back as they were";
    text.Empty();
    Edit(text, [&](Editor& ed) {
        // A NUL cannot be typed as a key here, so it comes from the clipboard, built from a QChar
        // because a literal would end there.
        QApplication::clipboard()->setText(QString("1+2") + QChar(0) + "+5");
        Press(ed, Qt::Key_V, Qt::ControlModifier);
        check(ed);
        ed.Ok();
    });
    EXPECT_EQ(text.str(), withNul.str());
}

TEST_F(EditorTest, TheVariableListShowsNumbersAndFormulasAndInsertsTheName) {
    CExpression expr(17);
    expr.AddVariable("rate", 0.25);
    // The line break in this formula is expected as a space in the list, so that the variable
    // keeps to one row.
    expr.AddVariable("net", CString("gross*\n(1-rate)"));
    expr.SetVarValue("bonus", 5.0); // absent: entered without a value
    CString text = "2*";
    WhenModalShown([](QDialog* pSheet) {
        auto* pVariables = Control<QListWidget>(pSheet, IDC_VARIABLE_LIST);
        EXPECT_EQ(Texts(pVariables),
                  (std::vector<std::string>{InLanguage("bonus (no value)", "bonus（无值）"),
                                            "net := gross* (1-rate)", "rate = 0.25"}));
        ClickItem(pVariables, 1);
        // Enter inserts the selected "net" and moves the focus to the formula. The plus sign, sent
        // to the window, lands there, and the double-click completes "2*net+bonus"; "(no value)"
        // is not part of the name.
        QTest::keyClick(pSheet->windowHandle(), Qt::Key_Return);
        QTest::keyClick(pSheet->windowHandle(), Qt::Key_Plus);
        DoubleClickItem(pVariables, 0);
        pSheet->findChild<QPushButton*>(QString::number(IDOK))->click();
    });
    EXPECT_EQ(expr.EditExpression(text), 1);
    EXPECT_EQ(text, "2*net+bonus");
}

// Whether the help box can show its whole text: it fits, or the scroll bar reaches its end.
void ExpectWholeHelp(const Editor& ed, const char* pszSize) {
    for (int nRow = 0; nRow < ed.pFunctions->count(); ++nRow) {
        ClickItem(ed.pFunctions, nRow);
        QCoreApplication::processEvents();
        QScrollBar* pBar = ed.pComment->verticalScrollBar();
        QTextDocument* pDoc = ed.pComment->document();
        // A maximum of 0 means that the text fits without scrolling; otherwise the user needs a
        // bar that can be seen and used.
        EXPECT_TRUE(pBar->maximum() == 0 || (pBar->isVisible() && pBar->isEnabled()))
            << "row " << nRow << " at the " << pszSize << " size";
        pBar->setValue(pBar->maximum());
        QCoreApplication::processEvents();
        QTextCursor end(pDoc);
        end.movePosition(QTextCursor::End);
        // In coordinates of the visible area, so after scrolling to the end its lower edge has to
        // lie within the area's height; one pixel is allowed for rounding.
        const QRect last = ed.pComment->cursorRect(end);
        EXPECT_LE(last.bottom(), ed.pComment->viewport()->height() + 1)
            << "row " << nRow << " (" << ed.pFunctions->item(nRow)->text().toStdString()
            << ") at the " << pszSize << " size: the last line can be seen";
        pBar->setValue(0);
    }
}

TEST_F(EditorTest, TheHelpShowsEveryTextWholeOrScrollsAtTheFirstAndTheSmallestSize) {
    CString text;
    Edit(text, [](Editor& ed) {
        ExpectWholeHelp(ed, "first");
        // Grown first, so that the minimum size is reached by a real shrink and the layout has to
        // take space back.
        ed.pSheet->resize(ed.pSheet->size() + QSize(100, 50));
        ed.pSheet->resize(ed.pSheet->minimumSize());
        QCoreApplication::processEvents();
        ExpectWholeHelp(ed, "smallest");
        ed.Cancel();
    });
}

// The texts of the context menu that a right click on the control opens, without the
// shortcut after the tab; the menu is closed again.
QStringList ContextMenuTexts(QWidget* pControl) {
    QTest::mouseClick(pControl->window()->windowHandle(), Qt::RightButton, {},
                      pControl->mapTo(pControl->window(), pControl->rect().center()));
    QStringList texts;
    auto* pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    // The menu may open a little after the click, so it is awaited in steps of 5 ms, up to 100
    // times. If it does not come, the result is an empty list and the caller's comparison fails.
    for (int i = 0; !pMenu && i < 100; ++i) {
        QTest::qWait(5);
        pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    }
    if (!pMenu)
        return texts;
    for (QAction* pAction : pMenu->actions())
        if (!pAction->isSeparator())
            texts << pAction->text().section('\t', 0, 0);
    // An open popup takes the mouse and keyboard, so it has to go before the test can act on the
    // sheet again.
    pMenu->close();
    return texts;
}

// A host's own translator, which translates Qt's undo item its own way.
class HostTranslator final : public QTranslator {
public:
    QString translate(const char*, const char* pszSource, const char*, int) const override {
        // Ignores the context, so it applies to the undo item of every widget class. A null string
        // means that it has no translation, and Qt then asks the next translator.
        return QLatin1String(pszSource) == QLatin1String("&Undo") ? QString("Host undo")
                                                                  : QString();
    }
    // A QTranslator with no file loaded reports that it is empty, and installTranslator returns
    // false for such a one.
    bool isEmpty() const override { return false; }
};

TEST_F(EditorTest, QtsOwnMenusSpeakTheResourceLanguageAndAHostsTranslatorStays) {
    const QStringList english = {"&Undo",  "&Redo",  "Cu&t",      "&Copy",
                                 "&Paste", "Delete", "Select All"};
    const QStringList chinese = {"撤消(&U)", "重做(&R)", "剪切(&T)", "复制(&C)",
                                 "粘贴(&P)", "删除",     "全选"};
    CString text = "1";
    Edit(text, [&](Editor& ed) {
        EXPECT_EQ(ContextMenuTexts(ed.pEdit), Chinese() ? chinese : english) << "the formula";
        EXPECT_EQ(ContextMenuTexts(ed.pFilter), Chinese() ? chinese : english) << "the filter";
        ed.Cancel();
    });
    // Holds in Chinese as well: a translator the editor installs for its menus must be gone once
    // the sheet is closed, or the host's own menus would change language.
    EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Undo"), "&Undo")
        << "nothing is left installed";

    HostTranslator host;
    ASSERT_TRUE(QCoreApplication::installTranslator(&host));
    // The host's translator is in place before the editor opens, so this shows that its answer
    // wins over the editor's own while the sheet is open.
    Edit(text, [&](Editor& ed) {
        const QStringList texts = ContextMenuTexts(ed.pFilter);
        ASSERT_FALSE(texts.isEmpty());
        EXPECT_EQ(texts.front(), "Host undo") << "the host's translation is kept";
        ed.Cancel();
    });
    EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Undo"), "Host undo");
    QCoreApplication::removeTranslator(&host);
}

// A host's own entry with a help text far beyond 255 bytes, with Chinese characters.
const std::string& LongEntry() {
    // Built at first use, so it exists when the table below takes its address during static
    // initialisation. It lives to the end of the program and is constant, which keeps that pointer
    // valid.
    static const std::string entry = [] {
        std::string s = "long;";
        // Each round adds 16 bytes, five characters of three bytes and a semicolon, so the help is
        // 40*16+3=643 bytes. The semicolons also show that the help starts after the first one and
        // is not cut at a later one.
        for (int i = 0; i < 40; ++i)
            s += "长帮助文本;";
        return s + "end";
    }();
    return entry;
}

// Refers to the bytes of LongEntry without copying them, and gives their number, since the
// resource is not read up to a terminating zero.
const AFX_RESOURCE_ENTRY kHostEntries[] = {{RT_STRING, 7001, LANG_ENGLISH_US,
                                            reinterpret_cast<const BYTE*>(LongEntry().data()),
                                            static_cast<DWORD>(LongEntry().size())}};
const AFX_RESOURCE_TABLE kHostTable = {kHostEntries, 1};

TEST(CatalogueTest, AHelpTextLongerThan255BytesIsKeptWhole) {
    AfxAddHostResources(&kHostTable);
    {
        // The page lives in a scope of its own, so it is destroyed before the host's table is
        // taken away.
        CExpressionPage page;
        page.AddCatalogueEntry(7001);
        page.AddCatalogueEntry(6021);
        page.AddCatalogueEntry(59999);
        ASSERT_EQ(page.GetHelpBuffers().size(), 1u) << "6021 and a missing id add nothing";
        // Skips "long;", the five bytes of the list text and its separator; what follows is the
        // help the buffer has to hold in full.
        const std::string help = LongEntry().substr(5);
        ASSERT_GT(help.size(), 255u);
        EXPECT_EQ(std::string(page.GetHelpBuffers().front()), help);
        page.ClearFunctionList();
        EXPECT_EQ(page.GetHelpBuffers().size(), 1u) << "a list without a window is left alone";
    }
    AfxRemoveHostResources(&kHostTable);
}

TEST(EditorWithoutDisplayTest, EditExpressionReturnsZeroAndLeavesTheText) {
    // Stands before the call and lasts to the end of the test, when the variables get their old
    // values back.
    const NoDisplay noDisplay;
    CExpression expr(17);
    CString text = "1+2";
    EXPECT_EQ(expr.EditExpression(text), 0);
    EXPECT_EQ(text, "1+2");
    // The failed attempt must leave no application object behind, and none may be left from an
    // earlier test either.
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

// Has the plain signature that qAddPreRoutine takes, so it can carry no state. It starts the timer
// of WhenModalShown and returns at once; the typing happens later, when the sheet is shown.
void TypeAndConfirm() {
    WhenModalShown([](QDialog* pSheet) {
        QTest::keyClicks(Control<QPlainTextEdit>(pSheet, IDC_EXPRESSION), "+1");
        pSheet->findChild<QPushButton*>(QString::number(IDOK))->click();
    });
}

TEST(EditorWithoutApplicationTest, AHostWithoutQtWorks) {
    // A routine added while an application exists would run at once; with none, it waits for the
    // one the editor creates.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    // There is no application yet to run a timer, so the action is armed when the editor
    // constructs its own. The routine stays registered for the rest of the process, so a test
    // placed after this one would arm it again with each application it makes.
    qAddPreRoutine(TypeAndConfirm);
    CExpression expr(17);
    CString text = "5";
    EXPECT_EQ(expr.EditExpression(text), 1);
    EXPECT_EQ(text, "5+1") << "the caret starts at the end of the text";
}

} // namespace
