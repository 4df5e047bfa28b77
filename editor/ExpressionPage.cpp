#include "editor/ExpressionPage.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

// Every help buffer holds at least this many bytes; a longer help text gets a buffer of
// its own size, so that it is kept whole.
constexpr int kHelpBufferSize = 256;

// The catalogue's entry for parentheses, which are grammar and no operation of the language:
// the one entry the table does not give.
constexpr UINT kParenthesesEntry = 6005;
// Each row's entry is its own, and none is the parentheses' or the caption's string.
static_assert([] {
    for (std::size_t i = 0; i < language::kOperationCount; ++i) {
        const unsigned nId = language::kOperations[i].nCatalogue;
        if (nId == kParenthesesEntry || nId == IDS_SHEET_CAPTION)
            return false;
        for (std::size_t j = 0; j < i && nId != 0; ++j)
            if (language::kOperations[j].nCatalogue == nId)
                return false;
    }
    return true;
}());

// A string resource with each %1 and %2 replaced by the texts given, in one pass, so that
// a "%2" inside the first text stays as it is.
CString FormatResource(UINT nID, const CString& str1, const CString& str2 = CString()) {
    CString strFormat;
    strFormat.LoadString(nID);
    const std::string format = strFormat.str();
    std::string text;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() &&
            (format[i + 1] == '1' || format[i + 1] == '2')) {
            text += (format[i + 1] == '1' ? str1 : str2).str();
            ++i;
        } else {
            text += format[i];
        }
    }
    return CString(text.c_str(), static_cast<int>(text.size()));
}

// The shortest text that reads back to the same double.
CString FormatValue(double d) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    return CString(buf, static_cast<int>(res.ptr - buf));
}

// The number of bytes of the character that starts at byte n of the text: one for a byte
// that starts no UTF-8 sequence.
int CharLengthAt(const CString& str, int n) {
    int nLength = 1;
    while (nLength < 4 && n + nLength < str.GetLength() &&
           (static_cast<unsigned char>(str.GetAt(n + nLength)) & 0xC0) == 0x80)
        ++nLength;
    return nLength;
}

// The byte index of the text's first NUL, or -1.
int FirstNul(const CString& str) {
    const void* p = std::memchr(str.GetString(), '\0', static_cast<std::size_t>(str.GetLength()));
    return p ? static_cast<int>(static_cast<const char*>(p) - str.GetString()) : -1;
}

// A formula on one line of a list: line breaks and tabs as spaces.
CString OneLine(CString str) {
    for (int i = 0; i < str.GetLength(); ++i)
        if (str.GetAt(i) == '\n' || str.GetAt(i) == '\r' || str.GetAt(i) == '\t')
            str.SetAt(i, ' ');
    return str;
}

// The variable list's line of a variable: its number, its formula (which libQuorvel tells,
// through formula), or that it has none. A value object of the host's own class shows the
// number it gives.
CString VariableLine(const CString& strName, CValue* pValue, CEditorFormula* pFormula) {
    if (!pValue)
        return FormatResource(IDS_VARIABLE_NO_VALUE, strName);
    if (CString strText; pFormula && pFormula->GetFormulaText(pValue, strText))
        return FormatResource(IDS_VARIABLE_FORMULA, strName, OneLine(strText));
    return FormatResource(IDS_VARIABLE_NUMBER, strName, FormatValue(pValue->GetDouble()));
}

bool IsAsciiLetterOrDigit(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
}

// Whether the text holds the filter at the start of a word: where the text begins, or after
// a byte that is no ASCII letter or digit. A filter that does not begin with one (Chinese,
// an operator) matches anywhere, since such text has no words to start.
bool HoldsAtWordStart(const CString& strText, const CString& strFilter) {
    if (!IsAsciiLetterOrDigit(strFilter.GetAt(0)))
        return strText.Find(strFilter) >= 0;
    for (int k = strText.Find(strFilter); k >= 0; k = strText.Find(strFilter, k + 1))
        if (k == 0 || !IsAsciiLetterOrDigit(strText.GetAt(k - 1)))
            return true;
    return false;
}

// ASCII letters in capitals, so that the filter matches "TG" and "tg" alike; other bytes
// stay.
CString Upper(CString str) {
    str.MakeUpper();
    return str;
}

} // namespace

