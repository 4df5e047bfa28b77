#pragma once

#include "interface/Expression.h"
#include "platform/Map.h"
#include "platform/String.h"
#include "platform/Window.h"
#include "values/Value.h"

#include <vector>

// Ids of the editor's resources: the dialog template and its controls, and the catalogue's
// string table (6001-6022; 6021 is the sheet's caption).
#define IDD_EXPRESSION_PAGE 5001
#define IDC_COMMENT 5003
#define IDC_CATEGORY 5004
#define IDC_EXPRESSION 5005
#define IDC_VARIABLE_LIST 5006
#define IDC_FUNCTION_LIST 6033
#define IDS_SHEET_CAPTION 6021

// The page of the formula editor: an edit field for the formula, the catalogue of operators
// and functions (a category box, the function list and the help text of the selected
// entry) and the list of variable names. A double-click in either list inserts the picked
// text at the caret.
//
// Every function-list item carries a help buffer as its data pointer. The page owns the
// buffers and keeps a record of them beside the list, so that each is freed exactly once:
// when the list is cleared, or when the page is destroyed after its windows are gone.
class CExpressionPage : public CPropertyPage {
    DECLARE_DYNAMIC(CExpressionPage)
public:
    CExpressionPage();
    ~CExpressionPage() override;

    CEdit m_editExpression;
    CListBox m_listVariable;
    CListBox m_listFunction;
    CTypedPtrMap<CMapStringToOb, CString, CValue*>* m_pVarMap; // not owned
    CString m_strComment;
    CString m_strExpression;
    int m_nCategory;

    void LoadFunctions();
    void LoadOperators();
    void LoadLogicalOperations();
    void AddCatalogueEntry(UINT nID);
    void ClearFunctionList();

    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    void OnSelchangeCategory();
    void OnSelchangeFunctionList();
    void OnDblclkFunctionList();
    void OnDblclkVariableList();

    // The help buffers the page holds now, in the order they were made.
    const std::vector<char*>& GetHelpBuffers() const { return m_helpBuffers; }

private:
    int InsertAtCaret(const CString& strText);
    void FreeHelpBuffers();

    std::vector<char*> m_helpBuffers; // owned

    DECLARE_MESSAGE_MAP()
};
