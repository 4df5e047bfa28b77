// The window layer on Qt: dialogs built from a template assembled here, notifications,
// sorted lists, byte positions in edits, data exchange and the property sheet.
#include "TemplateBuilder.h"
#include "WindowTestSupport.h"
#include "platform/DialogTemplate.h"
#include "platform/Resource.h"
#include "platform/Window.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

namespace {

// These ids do double duty: the template stores them as numbers, and Control and Button search for
// widgets whose object name is the same number in decimal, such as "201" for the list. The focus
// chain test also spells three of them out as strings, so renumbering has to reach that list too.
constexpr int kList = 201;
constexpr int kCombo = 202;
constexpr int kEdit = 203;
constexpr int kStatic = 204;

// Builds the page template most of the window tests work on. The order of the Add calls matters:
// the parser test compares the items by index, and the focus chain test expects list, combo, edit.
// Positions and sizes are dialog units, not pixels. dwEditStyle reaches only the edit, which lets
// a test add ES_WANTRETURN without a second template.
std::vector<BYTE> TestTemplate(DWORD dwEditStyle = 0) {
    TemplateBuilder dlg(WS_CHILD | WS_CAPTION | DS_SETFONT, 200, 150, u"Test page", 8,
                        u"MS Shell Dlg");
    // LBS_SORT is what makes AddString answer with a sorted position instead of the end of the
    // list. Tests that pick rows by number count on it: "one", "two", "three" stand as one, three,
    // two.
    const DWORD list = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY |
                       LBS_SORT | LBS_NOINTEGRALHEIGHT;
    dlg.Add({list, 0, 7, 7, 100, 80, kList, 0x83, u""});
    // CBS_DROPDOWNLIST gives a combo without a text field, which the rectangle test checks through
    // isEditable.
    dlg.Add({WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST, 0, 112, 7, 80, 60,
             kCombo, 0x85, u""});
    // The style holds a run-time value, and braces reject a narrowing conversion of one, hence the
    // cast to DWORD.
    dlg.Add({static_cast<DWORD>(WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP |
                                ES_MULTILINE | dwEditStyle),
             0, 7, 92, 186, 40, kEdit, 0x81, u""});
    // The static edge has to come out as a sunken frame. The text "static" is seen only by the
    // parser test, because the first data exchange replaces it with m_strStatic.
    dlg.Add({WS_CHILD | WS_VISIBLE | WS_GROUP, WS_EX_STATICEDGE, 112, 30, 80, 30, kStatic, 0x82,
             u"static"});
    dlg.Add({WS_CHILD | WS_VISIBLE | WS_GROUP, 0, 112, 70, 40, 8, -1, 0x82, u"Label"});
    return dlg.Build();
}

// A page that records what reaches it, so that a test can drive the widgets through Qt and then
// compare the notifications, keys and member values. The test owns it and the sheet only refers to
// it, so its members can still be read after DoModal has returned.
class CTestPage : public CPropertyPage {
public:
    // The template is handed over in the body because the base class is constructed before
    // m_template and m_init exist. Both vectors are members, so the bytes stay in place as long as
    // the page does; changing either vector later could move them.
    explicit CTestPage(DWORD dwEditStyle = 0)
        : CPropertyPage(9001), m_template(TestTemplate(dwEditStyle)) {
        SetTemplateIndirect(m_template.data(), static_cast<DWORD>(m_template.size()), m_init.data(),
                            static_cast<DWORD>(m_init.size()));
    }

    std::vector<BYTE> m_template;
    // Three strings for the combo, in the record format that ParseDialogInit reads. They give it
    // the indexes 0 to 2 before any test code runs.
    std::vector<BYTE> m_init = TemplateBuilder::InitData(kCombo, 0x0403, {"One", "Two", "Three"});
    CListBox m_list;
    CComboBox m_combo;
    CEdit m_edit;
    CString m_strText;
    CString m_strStatic;
    // Starts at 1 so that the first exchange has to select "Two"; an exchange that did nothing
    // would not leave that index.
    int m_nCombo = 1;
    // Pairs of control id and notification code in order of arrival. Tests clear it between steps,
    // so that each comparison covers one user action.
    std::vector<std::pair<int, int>> m_events;
    // The keys PreTranslateMessage saw, with the id of their control; those in m_swallow
    // are kept from the control.
    std::vector<std::pair<int, UINT_PTR>> m_keys;
    std::vector<UINT_PTR> m_swallow;

    // Runs in both directions: UpdateData(FALSE) and the opening of the sheet carry members to
    // controls, UpdateData(TRUE) and OK carry controls to members. The first three lines tie the
    // control objects to their windows, after which tests can use m_list, m_combo and m_edit
    // directly.
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Control(pDX, kList, m_list);
        DDX_Control(pDX, kCombo, m_combo);
        DDX_Control(pDX, kEdit, m_edit);
        DDX_Text(pDX, kEdit, m_strText);
        DDX_Text(pDX, kStatic, m_strStatic);
        DDX_CBIndex(pDX, kCombo, m_nCombo);
    }

    // This handler and the three after it only log. They run through the message map below, so a
    // notification whose map entry is missing would go unrecorded and the tests would take it for
    // one never sent.
    void OnSelchangeList() { m_events.push_back({kList, LBN_SELCHANGE}); }
    void OnDblclkList() { m_events.push_back({kList, LBN_DBLCLK}); }
    void OnSelchangeCombo() { m_events.push_back({kCombo, CBN_SELCHANGE}); }
    void OnChangeEdit() { m_events.push_back({kEdit, EN_CHANGE}); }

    // The key is logged before the swallow check, so a swallowed key still shows up in m_keys. A
    // true result keeps the key from the control; messages other than key presses are let through
    // unlogged.
    BOOL PreTranslateMessage(MSG* pMsg) override {
        if (pMsg->message != WM_KEYDOWN)
            return FALSE;
        m_keys.push_back({CWnd::FromHandle(pMsg->hwnd)->GetDlgCtrlID(), pMsg->wParam});
        return std::find(m_swallow.begin(), m_swallow.end(), pMsg->wParam) != m_swallow.end();
    }

    DECLARE_MESSAGE_MAP()
};

// Ties each pair of control id and notification to its logging handler. The handlers take no
// arguments, so each one writes its own id and code into m_events.
BEGIN_MESSAGE_MAP(CTestPage, CPropertyPage)
ON_LBN_SELCHANGE(kList, OnSelchangeList)
ON_LBN_DBLCLK(kList, OnDblclkList)
ON_CBN_SELCHANGE(kCombo, OnSelchangeCombo)
ON_EN_CHANGE(kEdit, OnChangeEdit)
END_MESSAGE_MAP()