IMPLEMENT_DYNAMIC(CExpressionPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CExpressionPage, CPropertyPage)
ON_CBN_SELCHANGE(IDC_CATEGORY, OnSelchangeCategory)
ON_LBN_SELCHANGE(IDC_FUNCTION_LIST, OnSelchangeFunctionList)
ON_LBN_DBLCLK(IDC_FUNCTION_LIST, OnDblclkFunctionList)
ON_LBN_DBLCLK(IDC_VARIABLE_LIST, OnDblclkVariableList)
ON_EN_CHANGE(IDC_EXPRESSION, OnChangeExpression)
ON_EN_CHANGE(IDC_FILTER, OnChangeFilter)
END_MESSAGE_MAP()

CExpressionPage::CExpressionPage()
    : CPropertyPage(IDD_EXPRESSION_PAGE), m_pVarMap(nullptr), m_nCategory(0) {}

// The windows are gone by now when the page outlived its sheet, so the buffers are freed
// from the page's own record rather than read back from the list.
CExpressionPage::~CExpressionPage() {
    FreeHelpBuffers();
}

void CExpressionPage::DoDataExchange(CDataExchange* pDX) {
    CPropertyPage::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_EXPRESSION, m_strExpression);
    DDX_Control(pDX, IDC_FUNCTION_LIST, m_listFunction);
    DDX_Text(pDX, IDC_COMMENT, m_strComment);
    DDX_CBIndex(pDX, IDC_CATEGORY, m_nCategory);
    DDX_Control(pDX, IDC_EXPRESSION, m_editExpression);
    DDX_Control(pDX, IDC_VARIABLE_LIST, m_listVariable);
    DDX_Text(pDX, IDC_FILTER, m_strFilter);
}

// The formula has the focus from the start, with the caret at its end, so that typing goes
// on where the text stops; FALSE tells the platform that the focus is set.
BOOL CExpressionPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    // The host's functions have a category of their own while the object has some.
    if (HasHostFunctions())
        if (auto* pCategory = dynamic_cast<CComboBox*>(GetDlgItem(IDC_CATEGORY))) {
            CString strCategory;
            strCategory.LoadString(IDS_HOST_CATEGORY);
            pCategory->AddString(strCategory);
        }
    OnSelchangeCategory();
    FillVariableList();
    if (CEdit* pFilter = static_cast<CEdit*>(GetDlgItem(IDC_FILTER))) {
        CString strHint;
        strHint.LoadString(IDS_FILTER_HINT);
        pFilter->SetCueBanner(strHint);
    }
    ShowResult();
    SetUpLayout();
    m_editExpression.SetFocus();
    m_editExpression.SetSel(-1, -1);
    return FALSE;
}

// Each item shows the variable's line and carries the index of its name, which is what a
// pick inserts.
void CExpressionPage::FillVariableList() {
    m_variableNames.clear();
    if (!m_pVarMap)
        return;
    POSITION pos = m_pVarMap->GetStartPosition();
    while (pos) {
        CString strName;
        CValue* pValue = nullptr;
        m_pVarMap->GetNextAssoc(pos, strName, pValue);
        const int nIndex = m_listVariable.AddString(VariableLine(strName, pValue, m_pFormula));
        m_listVariable.SetItemData(nIndex, m_variableNames.size());
        m_variableNames.push_back(strName);
    }
}

// When the sheet grows, the formula field takes two fifths of the extra height and the
// lists below it the rest; the function list and the right-hand column share the extra
// width, and the variable list and the help text share the right-hand column's height.
void CExpressionPage::SetUpLayout() {
    struct Item {
        int nID, nMoveX, nMoveY, nSizeX, nSizeY;
    };
    static const Item items[] = {
        {IDC_EXPRESSION, 0, 0, 100, 40},    {IDC_RESULT, 0, 40, 100, 0},
        {IDC_CATEGORY_LABEL, 0, 40, 0, 0},  {IDC_CATEGORY, 0, 40, 0, 0},
        {IDC_FILTER, 0, 40, 50, 0},         {IDC_FUNCTION_LIST, 0, 40, 50, 60},
        {IDC_VARIABLE_LABEL, 50, 40, 0, 0}, {IDC_VARIABLE_LIST, 50, 40, 50, 30},
        {IDC_COMMENT_LABEL, 50, 70, 0, 0},  {IDC_COMMENT, 50, 70, 50, 30}};
    for (const Item& item : items)
        AddLayoutItem(item.nID, item.nMoveX, item.nMoveY, item.nSizeX, item.nSizeY);
}

