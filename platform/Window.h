#pragma once

#include "platform/Object.h"
#include "platform/String.h"

#include <vector>

// The windowing kit: command targets with message maps, windows, dialogs built from
// templates, property sheets and pages, the edit, list box, combo box and static controls,
// and dialog data exchange. The windows stand on Qt 6 Widgets, which this header never
// exposes: an HWND is an opaque handle that is valid only between a window's creation and
// its destruction. A control object is attached to its window by DDX_Control and detached
// when the window is destroyed, so m_hWnd is null outside the window's life.
// Bad input policy: operations on an object without a window do nothing and return 0,
// FALSE, LB_ERR or CB_ERR; an index outside a list returns LB_ERR or CB_ERR.

struct HWND__;
typedef HWND__* HWND;

struct CPoint {
    LONG x = 0;
    LONG y = 0;
    CPoint() = default;
    CPoint(LONG nX, LONG nY) : x(nX), y(nY) {}
};

#define MAKELONG(lo, hi)                                                                           \
    ((LONG)(((WORD)((DWORD)(lo)&0xFFFF)) | ((DWORD)((WORD)((DWORD)(hi)&0xFFFF))) << 16))
#define LOWORD(l) ((WORD)((DWORD)(l)&0xFFFF))
#define HIWORD(l) ((WORD)(((DWORD)(l) >> 16) & 0xFFFF))

// Window styles read from dialog templates.
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_STATICEDGE 0x00020000L
#define DS_SETFONT 0x40L
#define DS_FIXEDSYS 0x0008L

#define ES_MULTILINE 0x0004L
#define ES_AUTOHSCROLL 0x0080L
#define ES_READONLY 0x0800L
#define ES_WANTRETURN 0x1000L
#define LBS_NOTIFY 0x0001L
#define LBS_SORT 0x0002L
#define LBS_NOINTEGRALHEIGHT 0x0100L
#define CBS_DROPDOWN 0x0002L
#define CBS_DROPDOWNLIST 0x0003L
#define CBS_SORT 0x0100L
#define SS_LEFT 0x0000L
#define SS_CENTER 0x0001L
#define SS_RIGHT 0x0002L
#define SS_LEFTNOWORDWRAP 0x000CL

// Messages and notification codes.
#define WM_KEYDOWN 0x0100
#define WM_COMMAND 0x0111
#define EN_CHANGE 0x0300
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2
#define CBN_SELCHANGE 1
#define LB_ERR (-1)
#define CB_ERR (-1)

// Ids of the property sheet's own controls: its buttons and its tab control. They are
// the objectName of those widgets.
#define ID_APPLY_NOW 0x3021
#define AFX_IDC_TAB_CONTROL 0x3020

// Virtual-key codes of the keys the layer reports in WM_KEYDOWN.
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define VK_F1 0x70

// A message as PreTranslateMessage sees it: WM_KEYDOWN with the virtual-key code in wParam.
struct MSG {
    HWND hwnd;
    UINT message;
    UINT_PTR wParam;
    LONG lParam;
};

class CCmdTarget;
typedef void (CCmdTarget::*AFX_PMSG)();

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    UINT nLastID;
    UINT_PTR nSig;
    AFX_PMSG pfn;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// An object that receives commands and notifications through its message map. The maps
// chain to the base class's map, and the first matching entry handles the message.
class QUORVEL_PLATFORM_API CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)
public:
    CCmdTarget() = default;
    // Calls the handler of the WM_COMMAND notification nCode from control nID; FALSE when
    // no entry of the map chain handles it.
    virtual BOOL OnCmdMsg(UINT nID, int nCode);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

#define DECLARE_MESSAGE_MAP()                                                                      \
protected:                                                                                         \
    static const AFX_MSGMAP* GetThisMessageMap();                                                  \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
    const AFX_MSGMAP* theClass::GetMessageMap() const {                                            \
        return GetThisMessageMap();                                                                \
    }                                                                                              \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                              \
        typedef theClass ThisClass;                                                                \
        typedef baseClass TheBaseClass;                                                            \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define ON_CONTROL(wNotifyCode, id, memberFxn)                                                     \
    {WM_COMMAND, (UINT)(wNotifyCode),                                                              \
     (UINT)(id), (UINT)(id),                                                                       \
     0,          static_cast<AFX_PMSG>(&ThisClass::memberFxn)},
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
#define ON_LBN_SELCHANGE(id, memberFxn) ON_CONTROL(LBN_SELCHANGE, id, memberFxn)
#define ON_LBN_DBLCLK(id, memberFxn) ON_CONTROL(LBN_DBLCLK, id, memberFxn)
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(EN_CHANGE, id, memberFxn)