template <class T>
T* Control(QWidget* pDialog, int nID) {
    // Searches the whole tree below pDialog, so the sheet and the page both work as a starting
    // point. The result is null if no widget has that name or if the one that has it is not a T;
    // with T as QWidget the class does not matter.
    return pDialog->findChild<T*>(QString::number(nID));
}

// Looks only at direct children of the sheet, so a button inside a page that happened to share the
// id would not be taken for one of the sheet's own. The result is null when the button does not
// exist, which the Apply test relies on.
QPushButton* Button(QDialog* pDialog, int nID) {
    return pDialog->findChild<QPushButton*>(QString::number(nID), Qt::FindDirectChildrenOnly);
}

// The expected button texts and the pinyin check depend on the language the resources are in at
// run time, so tests ask here instead of fixing one language.
bool Chinese() {
    return AfxGetResourceLanguage() == LANG_CHINESE_SIMPLIFIED;
}

// Each test owns a Qt application, as a host with its own would.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { m_pApp = MakeApplication(); }
    // The application goes away after each test, not at the end of the process: the tests without
    // an application further down need QCoreApplication::instance() to be null.
    void TearDown() override { m_pApp.reset(); }

    // Shows the page in a sheet, runs the action and returns DoModal's result.
    INT_PTR Show(CTestPage& page, std::function<void(QDialog*)> action, DWORD dwFlags = 0) {
        // The sheet lives only for this call while the page belongs to the caller. The flags are
        // added to those the sheet already has, so its defaults stay in force.
        CPropertySheet sheet("Sheet caption");
        sheet.m_psh.dwFlags |= dwFlags;
        sheet.AddPage(&page);
        // Has to come before DoModal, which does not return until the sheet is closed. For the
        // same reason the action must close the sheet itself, normally by clicking OK or Cancel as
        // its last step.
        WhenModalShown(std::move(action));
        return sheet.DoModal();
    }

    std::unique_ptr<QApplication> m_pApp;
};

// Checks the parser on its own, without Qt widgets or an application: first every field of a
// complete template, then the refusal of an incomplete one.
TEST(DialogTemplateTest, ReadsEveryFieldAndRejectsEveryTruncation) {
    const std::vector<BYTE> bytes = TestTemplate();
    DialogTemplate dlg;
    ASSERT_TRUE(ParseDialogTemplate(bytes.data(), static_cast<DWORD>(bytes.size()), dlg));
    EXPECT_EQ(dlg.title, "Test page");
    EXPECT_EQ(dlg.typeface, "MS Shell Dlg");
    EXPECT_EQ(dlg.nPointSize, 8);
    EXPECT_EQ(dlg.cx, 200);
    EXPECT_EQ(dlg.cy, 150);
    struct Expected {
        int nID;
        DialogItem::Kind kind;
        int x, y, cx, cy;
        const char* pszText;
    };
    const Expected expected[] = {{kList, DialogItem::ListBox, 7, 7, 100, 80, ""},
                                 {kCombo, DialogItem::ComboBox, 112, 7, 80, 60, ""},
                                 {kEdit, DialogItem::Edit, 7, 92, 186, 40, ""},
                                 {kStatic, DialogItem::Static, 112, 30, 80, 30, "static"},
                                 {-1, DialogItem::Static, 112, 70, 40, 8, "Label"}};
    // A fatal check, because the loop below indexes dlg.items by the length of the expected table.
    ASSERT_EQ(dlg.items.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const DialogItem& item = dlg.items[i];
        const Expected& want = expected[i];
        EXPECT_TRUE(item.nID == want.nID && item.kind == want.kind && item.x == want.x &&
                    item.y == want.y && item.cx == want.cx && item.cy == want.cy &&
                    item.text == want.pszText)
            << "item " << i << ": expected id " << want.nID << " at " << want.x << "," << want.y
            << " " << want.cx << "x" << want.cy << ", got id " << item.nID << " at " << item.x
            << "," << item.y << " " << item.cx << "x" << item.cy << " text "
            << item.text.toStdString();
    }
    // Tries the lengths from 0 up to one byte less than the whole. Even a template that lacks only
    // its last byte must be refused rather than returned with the items read so far.
    for (DWORD n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(ParseDialogTemplate(bytes.data(), n, dlg)) << "prefix of " << n << " bytes";
}

TEST(DialogTemplateTest, InitDataStopsAtItsEndOrAtAShortRecord) {
    std::vector<BYTE> init = TemplateBuilder::InitData(5004, 0x0403, {"All", "全部"});
    std::vector<DialogInitRecord> records =
        ParseDialogInit(init.data(), static_cast<DWORD>(init.size()));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].nID, 5004);
    EXPECT_EQ(records[0].nMessage, 0x0403);
    EXPECT_EQ(records[0].text, "All");
    EXPECT_EQ(records[1].text, "全部");
    // Taking four bytes off the end cuts into the second record and leaves the first whole. The
    // parser must keep what it has read and drop the partial record, unlike ParseDialogTemplate,
    // which refuses the whole input.
    records = ParseDialogInit(init.data(), static_cast<DWORD>(init.size() - 4));
    EXPECT_EQ(records.size(), 1u) << "the second record is cut short";
}