// Insert, Space and Enter on a list insert its selected item, as a double-click does, and
// Enter in the filter the function list's. Up and Down in the filter move the function
// list's selection, and Esc empties a filter that holds text. Enter is left to the sheet,
// where it is OK, in the formula only: on the other controls of the page it does nothing.
BOOL CExpressionPage::PreTranslateMessage(MSG* pMsg) {
    if (pMsg->message != WM_KEYDOWN || !pMsg->hwnd)
        return CPropertyPage::PreTranslateMessage(pMsg);
    const HWND hWnd = pMsg->hwnd;
    CWnd* pFilter = GetDlgItem(IDC_FILTER);
    const bool bFilter = pFilter && hWnd == pFilter->GetSafeHwnd();
    const bool bFunctions = hWnd == m_listFunction.GetSafeHwnd();
    const bool bVariables = hWnd == m_listVariable.GetSafeHwnd();
    switch (pMsg->wParam) {
    case VK_INSERT:
    case VK_SPACE:
    case VK_RETURN: {
        const bool bEnter = pMsg->wParam == VK_RETURN;
        if (bFunctions || (bFilter && bEnter)) {
            OnDblclkFunctionList();
            return TRUE;
        }
        if (bVariables) {
            OnDblclkVariableList();
            return TRUE;
        }
        if (bEnter && hWnd != m_editExpression.GetSafeHwnd())
            return TRUE;
        break;
    }
    case VK_UP:
    case VK_DOWN:
        if (!bFilter)
            break;
        MoveFunctionSelection(pMsg->wParam == VK_DOWN ? 1 : -1);
        return TRUE;
    case VK_ESCAPE:
        if (!bFilter || pFilter->GetWindowTextLength() == 0)
            break;
        ClearFilter();
        return TRUE;
    default:
        break;
    }
    return CPropertyPage::PreTranslateMessage(pMsg);
}

void CExpressionPage::MoveFunctionSelection(int nStep) {
    const int nCount = m_listFunction.GetCount();
    if (nCount <= 0)
        return;
    m_listFunction.SetCurSel(std::clamp(m_listFunction.GetCurSel() + nStep, 0, nCount - 1));
    OnSelchangeFunctionList();
}

void CExpressionPage::ClearFilter() {
    if (CWnd* pFilter = GetDlgItem(IDC_FILTER))
        pFilter->SetWindowText("");
    OnChangeFilter();
}

void CExpressionPage::OnChangeExpression() {
    ShowResult();
}

void CExpressionPage::OnChangeFilter() {
    OnSelchangeCategory();
}

// Shows the result line for the field's text as it is now. The field is read directly and
// no member is pushed back, so that the line can follow every key without disturbing the
// data exchange. Parsing that stops at the end of the text marks the last character, the
// one after which something is missing.
void CExpressionPage::ShowResult() {
    CWnd* pResult = GetDlgItem(IDC_RESULT);
    if (!pResult || !m_editExpression.GetSafeHwnd() || !m_pFormula)
        return;
    CString strText;
    m_editExpression.GetWindowText(strText);
    const int nNul = FirstNul(strText);
    if (strText.GetLength() == 0) {
        m_editExpression.SetMark(0, 0);
        pResult->SetWindowText("");
        return;
    }
    const int nStop = m_pFormula->SetExpression(strText);
    if (nStop >= 0) {
        int nMark = std::min(nStop, strText.GetLength());
        if (nMark == strText.GetLength())
            while (nMark > 0 && (static_cast<unsigned char>(strText.GetAt(--nMark)) & 0xC0) == 0x80)
                ;
        m_editExpression.SetMark(nMark, nMark + CharLengthAt(strText, nMark));
        pResult->SetWindowText(FormatResource(IDS_SYNTAX_ERROR, FormatValue(nStop)));
        return;
    }
    double dValue = 0.0;
    const int nCode = m_pFormula->GetValue(dValue);
    CString strLine;
    if (nCode == 0) {
        strLine = FormatResource(IDS_VALUE, FormatValue(dValue));
    } else {
        CString strMeaning;
        strMeaning = m_pFormula->GetCodeText(nCode);
        strLine = FormatResource(IDS_SUBSTITUTE, FormatValue(dValue), strMeaning);
    }
    if (nNul >= 0) {
        strLine = FormatResource(IDS_ENDS_AT_NUL, strLine, FormatValue(nNul));
        m_editExpression.SetMark(nNul, strText.GetLength());
    } else {
        m_editExpression.SetMark(0, 0);
    }
    pResult->SetWindowText(strLine);
}