#define END_MESSAGE_MAP()                                                                          \
    { 0, 0, 0, 0, 0, nullptr }                                                                     \
    }                                                                                              \
    ;                                                                                              \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]};  \
    return &messageMap;                                                                            \
    }

class CDataExchange;

// A window. A CWnd is permanent when the program attached it (Attach, DDX_Control, or the
// dialog it stands for); GetDlgItem and FromHandle give temporary objects for windows that
// have none, owned by the layer and gone with their window.
class QUORVEL_PLATFORM_API CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;

    HWND GetSafeHwnd() const { return m_hWnd; }
    BOOL Attach(HWND hWnd);
    HWND Detach();
    // The permanent object of hWnd, else a temporary one; null for a null handle.
    static CWnd* FromHandle(HWND hWnd);

    // The child control with id nID, or null.
    CWnd* GetDlgItem(int nID) const;
    int GetDlgCtrlID() const;
    // Gives this window the keyboard focus; returns the window that had it, or null.
    CWnd* SetFocus();
    static CWnd* GetFocus();
    // The caret of the window with the focus, in that window's client coordinates; (0, 0)
    // when no window with a caret has the focus.
    static CPoint GetCaretPos();

    void SetWindowText(LPCTSTR lpszString);
    void GetWindowText(CString& rString) const;
    int GetWindowTextLength() const;
    BOOL EnableWindow(BOOL bEnable = TRUE);
    BOOL IsWindowEnabled() const;

    // TRUE copies the controls into the bound members, FALSE the members into the controls.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    // Called with every key pressed in a control of this dialog, before the control sees
    // it; TRUE keeps the key from the control. The layer reports WM_KEYDOWN only, for the
    // keys that have a VK_ code above, letters and digits.
    virtual BOOL PreTranslateMessage(MSG* pMsg);

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
};

// A dialog built from a template of the resource chain (RT_DIALOG nIDTemplate, with the
// dialog initialisation data RT_DLGINIT of the same id), or from a template in memory.
class QUORVEL_PLATFORM_API CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);

    // Runs the first data exchange towards the controls; TRUE lets the platform set the
    // initial focus.
    virtual BOOL OnInitDialog();

    UINT GetTemplateID() const { return m_nIDTemplate; }
    // The layer's own extension: build the dialog from these bytes instead of the resource
    // chain. The bytes must stay valid while the dialog is shown.
    void SetTemplateIndirect(const BYTE* pTemplate, DWORD nTemplateSize,
                             const BYTE* pInitData = nullptr, DWORD nInitDataSize = 0);
    // The template's bytes and its initialisation data as they will be used; FALSE when no
    // template can be found.
    BOOL GetTemplateData(const BYTE*& pTemplate, DWORD& nTemplateSize, const BYTE*& pInitData,
                         DWORD& nInitDataSize) const;

    // The layer's own extension, after the platform's dynamic layout: when the dialog's
    // window grows by dx, dy beyond the size it had when this was called, control nID moves
    // by nMoveX% of dx and nMoveY% of dy and grows by nSizeX% of dx and nSizeY% of dy.
    // Call it while the window exists (in OnInitDialog); FALSE without the control.
    BOOL AddLayoutItem(int nID, int nMoveX, int nMoveY, int nSizeX, int nSizeY);

protected:
    virtual void OnOK();
    virtual void OnCancel();

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

private:
    const BYTE* m_pTemplate = nullptr;
    DWORD m_nTemplateSize = 0;
    const BYTE* m_pInitData = nullptr;
    DWORD m_nInitDataSize = 0;
};

// Header of a property page.
struct PROPSHEETPAGE {
    DWORD dwSize;
    DWORD dwFlags;
    UINT nTemplateID;
    UINT nCaptionID;
};

class CPropertySheet;

// A page of a property sheet: a dialog without a frame of its own, shown in a tab.
class QUORVEL_PLATFORM_API CPropertyPage : public CDialog {
    DECLARE_DYNAMIC(CPropertyPage)
public:
    explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0);

    PROPSHEETPAGE m_psp;

    virtual BOOL OnSetActive();
    // Pulls the controls into the members; FALSE keeps the page active.
    virtual BOOL OnKillActive();
    void OnOK() override;
    void OnCancel() override;
    virtual BOOL OnApply();
    void SetModified(BOOL bChanged = TRUE);