TEST_F(WindowTest, ControlsStandAtTheirTemplateRectanglesInTabOrder) {
    CTestPage page;
    EXPECT_EQ(page.GetSafeHwnd(), nullptr);
    const INT_PTR nResult = Show(page, [&](QDialog* pSheet) {
        auto* pList = Control<QListWidget>(pSheet, kList);
        ASSERT_NE(pList, nullptr);
        QWidget* pPage = pList->parentWidget();
        const QFontMetrics metrics(pPage->font());
        // The horizontal base unit is the average width of the 52 letters, rounded to the nearest
        // pixel in integer arithmetic. With an advance of 390, 390 / 26 is 15, plus 1 is 16,
        // halved is 8, where the plain average would be 7.5.
        const int bx =
            (metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") /
                 26 +
             1) /
            2;
        const int by = metrics.height();
        // Turns dialog units into pixels: a horizontal unit is a quarter of bx and a vertical one
        // an eighth of by. With bx 8 the edit's width of 186 becomes 372; with by 13 a y of 7
        // gives 11.375 and so 11. Each value is rounded by itself, so x and cx must not be added
        // before the conversion.
        auto px = [](int n, int base, int div) {
            return static_cast<int>(std::lround(n * base / double(div)));
        };
        EXPECT_EQ(pPage->size(), QSize(px(200, bx, 4), px(150, by, 8)));
        struct Expected {
            int nID;
            int x, y, cx, cy;
        };
        // The combo is left out and checked separately for x and width only: the template height
        // of a drop-down covers its opened list, not the closed field.
        const Expected expected[] = {
            {kList, 7, 7, 100, 80}, {kEdit, 7, 92, 186, 40}, {kStatic, 112, 30, 80, 30}};
        for (const Expected& want : expected) {
            QWidget* pControl = Control<QWidget>(pPage, want.nID);
            ASSERT_NE(pControl, nullptr) << want.nID;
            const QRect rect(px(want.x, bx, 4), px(want.y, by, 8), px(want.cx, bx, 4),
                             px(want.cy, by, 8));
            EXPECT_EQ(pControl->geometry(), rect) << "control " << want.nID;
        }
        auto* pCombo = Control<QComboBox>(pPage, kCombo);
        ASSERT_NE(pCombo, nullptr);
        EXPECT_EQ(pCombo->x(), px(112, bx, 4));
        EXPECT_EQ(pCombo->width(), px(80, bx, 4));
        EXPECT_FALSE(pCombo->isEditable());
        EXPECT_EQ(pCombo->count(), 3);
        EXPECT_EQ(pCombo->itemText(2), "Three");
        EXPECT_EQ(pCombo->currentIndex(), 1) << "the first data exchange selects m_nCombo";
        EXPECT_NE(Control<QPlainTextEdit>(pPage, kEdit), nullptr);
        auto* pStatic = Control<QLabel>(pPage, kStatic);
        ASSERT_NE(pStatic, nullptr);
        EXPECT_EQ(pStatic->frameShadow(), QFrame::Sunken);
        EXPECT_EQ(pStatic->text(), "") << "the data exchange empties it";
        // The focus chain follows the template: list, combo, edit.
        std::vector<QString> chain;
        // Qt's focus chain is a ring that also holds widgets other than the page's controls. The
        // walk therefore counts only direct children of the page that accept Tab, and stops at the
        // third.
        for (QWidget* pNext = pList; chain.size() < 3; pNext = pNext->nextInFocusChain())
            if (pNext->parentWidget() == pPage && pNext->focusPolicy() & Qt::TabFocus)
                chain.push_back(pNext->objectName());
        EXPECT_EQ(chain, (std::vector<QString>{"201", "202", "203"}));
        EXPECT_EQ(pSheet->windowTitle(), "Sheet caption");
        auto* pTabs = pSheet->findChild<QTabWidget*>();
        ASSERT_NE(pTabs, nullptr);
        EXPECT_EQ(pTabs->tabText(0), "Test page");
        EXPECT_NE(page.GetSafeHwnd(), nullptr);
        EXPECT_NE(page.m_list.GetSafeHwnd(), nullptr);
        // GetDlgItem gives the attached object, or a temporary one of the control's class.
        EXPECT_EQ(page.GetDlgItem(kList), &page.m_list);
        // No member is attached to the static control, so this pointer comes from GetDlgItem
        // itself. It must have the right class, act on the real label, and be the same object when
        // asked for again.
        CWnd* pStaticWnd = page.GetDlgItem(kStatic);
        ASSERT_NE(pStaticWnd, nullptr);
        EXPECT_TRUE(pStaticWnd->IsKindOf(RUNTIME_CLASS(CStatic)));
        EXPECT_EQ(pStaticWnd->GetDlgCtrlID(), kStatic);
        pStaticWnd->SetWindowText("set through a temporary");
        EXPECT_EQ(pStatic->text(), "set through a temporary");
        EXPECT_EQ(page.GetDlgItem(kStatic), pStaticWnd);
        EXPECT_EQ(page.GetDlgItem(4242), nullptr);
        Button(pSheet, IDOK)->click();
    });
    EXPECT_EQ(nResult, IDOK);
    // Closing the sheet detaches the page and its control members. Their handles are null again
    // although the C++ objects live on, and only the exchanged values such as m_strText remain
    // usable.
    EXPECT_EQ(page.GetSafeHwnd(), nullptr);
    EXPECT_EQ(page.m_list.GetSafeHwnd(), nullptr);
    EXPECT_EQ(page.m_edit.GetSafeHwnd(), nullptr);
    EXPECT_EQ(page.m_list.GetCount(), LB_ERR) << "a control without a window answers LB_ERR";
}

TEST_F(WindowTest, UserActionsNotifyAndProgramChangesDoNot) {
    CTestPage page;
    Show(page, [&](QDialog* pSheet) {
        for (const char* psz : {"one", "two", "three"})
            page.m_list.AddString(psz);
        // The sorted list now reads one, three, two, so this selects "three". The click on row 2
        // below is then a real change of selection, which is what makes it notify.
        page.m_list.SetCurSel(1);
        page.m_combo.SetCurSel(2);
        EXPECT_TRUE(page.m_events.empty()) << "SetCurSel and AddString send nothing";
        auto* pList = Control<QListWidget>(pSheet, kList);
        ClickItem(pList, 2);
        ASSERT_EQ(page.m_events.size(), 1u);
        EXPECT_EQ(page.m_events[0], std::make_pair(kList, LBN_SELCHANGE));
        EXPECT_EQ(page.m_list.GetCurSel(), 2);
        page.m_events.clear();
        // Row 2 is selected at this point, so the first press moves the selection to row 0 and
        // sends LBN_SELCHANGE ahead of LBN_DBLCLK. On a row already selected the first of the two
        // would have no reason to come.
        DoubleClickItem(pList, 0);
        const std::vector<std::pair<int, int>> expected = {{kList, LBN_SELCHANGE},
                                                           {kList, LBN_DBLCLK}};
        EXPECT_EQ(page.m_events, expected) << "the first click selects, the second one notifies";
        EXPECT_EQ(page.m_list.GetCurSel(), 0);
        page.m_events.clear();
        auto* pCombo = Control<QComboBox>(pSheet, kCombo);
        // Index 2 was set by the program above, so one step up lands on 1, and that is also the
        // value OK later stores in m_nCombo.
        QTest::keyClick(pCombo, Qt::Key_Up);
        ASSERT_EQ(page.m_events.size(), 1u);
        EXPECT_EQ(page.m_events[0], std::make_pair(kCombo, CBN_SELCHANGE));
        EXPECT_EQ(page.m_combo.GetCurSel(), 1);
        page.m_events.clear();
        page.m_strText = "set by the program";
        // Pushes the new text and also m_nCombo, which is still 1. Neither the edit nor the combo
        // may report this as a user's change.
        page.UpdateData(FALSE);
        page.m_edit.SetWindowText("and again");
        EXPECT_TRUE(page.m_events.empty()) << "a text set by the program sends nothing";
        auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
        QTest::keyClicks(pEdit, "ab");
        QTest::keyClick(pEdit, Qt::Key_Z, Qt::ControlModifier);
        // Three equal entries: one for "a", one for "b" and one for Ctrl+Z. Undo is a user action
        // and has to notify like typing.
        const std::vector<std::pair<int, int>> typed(3, {kEdit, EN_CHANGE});
        EXPECT_EQ(page.m_events, typed) << "two keys typed and an undo";
        Button(pSheet, IDOK)->click();
    });
    EXPECT_EQ(page.m_nCombo, 1) << "OK pulls the combo's index";
}

