#pragma once

#include "engine/Language.h"
#include "interface/EditorModule.h"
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
#define IDC_RESULT 5010
#define IDC_FILTER 5011
#define IDC_CATEGORY_LABEL 5012
#define IDC_VARIABLE_LABEL 5013
#define IDC_COMMENT_LABEL 5014
#define IDC_FUNCTION_LIST 6033
#define IDS_SHEET_CAPTION 6021
// The live result line's texts (6040-6042 and 6050; the codes' texts are the library's, through
// CEditorFormula::GetCodeText), the filter's hint and the line of an
// empty function list, and the lines of the variable list.
#define IDS_SYNTAX_ERROR 6040
#define IDS_VALUE 6041
#define IDS_SUBSTITUTE 6042
#define IDS_FILTER_HINT 6048
#define IDS_NOTHING_MATCHES 6049
#define IDS_ENDS_AT_NUL 6050
#define IDS_VARIABLE_NUMBER 6051
#define IDS_VARIABLE_FORMULA 6052
#define IDS_VARIABLE_NO_VALUE 6053
// The category of the host's functions, and the help of one the host gave none.
#define IDS_HOST_CATEGORY 6056
#define IDS_HOST_FUNCTION 6057
// Entry N's second help paragraph is string N + IDS_MORE_HELP.
#define IDS_MORE_HELP 200

// The page of the formula editor: an edit field for the formula with a live result line
// below it, the catalogue of operators and functions (a category box, a filter field, the
// function list and the help text of the selected entry) and the list of variables, each
// with its number or formula. A double-click in either list, or Enter, Insert or Space on
// it, inserts the picked name at the caret.
//
// The keyboard: the page opens with the focus in the formula and the caret at its end, and
// Tab follows the layout. Enter is OK in the formula only. In the filter, Up and Down move
// the function list's selection and Enter inserts the selected entry, which takes the focus
// back to the formula; Esc empties a filter that holds text, and cancels elsewhere.
//
// The result line shows, at each change of the text, its value as the host's variables give
// it, the meaning of a code and that the value is a substitute, or where parsing stopped,
// which is also marked in the field. The text is parsed by
// libQuorvel's scratch expression object bound to the same map (m_pFormula), so that the
// host's object, its text and its map stay as they are. The
// formula ends at a NUL byte, as SetExpression reads it: the line says so and the field
// marks the bytes from the NUL on, which are not read.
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
    CEditorFormula* m_pFormula = nullptr;                      // not owned: the result line's
    CString m_strComment;
    CString m_strExpression;
    int m_nCategory;
    CString m_strFilter;

    // Adds the entries of one category: those the language's table gives it, and for the
    // operators the parentheses too.
    void LoadCategory(language::Category category);
    void AddCatalogueEntry(UINT nID);
    void AddEntry(const CString& strEntry, UINT nID);
    bool HasHostFunctions() const;
    void LoadHostFunctions();
    void ClearFunctionList();

    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;

    void OnSelchangeCategory();
    void OnSelchangeFunctionList();
    void OnDblclkFunctionList();
    void OnDblclkVariableList();
    void OnChangeExpression();
    void OnChangeFilter();

    // The help buffers the page holds now, in the order they were made.
    const std::vector<char*>& GetHelpBuffers() const { return m_helpBuffers; }

private:
    int InsertAtCaret(const CString& strText);
    void FreeHelpBuffers();
    bool MatchesFilter(const CString& strList, const CString& strInsert,
                       const CString& strHelp) const;
    void FillVariableList();
    void MoveFunctionSelection(int nStep);
    void ClearFilter();
    void ShowResult();
    void SetUpLayout();

    std::vector<char*> m_helpBuffers;     // owned
    std::vector<UINT> m_helpIds;          // the string id of each help buffer
    std::vector<CString> m_variableNames; // each variable-list item's data is its index here

    DECLARE_MESSAGE_MAP()
};
