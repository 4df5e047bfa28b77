#pragma once

#include "platform/Map.h"
#include "platform/String.h"
#include "values/Value.h"

// What libQuorvel.so and its editor module agree on. The editor (the expression page and
// EditExpression's dialog) stands on the window library and so on Qt; it lives in a module of
// its own, libQuorvelEditor.so in the folder quorvel/ beside libQuorvel.so, which
// EditExpression loads with AfxLoadLibrary the first time it is called and keeps loaded for
// the life of the process. libQuorvel.so, the platform library and a host that never edits a
// formula load no window library and no Qt. The module links no part of libQuorvel.so: the
// strings and the dialog template it shows are libQuorvel.so's resources, found along the
// resource chain, and the formula work of its result line is lent to it for the call.

// The formula work of the editor, done by libQuorvel.so's engine: the live result line, on a
// scratch expression object bound to the host's map, and the formula texts of the variables.
class CEditorFormula {
public:
    // Parses the text in place of the one before: -1, or the index where parsing stopped.
    virtual int SetExpression(const CString& strText) = 0;
    // The value of the text parsed last, and its code.
    virtual int GetValue(double& value) = 0;
    // The text of a formula variable of the library's own class, without the NULs stored
    // after it; false (and the text left alone) for any other value object.
    virtual bool GetFormulaText(CValue* pValue, CString& strText) = 0;
    // Whether the object reads the extended syntax, whose operators the catalogue then lists.
    virtual bool ReadsExtendedSyntax() = 0;
    // The host's functions the object has: their count, and the name and help of each.
    virtual int GetFunctionCount() = 0;
    virtual void GetFunction(int nIndex, CString& strName, CString& strHelp) = 0;
    // The text of an evaluation code (CExpression::GetCodeText).
    virtual CString GetCodeText(int nCode) = 0;

protected:
    ~CEditorFormula() = default;
};

// The module's one exported function, looked up by the name QUORVEL_EDITOR_ENTRY: runs the
// editor over a copy of strExpression with the variables of pVarMap listed. 1 and the edited
// text on OK, 0 on Cancel, -1 when no window can be shown (the text is then left alone).
typedef int (*QV_EDIT_EXPRESSION)(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap,
                                  CEditorFormula& formula, CString& strExpression);
#define QUORVEL_EDITOR_ENTRY "QuorvelEditExpression"