private:
    friend class CPropertySheet;
    CPropertySheet* m_pSheet = nullptr;
};

#define PSH_NOAPPLYNOW 0x00000080
// The sheet's window can be resized; its pages grow with it. Its first size is still the
// one its page templates give.
#define PSH_RESIZABLE 0x04000000

// Header of a property sheet.
struct PROPSHEETHEADER {
    DWORD dwSize;
    DWORD dwFlags;
    UINT nStartPage;
};

// A modal window with one tab per page and the buttons OK, Cancel and, unless
// PSH_NOAPPLYNOW is set, Apply, labelled in the resource language. Enter is OK, also in a
// multi-line edit without ES_WANTRETURN (where Ctrl+Enter puts in a line break); Esc and
// the close box are Cancel. Tab goes through the page's controls in template order, then
// the buttons (the tab of a sheet with one page is no stop); the control with the focus has
// a ring in the highlight colour. While the sheet is shown, Qt's own strings (the menus of
// edits and scroll bars) are in the resource language, unless the host translates them.
class QUORVEL_PLATFORM_API CPropertySheet : public CWnd {
    DECLARE_DYNAMIC(CPropertySheet)
public:
    explicit CPropertySheet(UINT nIDCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    explicit CPropertySheet(LPCTSTR pszCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);

    PROPSHEETHEADER m_psh;

    // The sheet shows the page; the page stays the caller's.
    void AddPage(CPropertyPage* pPage);
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CPropertyPage* GetPage(int nPage) const;
    int GetActiveIndex() const;
    CPropertyPage* GetActivePage() const;

    // Creates the sheet and its pages, runs the modal loop and destroys the windows before
    // it returns: IDOK or IDCANCEL, or -1 at once when no window can be shown (no display,
    // no page, or a page template that cannot be found or read). It uses the host's Qt
    // application when there is one and otherwise makes one for the call.
    INT_PTR DoModal();

    // The caption: the string resource given at construction, or the text given.
    CString GetCaption() const;

private:
    friend class CPropertyPage;
    UINT m_nIDCaption = 0;
    CString m_strCaption;
    CWnd* m_pParentWnd;
    std::vector<CPropertyPage*> m_pages;
    int m_nActivePage = 0;
};

// An edit control. Positions are byte indexes into the narrow text; the widget shows them
// as characters, and a byte index inside a multi-byte character stands for the end of
// that character. EN_CHANGE reaches the dialog when the user changes the text (typing,
// cutting, pasting, undoing); a change made by the program sends none.
//
// A multi-line edit gives back byte for byte what the user did not touch: it shows "\r\n"
// and a lone "\r" as one line break, each byte that is not UTF-8 as U+FFFD and a leading
// byte-order mark not at all, and keeps the bytes behind them. Text the user types or
// changes comes back as UTF-8 with "\n" line breaks; deleting a shown line break or U+FFFD
// deletes the bytes behind it; the byte-order mark stays in front until the user empties
// the field. Setting a multi-line edit's text again (data exchange) is one undo step that
// keeps the earlier ones; only the first text a window gets starts its undo history. What
// an undo brings back of bytes that the program's new text no longer held comes back as it
// is shown (U+FFFD as UTF-8, line breaks as "\n"). Ctrl+Y redoes, in either kind of edit.
class QUORVEL_PLATFORM_API CEdit : public CWnd {
    DECLARE_DYNAMIC(CEdit)
public:
    // Selects bytes nStart to nEnd and puts the caret at nEnd (nEnd -1: the end of the
    // text; nStart -1: nothing selected). Indexes are limited to the text.
    void SetSel(int nStartChar, int nEndChar, BOOL bNoScroll = FALSE);
    void GetSel(int& nStartChar, int& nEndChar) const;
    // The character nearest pt (client coordinates): its byte index in the low 16 bits and
    // its line in the high 16 bits, as the platform packs them; -1 without a window.
    int CharFromPos(CPoint pt) const;
    // The whole byte index of the character nearest pt, for texts beyond 65,535 bytes where
    // the low 16 bits of CharFromPos no longer hold it; -1 without a window.
    int CharIndexFromPos(CPoint pt) const;
    // The line, as shown (wrapped lines count), of byte nIndex, or of the selection's start
    // for -1; 0 for a single-line edit.
    int LineFromChar(int nIndex = -1) const;
    // The number of lines as shown; 1 for a single-line edit.
    int GetLineCount() const;
    // Replaces the selection (or inserts at the caret) with the text, as one undo step, and
    // puts the caret after it.
    void ReplaceSel(LPCTSTR lpszNewText);
    // The grey hint a single-line edit shows while it is empty.
    BOOL SetCueBanner(LPCTSTR lpszText);
    // The layer's own extension: marks bytes nStart to nEnd of a multi-line edit with a red
    // wavy underline on a light red ground, without changing the text, the caret or the
    // undo history; nStart == nEnd removes the mark.
    void SetMark(int nStart, int nEnd);
};

// A list box. With LBS_SORT its items are kept in the resource language's collation, case
// insensitively, and AddString returns the index at which the item was placed. Item data
// stays with its item when others are added or removed.
class QUORVEL_PLATFORM_API CListBox : public CWnd {
    DECLARE_DYNAMIC(CListBox)
public:
    int AddString(LPCTSTR lpszItem);
    int InsertString(int nIndex, LPCTSTR lpszItem);
    // The number of items left, or LB_ERR.
    int DeleteString(UINT nIndex);
    void ResetContent();
    int GetCount() const;
    // The selected index, or LB_ERR when nothing is selected.
    int GetCurSel() const;
    // Selects nSelect (-1 clears the selection) and scrolls it into view; no notification
    // is sent. LB_ERR for an index outside the list.
    int SetCurSel(int nSelect);
    // The item's text and its length, or LB_ERR.
    int GetText(int nIndex, CString& rString) const;
    int GetTextLen(int nIndex) const;
    int FindStringExact(int nIndexStart, LPCTSTR lpszFind) const;
    int SetItemDataPtr(int nIndex, void* pData);
    // The item's data pointer; (void*)LB_ERR for an index outside the list.
    void* GetItemDataPtr(int nIndex) const;
    int SetItemData(int nIndex, UINT_PTR dwItemData);
    UINT_PTR GetItemData(int nIndex) const;
    // The layer's own extension: the grey text the list shows while it holds no item (an
    // empty text shows none).
    BOOL SetCueBanner(LPCTSTR lpszText);
    CString GetCueBanner() const;
};

// A combo box. CBS_DROPDOWNLIST makes it a non-editable list.
class QUORVEL_PLATFORM_API CComboBox : public CWnd {
    DECLARE_DYNAMIC(CComboBox)
public:
    int AddString(LPCTSTR lpszString);
    int DeleteString(UINT nIndex);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    // Selects nSelect (-1 clears the selection); no notification is sent.
    int SetCurSel(int nSelect);
    int GetLBText(int nIndex, CString& rString) const;
};

// Static text. WS_EX_STATICEDGE gives it a sunken frame.
class QUORVEL_PLATFORM_API CStatic : public CWnd {
    DECLARE_DYNAMIC(CStatic)
};

// The direction and the dialog of one data exchange.
class QUORVEL_PLATFORM_API CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}

    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;

    // The handle of control nIDC of the dialog, or null.
    HWND PrepareCtrl(int nIDC);
    HWND PrepareEditCtrl(int nIDC) { return PrepareCtrl(nIDC); }
};

// TRUE when a window can be shown now: the host has a Qt application with widgets, or Qt can
// start the platform that QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY select. Qt ends the
// process when its platform fails to start, so without an application the start is tried
// in a child process first, which starts the platform, makes a window and ends with _exit
// (its messages go to /dev/null; one that has not answered within ten seconds counts as a
// failure). When it is FALSE, DoModal returns -1 at once. It has C linkage, so that a program
// that loads the window library at run time finds it by this name (AfxGetProcAddress).
extern "C" QUORVEL_PLATFORM_API BOOL AfxCanShowWindows();

// Text of an edit, static, combo box or button to and from a string. Towards the control
// the text is set only when it differs, so the caret of an unchanged edit stays.
QUORVEL_PLATFORM_API void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
// Attaches the control object to control nIDC once.
QUORVEL_PLATFORM_API void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
// The selected index of combo box nIDC to and from an int (-1: none).
QUORVEL_PLATFORM_API void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index);