bool CExpressionPage::HasHostFunctions() const {
    return m_pFormula != nullptr && m_pFormula->GetFunctionCount() > 0;
}

// Each of the host's functions inserts its name and parentheses; its help is the host's.
void CExpressionPage::LoadHostFunctions() {
    if (m_pFormula == nullptr)
        return;
    for (int i = 0; i < m_pFormula->GetFunctionCount(); ++i) {
        CString strName, strHelp;
        m_pFormula->GetFunction(i, strName, strHelp);
        const CString strCall = strName + "()";
        if (strHelp.IsEmpty())
            strHelp = FormatResource(IDS_HOST_FUNCTION, strCall);
        AddEntry(strCall + ";" + strCall + ";\n" + strHelp, 0);
    }
}

// The extended grammar's rows are listed when the object reads the extended syntax; the
// host's functions in a category of their own.
void CExpressionPage::LoadCategory(language::Category category) {
    if (category == language::kHost)
        return LoadHostFunctions();
    const bool bExtended = m_pFormula != nullptr && m_pFormula->ReadsExtendedSyntax();
    for (const language::Operation& op : language::kOperations)
        if (op.nCatalogue != 0 && op.category == category &&
            (op.grammar == language::kBase || bExtended))
            AddCatalogueEntry(op.nCatalogue);
    if (category == language::kOperators)
        AddCatalogueEntry(kParenthesesEntry);
}

// An entry is the list text, a semicolon and the help text; the help text may hold further
// semicolons. The buffer goes to the index the sorted list placed the item at. While the
// filter field holds text, only the entries it matches are added.
void CExpressionPage::AddCatalogueEntry(UINT nID) {
    CString strEntry;
    strEntry.LoadString(nID);
    AddEntry(strEntry, nID);
}

// An entry of the text strEntry, whose second help paragraph is string nID + IDS_MORE_HELP
// (none for 0).
void CExpressionPage::AddEntry(const CString& strEntry, UINT nID) {
    const int k = strEntry.Find(';');
    if (k <= 0)
        return;
    const CString strList = strEntry.Mid(0, k);
    const CString strHelp = strEntry.Mid(k + 1);
    const int nInsert = strHelp.Find(';');
    CString strMore;
    if (nID != 0)
        strMore.LoadString(nID + IDS_MORE_HELP);
    if (!MatchesFilter(strList, nInsert > 0 ? strHelp.Mid(0, nInsert) : strList,
                       strHelp + "\n" + strMore))
        return;
    const int nIndex = m_listFunction.AddString(strList);
    const int nLength = strHelp.GetLength();
    char* pBuffer = new char[std::max(kHelpBufferSize, nLength + 1)];
    std::memcpy(pBuffer, strHelp.GetString(), static_cast<std::size_t>(nLength) + 1);
    m_helpBuffers.push_back(pBuffer);
    m_helpIds.push_back(nID);
    m_listFunction.SetItemDataPtr(nIndex, pBuffer);
}

// The filter matches anywhere in the list text and the inserted text ("tg" finds atg), and
// at the start of a word in the help ("tan" finds the tangent, not "Cotangent"), so that a
// short filter does not pick every entry whose help happens to hold its letters. Letters
// compare without case.
bool CExpressionPage::MatchesFilter(const CString& strList, const CString& strInsert,
                                    const CString& strHelp) const {
    if (m_strFilter.GetLength() == 0)
        return true;
    const CString strFilter = Upper(m_strFilter);
    return Upper(strList).Find(strFilter) >= 0 || Upper(strInsert).Find(strFilter) >= 0 ||
           HoldsAtWordStart(Upper(strHelp), strFilter);
}

void CExpressionPage::ClearFunctionList() {
    if (!m_listFunction.GetSafeHwnd())
        return;
    FreeHelpBuffers();
    if (m_listFunction.GetCount() > 0)
        m_listFunction.ResetContent();
}

void CExpressionPage::FreeHelpBuffers() {
    for (char* pBuffer : m_helpBuffers)
        delete[] pBuffer;
    m_helpBuffers.clear();
    m_helpIds.clear();
}