TEST_F(WindowTest, SortedListPlacesItemsAndKeepsTheirData) {
    CTestPage page;
    Show(page, [&](QDialog* pSheet) {
        struct Case {
            const char* pszItem;
            int nIndex;
        };
        // Each index is the place at the moment of insertion. "charlie" goes between Alpha and
        // delta at 1, "Bravo" then takes 1 and pushes it on, "echo" ends up last at 4, and "("
        // sorts before the letters. Upper and lower case are not kept apart, or "Bravo" and
        // "charlie" would be ordered by case.
        const Case cases[] = {{"delta", 0}, {"Alpha", 0}, {"charlie", 1},
                              {"Bravo", 1}, {"echo", 4},  {"(", 0}};
        for (const Case& c : cases) {
            const int nIndex = page.m_list.AddString(c.pszItem);
            EXPECT_EQ(nIndex, c.nIndex) << "AddString(\"" << c.pszItem << "\")";
            // Each row carries a pointer to its own text. Later insertions shift the rows, so the
            // loop below would show data that stayed behind at an old index.
            page.m_list.SetItemDataPtr(nIndex, const_cast<char*>(c.pszItem));
        }
        ASSERT_EQ(page.m_list.GetCount(), 6);
        for (int i = 0; i < page.m_list.GetCount(); ++i) {
            CString text;
            page.m_list.GetText(i, text);
            EXPECT_STREQ(static_cast<const char*>(page.m_list.GetItemDataPtr(i)), text.GetString())
                << "item " << i;
        }
        // DeleteString answers with the number of items left, 5 of 6. Alpha moves up to row 0 with
        // its data, and row 5 no longer exists, so its data reads as the error value -1 cast to a
        // pointer.
        EXPECT_EQ(page.m_list.DeleteString(0), 5);
        EXPECT_STREQ(static_cast<const char*>(page.m_list.GetItemDataPtr(0)), "Alpha");
        EXPECT_EQ(page.m_list.GetItemDataPtr(5), reinterpret_cast<void*>(-1));
        EXPECT_EQ(page.m_list.SetCurSel(7), LB_ERR);
        EXPECT_EQ(page.m_list.GetCurSel(), LB_ERR);
        // The resource language's collation: pinyin order for Chinese.
        page.m_list.ResetContent();
        for (const char* psz : {"正弦", "乘方", "对数"})
            page.m_list.AddString(psz);
        // By pinyin the three begin with cheng, dui and zheng, which differs from the order in
        // which they were added. In other resource languages no order is checked.
        if (Chinese()) {
            const char* expected[] = {"乘方", "对数", "正弦"};
            for (int i = 0; i < 3; ++i) {
                CString text;
                page.m_list.GetText(i, text);
                EXPECT_EQ(text, expected[i]) << "item " << i;
            }
        }
        Button(pSheet, IDCANCEL)->click();
    });
}

TEST_F(WindowTest, AnEmptyListShowsItsCueBannerAndAFilledOneDoesNot) {
    CTestPage page;
    Show(page, [&](QDialog* pSheet) {
        auto* pList = Control<QListWidget>(pSheet, kList);
        // The picture must be taken before the cue is set, since it is the reference for an empty
        // list without one.
        const QImage blank = pList->grab().toImage();
        EXPECT_TRUE(page.m_list.SetCueBanner("Nothing here"));
        EXPECT_EQ(page.m_list.GetCueBanner(), "Nothing here");
        EXPECT_NE(pList->grab().toImage(), blank) << "the empty list shows its cue";
        page.m_list.AddString("item");
        // Taken while the cue is still set. If clearing the cue leaves the picture as it was, the
        // cue was not being drawn over the item.
        const QImage filled = pList->grab().toImage();
        page.m_list.SetCueBanner("");
        EXPECT_EQ(pList->grab().toImage(), filled) << "a list with items shows none";
        Button(pSheet, IDOK)->click();
    });
    // Without a window there is nowhere to keep a cue: setting it fails and reading it gives an
    // empty text.
    CListBox detached;
    EXPECT_FALSE(detached.SetCueBanner("Nothing here"));
    EXPECT_EQ(detached.GetCueBanner(), "");
}

TEST_F(WindowTest, EditPositionsAreBytesShownAsCharacters) {
    CTestPage page;
    page.m_strText = "x中文+y"; // bytes: x 0, 中 1-3, 文 4-6, + 7, y 8
    Show(page, [&](QDialog* pSheet) {
        auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
        ASSERT_NE(pEdit, nullptr);
        EXPECT_EQ(pEdit->toPlainText(), QString::fromUtf8("x中文+y"));
        struct Case {
            int nByte;
            int nShown;
            int nBack;
        };
        // A byte inside a character stands for the end of that character.
        const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 4}, {3, 2, 4}, {4, 2, 4},
                              {5, 3, 7}, {7, 3, 7}, {8, 4, 8}, {9, 5, 9}, {99, 5, 9}};
        for (const Case& c : cases) {
            page.m_edit.SetSel(c.nByte, c.nByte);
            int nStart = -1, nEnd = -1;
            page.m_edit.GetSel(nStart, nEnd);
            EXPECT_TRUE(pEdit->textCursor().position() == c.nShown && nStart == c.nBack &&
                        nEnd == c.nBack && !pEdit->textCursor().hasSelection())
                << "SetSel(" << c.nByte << ") expected shown " << c.nShown << " and byte "
                << c.nBack << ", got shown " << pEdit->textCursor().position() << " and bytes "
                << nStart << "-" << nEnd;
        }
        page.m_edit.SetSel(1, 7);
        EXPECT_EQ(pEdit->textCursor().selectedText(), QString::fromUtf8("中文"));
        // The caret's position maps back to its byte through CharFromPos.
        page.m_edit.SetFocus();
        // Only bytes that start a character, and the end at 9, are used here; a byte inside a
        // character would be moved and could not come back as itself.
        for (int nByte : {0, 1, 4, 7, 8, 9}) {
            page.m_edit.SetSel(nByte, nByte);
            const CPoint pt = CWnd::GetCaretPos();
            EXPECT_EQ(page.m_edit.CharIndexFromPos(pt), nByte) << "caret at byte " << nByte;
            EXPECT_EQ(LOWORD(page.m_edit.CharFromPos(pt)), nByte);
        }
        Button(pSheet, IDOK)->click();
    });
}

