#include "editor/ExpressionPage.h"

#include <algorithm>
#include <cstring>

namespace {

// Every help buffer holds at least this many bytes; a longer help text gets a buffer of
// its own size, so that it is kept whole.
constexpr int kHelpBufferSize = 256;

} // namespace

IMPLEMENT_DYNAMIC(CExpressionPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CExpressionPage, CPropertyPage)
ON_CBN_SELCHANGE(IDC_CATEGORY, OnSelchangeCategory)
ON_LBN_SELCHANGE(IDC_FUNCTION_LIST, OnSelchangeFunctionList)
ON_LBN_DBLCLK(IDC_FUNCTION_LIST, OnDblclkFunctionList)
ON_LBN_DBLCLK(IDC_VARIABLE_LIST, OnDblclkVariableList)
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
}

BOOL CExpressionPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    OnSelchangeCategory();
    if (m_pVarMap && m_pVarMap->GetCount() > 0) {
        POSITION pos = m_pVarMap->GetStartPosition();
        while (pos) {
            CString strName;
            CValue* pValue = nullptr;
            m_pVarMap->GetNextAssoc(pos, strName, pValue);
            m_listVariable.AddString(strName);
        }
    }
    return TRUE;
}

void CExpressionPage::LoadOperators() {
    for (UINT nID : {6001, 6002, 6003, 6004, 6005, 6016})
        AddCatalogueEntry(nID);
}

void CExpressionPage::LoadFunctions() {
    for (UINT nID : {6006, 6007, 6022, 6008, 6009, 6010, 6011, 6012, 6013, 6014, 6015, 6020})
        AddCatalogueEntry(nID);
}

void CExpressionPage::LoadLogicalOperations() {
    for (UINT nID : {6017, 6018, 6019})
        AddCatalogueEntry(nID);
}

// An entry is the list text, a semicolon and the help text; the help text may hold further
// semicolons. The buffer goes to the index the sorted list placed the item at.
void CExpressionPage::AddCatalogueEntry(UINT nID) {
    CString strEntry;
    strEntry.LoadString(nID);
    const int k = strEntry.Find(';');
    if (k <= 0)
        return;
    const int nIndex = m_listFunction.AddString(strEntry.Mid(0, k));
    const CString strHelp = strEntry.Mid(k + 1);
    const int nLength = strHelp.GetLength();
    char* pBuffer = new char[std::max(kHelpBufferSize, nLength + 1)];
    std::memcpy(pBuffer, strHelp.GetString(), static_cast<std::size_t>(nLength) + 1);
    m_helpBuffers.push_back(pBuffer);
    m_listFunction.SetItemDataPtr(nIndex, pBuffer);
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
}

void CExpressionPage::OnSelchangeCategory() {
    UpdateData(TRUE);
    ClearFunctionList();
    switch (m_nCategory) {
    case 0:
        LoadFunctions();
        LoadOperators();
        LoadLogicalOperations();
        break;
    case 1:
        LoadOperators();
        break;
    case 2:
        LoadFunctions();
        break;
    case 3:
        LoadLogicalOperations();
        break;
    default:
        break;
    }
    m_listFunction.SetCurSel(0);
    OnSelchangeFunctionList();
}

void CExpressionPage::OnSelchangeFunctionList() {
    UpdateData(TRUE);
    const int n = m_listFunction.GetCurSel();
    if (n < 0)
        return;
    if (const char* pHelp = static_cast<const char*>(m_listFunction.GetItemDataPtr(n)))
        m_strComment = pHelp;
    UpdateData(FALSE);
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
    return p;
}

// The inserted text is the list text, or for an entry whose help text begins with the text
// to insert and a semicolon, that text. The caret lands between the first parentheses of
// the inserted text, or after its first character.
void CExpressionPage::OnDblclkFunctionList() {
    UpdateData(TRUE);
    const int n = m_listFunction.GetCurSel();
    if (n < 0)
        return;
    CString strInsert;
    m_listFunction.GetText(n, strInsert);
    const int k = m_strComment.Find(';');
    if (k > 0)
        strInsert = m_strComment.Mid(0, k);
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
    CString strName;
    m_listVariable.GetText(n, strName);
    const int c = InsertAtCaret(strName) + strName.GetLength();
    m_editExpression.SetSel(c, c);
}

int CExpression::EditExpression(CString& strExpression) {
    CPropertySheet sheet(IDS_SHEET_CAPTION, nullptr, 0);
    sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
    CExpressionPage page;
    page.m_pVarMap = &m_varMap;
    page.m_strExpression = strExpression;
    sheet.AddPage(&page);
    if (sheet.DoModal() != IDOK)
        return 0;
    strExpression = page.m_strExpression;
    return 1;
}