void CExpressionPage::OnSelchangeCategory() {
    UpdateData(TRUE);
    ClearFunctionList();
    // The category box shows every entry first, then the table's categories in their order.
    for (const language::Category category :
         {language::kOperators, language::kFunctions, language::kLogical, language::kHost})
        if (m_nCategory == 0 || m_nCategory == category + 1)
            LoadCategory(category);
    m_listFunction.SetCueBanner(m_listFunction.GetCount() == 0
                                    ? FormatResource(IDS_NOTHING_MATCHES, m_strFilter)
                                    : CString());
    if (m_listFunction.GetCount() == 0) {
        m_strComment.Empty();
        UpdateData(FALSE);
        return;
    }
    m_listFunction.SetCurSel(0);
    OnSelchangeFunctionList();
}

void CExpressionPage::OnSelchangeFunctionList() {
    UpdateData(TRUE);
    const int n = m_listFunction.GetCurSel();
    if (n < 0)
        return;
    const char* pHelp = static_cast<const char*>(m_listFunction.GetItemDataPtr(n));
    if (pHelp) {
        m_strComment = pHelp;
        const auto it = std::find(m_helpBuffers.begin(), m_helpBuffers.end(), pHelp);
        CString strMore;
        const UINT nID = it != m_helpBuffers.end()
                             ? m_helpIds[static_cast<std::size_t>(it - m_helpBuffers.begin())]
                             : 0;
        if (nID != 0 && strMore.LoadString(nID + IDS_MORE_HELP))
            m_strComment += "\n\n" + strMore;
    }
    UpdateData(FALSE);
    // A new help text is read from its start.
    if (auto* pComment = dynamic_cast<CEdit*>(GetDlgItem(IDC_COMMENT)))
        pComment->SetSel(0, 0);
}

// Inserts the text at the caret of the expression field and shows the new text; returns
// the insertion point. The caret's position is asked of the field as the character at that
// point, and the whole byte index is used, so that texts beyond 65,535 bytes insert at the
// caret too.
int CExpressionPage::InsertAtCaret(const CString& strText) {
    m_editExpression.SetFocus();
    const CPoint pt = CWnd::GetCaretPos();
    const int p = std::max(0, m_editExpression.CharIndexFromPos(pt));
    m_strExpression.Insert(p, strText);
    UpdateData(FALSE);
    ShowResult();
    return p;
}

// The inserted text is the list text, or for an entry whose help text begins with the text
// to insert and a semicolon, that text. It is read from the item's own help buffer, since
// the comment field also shows the second paragraph. The caret lands between the first
// parentheses of the inserted text, or after its first character.
void CExpressionPage::OnDblclkFunctionList() {
    UpdateData(TRUE);
    const int n = m_listFunction.GetCurSel();
    if (n < 0)
        return;
    CString strInsert;
    m_listFunction.GetText(n, strInsert);
    const CString strHelp(static_cast<const char*>(m_listFunction.GetItemDataPtr(n)));
    const int k = strHelp.Find(';');
    if (k > 0)
        strInsert = strHelp.Mid(0, k);
    const int p = InsertAtCaret(strInsert);
    const int m = strInsert.Find('(');
    const int c = m >= 0 ? p + m + 1 : p + 1;
    m_editExpression.SetSel(c, c);
}

void CExpressionPage::OnDblclkVariableList() {
    UpdateData(TRUE);
    const int n = m_listVariable.GetCurSel();
    if (n < 0)
        return;
    const std::size_t nName = m_listVariable.GetItemData(n);
    if (nName >= m_variableNames.size())
        return;
    const CString strName = m_variableNames[nName];
    const int c = InsertAtCaret(strName) + strName.GetLength();
    m_editExpression.SetSel(c, c);
}

// The module's entry, which CExpression::EditExpression calls (interface/EditorModule.h).
extern "C" __attribute__((visibility("default"))) int
QuorvelEditExpression(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap,
                      CEditorFormula& formula, CString& strExpression) {
    static_assert(std::is_same_v<decltype(&QuorvelEditExpression), QV_EDIT_EXPRESSION>);
    CPropertySheet sheet(IDS_SHEET_CAPTION, nullptr, 0);
    sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW | PSH_RESIZABLE;
    CExpressionPage page;
    page.m_pVarMap = pVarMap;
    page.m_pFormula = &formula;
    page.m_strExpression = strExpression;
    sheet.AddPage(&page);
    const INT_PTR nResult = sheet.DoModal();
    if (nResult != IDOK)
        return nResult < 0 ? -1 : 0;
    strExpression = page.m_strExpression;
    return 1;
}