TEST_F(WindowTest, CharFromPosPacksIndexAndLineAndTheWholeIndexStaysAvailable) {
    CTestPage page;
    // The sevens fill bytes 0 to 69999, the line break is 70000, a is 70001 and b is 70002. The
    // caret position used below therefore needs more than the 16 bits that CharFromPos has for an
    // index.
    page.m_strText = CString('7', 70000) + "\nab";
    Show(page, [&](QDialog* pSheet) {
        auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
        page.m_edit.SetFocus();
        page.m_edit.SetSel(70002, 70002);
        const CPoint pt = CWnd::GetCaretPos();
        const int nPacked = page.m_edit.CharFromPos(pt);
        EXPECT_EQ(page.m_edit.CharIndexFromPos(pt), 70002);
        // The packed form keeps only the low 16 bits of the index, 70002 - 65536 = 4466.
        // CharIndexFromPos is the call that still gives 70002.
        EXPECT_EQ(LOWORD(nPacked), 70002 & 0xFFFF);
        EXPECT_GT(HIWORD(nPacked), 0) << "the last line of a wrapped text";
        EXPECT_EQ(pEdit->textCursor().position(), 70002);
        Button(pSheet, IDOK)->click();
    });
}

TEST_F(WindowTest, DataExchangeTextSurvivesAndUnchangedTextKeepsTheCaret) {
    CTestPage page;
    page.m_strText = "abc";
    page.m_strStatic = "help\nsecond line";
    const INT_PTR nResult = Show(page, [&](QDialog* pSheet) {
        auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
        EXPECT_EQ(Control<QLabel>(pSheet, kStatic)->text(), "help\nsecond line");
        page.m_edit.SetSel(2, 2);
        // m_strText still equals what the edit shows, so the exchange must leave the edit alone;
        // setting the same text again could move the caret. The X typed next proves the position
        // by landing between b and c.
        page.UpdateData(FALSE);
        EXPECT_EQ(pEdit->textCursor().position(), 2) << "the same text is not set again";
        QTest::keyClicks(pEdit, "X");
        page.UpdateData(TRUE);
        EXPECT_EQ(page.m_strText, "abXc");
        page.m_strText = "new";
        page.UpdateData(FALSE);
        EXPECT_EQ(pEdit->toPlainText(), "new");
        // The text was just replaced, so the caret is put at the end explicitly. Typing z and then
        // Ctrl+Enter there gives "newz" and a line break, the value expected after OK.
        QTest::keyClick(pEdit, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(pEdit, "z");
        QTest::keyClick(pEdit, Qt::Key_Return, Qt::ControlModifier);
        EXPECT_TRUE(pSheet->isVisible()) << "Ctrl+Enter in a multi-line edit is a line break";
        Button(pSheet, IDOK)->click();
    });
    EXPECT_EQ(nResult, IDOK);
    EXPECT_EQ(page.m_strText, "newz\n") << "OK pulls the controls into the members";
}

TEST_F(WindowTest, OkGivesBackTheEditTextAsItWas) {
    // A no-break space, a line separator, a trailing line break, a tab with a trailing space, and
    // an empty text. QPlainTextEdit::toPlainText turns the first two into a plain space and a
    // newline, so the bytes cannot simply be taken from what it returns.
    const char* texts[] = {"x\xC2\xA0+\xE2\x80\xA8y", "a\nb\n", "中\t文 ", ""};
    for (const char* psz : texts) {
        CTestPage page;
        page.m_strText = psz;
        EXPECT_EQ(Show(page, [](QDialog* pSheet) { Button(pSheet, IDOK)->click(); }), IDOK);
        EXPECT_EQ(page.m_strText, psz) << "text \"" << psz << "\"";
    }
}

TEST_F(WindowTest, EnterIsOkAndEscapeIsCancel) {
    struct Case {
        Qt::Key key;
        INT_PTR nResult;
    };
    for (const Case& c : {Case{Qt::Key_Return, IDOK}, Case{Qt::Key_Escape, IDCANCEL}}) {
        CTestPage page;
        const INT_PTR nResult = Show(page, [&](QDialog* pSheet) {
            // Changes only the member; the edit still holds the empty text from the first
            // exchange. OK pulls that empty text over "changed", while Cancel pulls nothing and
            // leaves it, so the member tells which way the sheet was closed.
            page.m_strText = "changed";
            QTest::keyClick(Control<QListWidget>(pSheet, kList), c.key);
        });
        EXPECT_EQ(nResult, c.nResult) << "key " << c.key;
        EXPECT_EQ(page.m_strText, c.nResult == IDOK ? "" : "changed") << "key " << c.key;
    }
}

TEST_F(WindowTest, ButtonsAreLabelledInTheResourceLanguage) {
    struct Case {
        DWORD dwFlags;
        bool bApply;
    };
    // PSH_NOAPPLYNOW must leave the Apply button out altogether, not just disable it. Without the
    // flag it exists but is disabled at first.
    for (const Case& c : {Case{0, true}, Case{PSH_NOAPPLYNOW, false}}) {
        CTestPage page;
        Show(
            page,
            [&](QDialog* pSheet) {
                EXPECT_EQ(Button(pSheet, IDOK)->text(), Chinese() ? "确定" : "OK");
                EXPECT_EQ(Button(pSheet, IDCANCEL)->text(), Chinese() ? "取消" : "Cancel");
                QPushButton* pApply = Button(pSheet, ID_APPLY_NOW);
                EXPECT_EQ(pApply != nullptr, c.bApply) << "flags " << c.dwFlags;
                if (pApply) {
                    EXPECT_EQ(pApply->text(), Chinese() ? "应用" : "Apply");
                    EXPECT_FALSE(pApply->isEnabled()) << "nothing is modified yet";
                }
                Button(pSheet, IDCANCEL)->click();
            },
            c.dwFlags);
    }
}

TEST_F(WindowTest, EnterInAMultiLineEditIsOkUnlessItWantsReturnAndCtrlEnterBreaksTheLine) {
    struct Case {
        DWORD dwStyle;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool bCloses;
        const char* pszText;
    };
    // The caret stands between a and b. Where Enter counts as OK the text stays "ab" and the sheet
    // closes; where it counts as a line break the text becomes "a\nb" and the sheet stays.
    // Ctrl+Enter breaks the line with or without ES_WANTRETURN, and Enter on the keypad acts like
    // the main one.
    const Case cases[] = {
        {0, Qt::Key_Return, Qt::NoModifier, true, "ab"},
        {0, Qt::Key_Enter, Qt::KeypadModifier, true, "ab"},
        {0, Qt::Key_Return, Qt::ControlModifier, false, "a\nb"},
        {ES_WANTRETURN, Qt::Key_Return, Qt::NoModifier, false, "a\nb"},
        {ES_WANTRETURN, Qt::Key_Return, Qt::ControlModifier, false, "a\nb"},
    };
    for (const Case& c : cases) {
        CTestPage page(c.dwStyle);
        page.m_strText = "ab";
        bool bClosed = false;
        const INT_PTR nResult = Show(page, [&](QDialog* pSheet) {
            auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
            page.m_edit.SetFocus();
            page.m_edit.SetSel(1, 1);
            QTest::keyClick(pEdit, c.key, c.modifiers);
            // Noted right after the key, because both paths end in IDOK: the result alone could
            // not tell a sheet closed by the key from one closed by the click below.
            bClosed = !pSheet->isVisible();
            if (!bClosed)
                Button(pSheet, IDOK)->click();
        });
        EXPECT_TRUE(nResult == IDOK && bClosed == c.bCloses && page.m_strText == c.pszText)
            << "style " << c.dwStyle << ", key " << c.key << " with modifiers "
            << c.modifiers.toInt() << ": closed " << bClosed << ", text \"" << page.m_strText.str()
            << "\"";
    }
}

// The bytes behind what a multi-line edit shows: a byte-order mark, CR LF, a byte that is
// no UTF-8 and a lone CR.
const CString& OddBytes() {
    // The literal is split because a hex escape takes in every hex digit that follows: "\xFFc"
    // would be read as one escape, and so would "\xBFa". Keep the breaks when changing the text.
    static const CString text("\xEF\xBB\xBF"
                              "a\r\nb\xFF"
                              "c\rd");
    return text;
}

// The edit shows a simplified text, yet after an edit the untouched parts must return with their
// original bytes. Each case gives the keys to press and the exact bytes expected in m_strText
// after OK.
TEST_F(WindowTest, AMultiLineEditGivesBackTheBytesTheUserDidNotTouch) {
    struct Case {
        const char* pszWhat;
        std::function<void(QPlainTextEdit*)> keys;
        std::string expected;
    };
    // Makes a step that puts the caret nRight characters from the start. It counts what is shown,
    // so CR LF is one: at(2) is right behind the line break and at(3) right behind b.
    auto at = [](int nRight) {
        return [nRight](QPlainTextEdit* pEdit) {
            QTest::keyClick(pEdit, Qt::Key_Home, Qt::ControlModifier);
            for (int i = 0; i < nRight; ++i)
                QTest::keyClick(pEdit, Qt::Key_Right);
        };
    };
    const std::string bom = "\xEF\xBB\xBF";
    const Case cases[] = {
        {"nothing", [](QPlainTextEdit*) {}, OddBytes().str()},
        {"typing at the end",
         [](QPlainTextEdit* pEdit) {
             QTest::keyClick(pEdit, Qt::Key_End, Qt::ControlModifier);
             QTest::keyClicks(pEdit, "X");
         },
         OddBytes().str() + "X"},
        {"typing at the start",
         [&](QPlainTextEdit* pEdit) {
             // The byte-order mark is not shown, so the start of the visible text lies behind it
             // and the X goes after its three bytes.
             at(0)(pEdit);
             QTest::keyClicks(pEdit, "X");
         },
         bom + "Xa\r\nb\xFF" + "c\rd"},
        {"deleting the CR LF",
         [&](QPlainTextEdit* pEdit) {
             // One Backspace removes both bytes, CR and LF, since they are shown as a single line
             // break. No lone CR may be left between a and b.
             at(2)(pEdit);
             QTest::keyClick(pEdit, Qt::Key_Backspace);
         },
         bom + "ab\xFF" + "c\rd"},
        {"deleting the byte shown as U+FFFD",
         [&](QPlainTextEdit* pEdit) {
             // The replacement character on screen stands for the single byte FF, so deleting it
             // must remove exactly that byte.
             at(3)(pEdit);
             QTest::keyClick(pEdit, Qt::Key_Delete);
         },
         bom + "a\r\nbc\rd"},
        {"typing between the CR LF and the odd byte",
         [&](QPlainTextEdit* pEdit) {
             // The new letter goes in between two pieces that are not plain text, and both the CR
             // LF before it and the FF after it must survive.
             at(3)(pEdit);
             QTest::keyClicks(pEdit, "y");
         },
         bom + "a\r\nby\xFF" + "c\rd"},
        {"replacing everything",
         [](QPlainTextEdit* pEdit) {
             // Select All covers only what is shown, so the byte-order mark stays in front of the
             // new text. Emptying the field, the next case, is different: there the mark goes as
             // well and the result is an empty string.
             QTest::keyClick(pEdit, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClicks(pEdit, "1");
         },
         bom + "1"},
        {"emptying the field",
         [](QPlainTextEdit* pEdit) {
             QTest::keyClick(pEdit, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClick(pEdit, Qt::Key_Delete);
         },
         ""},
    };
    for (const Case& c : cases) {
        CTestPage page;
        page.m_strText = OddBytes();
        Show(page, [&](QDialog* pSheet) {
            auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
            // What is shown differs from the bytes in three ways: the byte-order mark is gone, CR
            // LF and the lone CR are each one line break, and FF appears as U+FFFD.
            EXPECT_EQ(pEdit->toPlainText(), QString::fromUtf8("a\nb\uFFFDc\nd"));
            pEdit->setFocus();
            c.keys(pEdit);
            Button(pSheet, IDOK)->click();
        });
        EXPECT_EQ(page.m_strText.str(), c.expected) << c.pszWhat;
    }
}

TEST_F(WindowTest, EditPositionsCountTheBytesBehindWhatIsShown) {
    CTestPage page;
    page.m_strText = OddBytes(); // BOM 0-2, a 3, CR LF 4-5, b 6, FF 7, c 8, CR 9, d 10
    Show(page, [&](QDialog* pSheet) {
        auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
        struct Case {
            int nByte;
            int nShown;
            int nBack;
        };
        // Byte 0 lies in the hidden mark, so the caret stands at 0 and reads back as byte 3, where
        // a begins. Byte 5 is inside CR LF and moves behind it, to position 2 and byte 6. FF takes
        // one byte and one position, so c is byte 8 at position 4. 11 is the end, and 99 is held
        // to it.
        const Case cases[] = {{0, 0, 3}, {3, 0, 3},   {4, 1, 4},   {5, 2, 6},  {6, 2, 6},
                              {8, 4, 8}, {10, 6, 10}, {11, 7, 11}, {99, 7, 11}};
        for (const Case& c : cases) {
            page.m_edit.SetSel(c.nByte, c.nByte);
            int nStart = -1, nEnd = -1;
            page.m_edit.GetSel(nStart, nEnd);
            EXPECT_TRUE(pEdit->textCursor().position() == c.nShown && nEnd == c.nBack)
                << "SetSel(" << c.nByte << "): shown " << pEdit->textCursor().position()
                << ", byte " << nEnd;
        }
        page.m_edit.SetFocus();
        page.m_edit.SetSel(8, 8);
        EXPECT_EQ(page.m_edit.CharIndexFromPos(CWnd::GetCaretPos()), 8);
        Button(pSheet, IDOK)->click();
    });
}

TEST_F(WindowTest, SettingTheTextAgainIsOneUndoStepAndKeepsTheEarlierOnes) {
    CTestPage page;
    page.m_strText = "1";
    Show(page, [&](QDialog* pSheet) {
        auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
        pEdit->setFocus();
        QTest::keyClick(pEdit, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(pEdit, "+2");
        // Pulls "1+2" into the member so that the next lines can wrap it as "x*(1+2)" and push it
        // back, the way a program changes a text the user is working on.
        page.UpdateData(TRUE);
        page.m_strText.Insert(0, "x*(");
        page.m_strText += ")";
        page.UpdateData(FALSE);
        EXPECT_EQ(pEdit->toPlainText(), "x*(1+2)");
        // The first undo takes back the program's change as a whole, the second the typed "+2".
        // The third finds nothing left and the text stays "1"; an undo that reached back before
        // the opening text would empty the field.
        const char* steps[] = {"1+2", "1", "1"};
        for (const char* pszAfter : steps) {
            QTest::keyClick(pEdit, Qt::Key_Z, Qt::ControlModifier);
            EXPECT_EQ(pEdit->toPlainText().toStdString(), pszAfter)
                << "the first text a window gets is not undone";
        }
        Button(pSheet, IDOK)->click();
    });
}

TEST_F(WindowTest, ReplaceSelAndLinesOfAMultiLineEdit) {
    CTestPage page;
    page.m_strText = OddBytes(); // shown as a, b, U+FFFD and c, d on three lines
    Show(page, [&](QDialog* pSheet) {
        auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
        EXPECT_EQ(page.m_edit.GetLineCount(), 3);
        struct Case {
            int nByte;
            int nLine;
        };
        for (const Case& c : {Case{3, 0}, Case{6, 1}, Case{8, 1}, Case{10, 2}, Case{99, 2}})
            EXPECT_EQ(page.m_edit.LineFromChar(c.nByte), c.nLine) << "byte " << c.nByte;
        page.m_edit.SetSel(6, 8); // b and the odd byte
        // Without an argument the line is that of the current selection, here the one holding b
        // and the odd byte.
        EXPECT_EQ(page.m_edit.LineFromChar(), 1);
        page.m_edit.ReplaceSel("中");
        int nStart = -1, nEnd = -1;
        page.m_edit.GetSel(nStart, nEnd);
        // The two bytes from 6 to 8 give way to the three of 中, so the caret stands behind it at
        // byte 9 with nothing selected.
        EXPECT_TRUE(nStart == 9 && nEnd == 9) << nStart << "-" << nEnd;
        page.UpdateData(TRUE);
        EXPECT_EQ(page.m_strText.str(), std::string("\xEF\xBB\xBF"
                                                    "a\r\n中c\rd"));
        QTest::keyClick(pEdit, Qt::Key_Z, Qt::ControlModifier);
        page.UpdateData(TRUE);
        EXPECT_EQ(pEdit->toPlainText(), QString::fromUtf8("a\nb\uFFFDc\nd"))
            << "the replacement is one undo step";
        // The odd byte does not come back as FF. Undo restores the shown U+FFFD, which is then
        // stored as its own UTF-8 bytes, while the byte-order mark, CR LF and CR outside the
        // replaced part keep theirs.
        EXPECT_EQ(page.m_strText.str(), std::string("\xEF\xBB\xBF"
                                                    "a\r\nb\uFFFDc\rd"))
            << "what the undo brings back of the replaced bytes comes as shown";
        Button(pSheet, IDCANCEL)->click();
    });
}

TEST_F(WindowTest, KeysReachPreTranslateMessageBeforeTheControl) {
    CTestPage page;
    // The page will claim the space bar, so the "a b" typed below must reach the edit as "ab".
    page.m_swallow = {VK_SPACE};
    Show(page, [&](QDialog* pSheet) {
        auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
        pEdit->setFocus();
        QTest::keyClicks(pEdit, "a b");
        QTest::keyClick(Control<QListWidget>(pSheet, kList), Qt::Key_Insert);
        QTest::keyClick(pEdit, Qt::Key_F2);
        EXPECT_EQ(pEdit->toPlainText(), "ab") << "the swallowed space never reached the edit";
        // Letters arrive as key codes, so a lower-case a is logged as 'A'. The space is in the
        // list although it was swallowed, and the Insert key carries the list's id because it was
        // sent there.
        const std::vector<std::pair<int, UINT_PTR>> expected = {
            {kEdit, 'A'}, {kEdit, VK_SPACE}, {kEdit, 'B'}, {kList, VK_INSERT}, {kEdit, VK_F1 + 1}};
        EXPECT_EQ(page.m_keys, expected);
        Button(pSheet, IDOK)->click();
    });
}

TEST_F(WindowTest, MarkingBytesChangesNeitherTextNorCaret) {
    CTestPage page;
    page.m_strText = "1+中x";
    Show(page, [&](QDialog* pSheet) {
        auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
        page.m_edit.SetSel(1, 1);
        // The end is exclusive: "1+" takes bytes 0 and 1, and 中 takes 2 to 4, so 2 to 5 marks just
        // that character. The mark is one of Qt's extra selections and leaves the user's own
        // cursor at byte 1.
        page.m_edit.SetMark(2, 5);
        ASSERT_EQ(pEdit->extraSelections().size(), 1);
        const QTextCursor mark = pEdit->extraSelections().front().cursor;
        EXPECT_EQ(mark.selectedText(), QString::fromUtf8("中"));
        EXPECT_EQ(pEdit->toPlainText(), QString::fromUtf8("1+中x"));
        EXPECT_EQ(pEdit->textCursor().position(), 1);
        EXPECT_FALSE(pEdit->textCursor().hasSelection());
        // An empty range takes the mark away instead of leaving an empty one behind.
        page.m_edit.SetMark(0, 0);
        EXPECT_TRUE(pEdit->extraSelections().isEmpty());
        Button(pSheet, IDOK)->click();
    });
    EXPECT_EQ(page.m_strText, "1+中x");
}

TEST_F(WindowTest, AResizableSheetStartsAtItsTemplateSizeAndItsControlsFollowTheirShares) {
    for (DWORD dwFlags : {DWORD(0), DWORD(PSH_RESIZABLE)}) {
        CTestPage page;
        Show(
            page,
            [&](QDialog* pSheet) {
                auto* pEdit = Control<QPlainTextEdit>(pSheet, kEdit);
                QWidget* pPage = pEdit->parentWidget();
                // The page and control rectangles are noted before any growth, since the later
                // checks compare against them and not against template units.
                const QSize first = pPage->size();
                const QRect edit = pEdit->geometry();
                const QRect label = Control<QLabel>(pSheet, kStatic)->geometry();
                // The four numbers are percentages of the sheet's growth: move right, move down,
                // widen, heighten. When the page grows by 100 by 60, the edit takes all of it as
                // size, while the static moves 100 right and 30 down and becomes 30 taller.
                ASSERT_TRUE(page.AddLayoutItem(kEdit, 0, 0, 100, 100));
                ASSERT_TRUE(page.AddLayoutItem(kStatic, 100, 50, 0, 50));
                EXPECT_FALSE(page.AddLayoutItem(4242, 0, 0, 0, 0));
                EXPECT_EQ(pEdit->geometry(), edit) << "nothing moves before the sheet grows";
                pSheet->resize(pSheet->size() + QSize(100, 60));
                // The new size reaches the page and its controls through queued events, so these
                // are handled before anything is measured.
                for (int i = 0; i < 3; ++i)
                    QCoreApplication::processEvents();
                // Both kinds of sheet get the same resize call. The fixed one has equal minimum
                // and maximum sizes, so its page must keep the size it started with even though
                // layout items were added.
                if (!(dwFlags & PSH_RESIZABLE)) {
                    EXPECT_EQ(pSheet->minimumSize(), pSheet->maximumSize()) << "a fixed sheet";
                    EXPECT_EQ(pPage->size(), first);
                } else {
                    EXPECT_EQ(pPage->size(), first + QSize(100, 60));
                    EXPECT_EQ(pEdit->geometry(), edit.adjusted(0, 0, 100, 60));
                    EXPECT_EQ(Control<QLabel>(pSheet, kStatic)->geometry(),
                              label.translated(100, 30).adjusted(0, 0, 0, 30));
                }
                Button(pSheet, IDOK)->click();
            },
            dwFlags);
    }
}

// Two ways to have nothing to show: a page whose template cannot be found, and a sheet without
// pages. Both give -1, which no button returns, and no action is set up because no window should
// appear.
TEST_F(WindowTest, MissingTemplateReturnsAtOnce) {
    CPropertySheet sheet("Sheet");
    CPropertyPage page(59999);
    sheet.AddPage(&page);
    EXPECT_EQ(sheet.DoModal(), -1);
    CPropertySheet empty("Empty");
    EXPECT_EQ(empty.DoModal(), -1);
}

// Qt ends the process when the platform it is given cannot start; none of these may.
TEST(WindowWithoutApplicationTest, NoDisplayOrAPlatformThatCannotStartReturnsAtOnce) {
    struct Case {
        const char* pszName;
        const char* pszValue;
    };
    // The first case sets nothing at all; the others each name one platform or display that cannot
    // be reached. A null name is what selects the unsetenv branch below.
    const Case cases[] = {{nullptr, nullptr},
                          {"QT_QPA_PLATFORM", "quorvel-no-such-platform"},
                          {"WAYLAND_DISPLAY", "quorvel-no-compositor"},
                          {"QT_QPA_PLATFORM", "wayland"},
                          {"QT_QPA_PLATFORM", "xcb"},
                          {"QT_QPA_PLATFORM", "linuxfb:fb=/dev/quorvel-no-frame-buffer"},
                          {"DISPLAY", ":9876"}};
    for (const Case& c : cases) {
        const NoDisplay noDisplay;
        // The compositor name is set first so that the "wayland" platform case has one to try and
        // fail on. The case's own variable comes after it and so wins where both set the same
        // name.
        const ScopedEnv wayland("WAYLAND_DISPLAY", "quorvel-no-compositor");
        std::unique_ptr<ScopedEnv> pEnv;
        if (c.pszName)
            pEnv = std::make_unique<ScopedEnv>(c.pszName, c.pszValue);
        else
            unsetenv("WAYLAND_DISPLAY");
        CTestPage page;
        CPropertySheet sheet("Sheet");
        sheet.AddPage(&page);
        EXPECT_EQ(sheet.DoModal(), -1) << (c.pszName ? c.pszName : "nothing set");
        EXPECT_FALSE(AfxCanShowWindows());
        // A refused call must not leave an application behind, or a host that makes its own
        // afterwards would end up with two.
        EXPECT_EQ(QCoreApplication::instance(), nullptr);
    }
}

// A plain function because qAddPreRoutine takes a function pointer, which a capturing lambda
// cannot become.
void ClickOkOnceShown() {
    WhenModalShown([](QDialog* pSheet) { Button(pSheet, IDOK)->click(); });
}

TEST(WindowWithoutApplicationTest, DoModalMakesAnApplicationForTheCall) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    // DoModal creates the application itself, so the click cannot be arranged from an application
    // made here. Qt runs this routine while the application is being constructed, which is inside
    // DoModal but before the sheet is shown.
    qAddPreRoutine(ClickOkOnceShown);
    CTestPage page;
    page.m_strText = "kept";
    CPropertySheet sheet("Sheet");
    sheet.AddPage(&page);
    EXPECT_EQ(sheet.DoModal(), IDOK);
    EXPECT_EQ(page.m_strText, "kept");
    EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the call's application is gone";
}

} // namespace
