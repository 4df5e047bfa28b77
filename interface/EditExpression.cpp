#include "engine/Dialect.h"
#include "engine/ExpressionBase.h"
#include "interface/EditorModule.h"
#include "interface/Expression.h"
#include "platform/Module.h"
#include "platform/Trace.h"

#include <algorithm>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// libQuorvel's side of the editor: a scratch expression object bound to the host's map for
// the result line, so that the host's own formula is never touched, and the formula texts.
class CScratchFormula final : public CEditorFormula {
public:
    CScratchFormula(CTypedPtrMap<CMapStringToOb, CString, CValue*>* pVarMap, const Dialect& dialect)
        : m_dialect(dialect) {
        m_expr.SetVarMap(pVarMap);
        m_expr.SetDialect(&dialect);
        for (std::size_t i = 0; i < dialect.functions.size(); ++i)
            if (!dialect.functions[i].bRemoved)
                m_functions.push_back(&dialect.functions[i]);
    }
    int SetExpression(const CString& strText) override { return m_expr.SetExpression(strText); }
    int GetValue(double& value) override { return m_expr.GetValue(value); }
    bool GetFormulaText(CValue* pValue, CString& strText) override {
        const auto* pFormula = dynamic_cast<const CExpressionBase*>(pValue->FormulaPayload());
        if (!pFormula)
            return false;
        // The stored text carries two NULs after the formula.
        const CString& strStored = pFormula->GetExpression();
        strText = strStored.Left(std::max(0, strStored.GetLength() - 2));
        return true;
    }
    bool ReadsExtendedSyntax() override { return m_dialect.nSyntax == Dialect::kExtended; }
    int GetFunctionCount() override { return static_cast<int>(m_functions.size()); }
    void GetFunction(int nIndex, CString& strName, CString& strHelp) override {
        const HostFunction& function = *m_functions[static_cast<std::size_t>(nIndex)];
        strName = function.strName;
        strHelp = function.strHelp;
    }
    CString GetCodeText(int nCode) override { return CExpression::GetCodeText(nCode); }

private:
    const Dialect& m_dialect;
    std::vector<const HostFunction*> m_functions;
    CExpressionBase m_expr;
};

// The folder of the file that holds this code: libQuorvel.so's, or that of a program the
// library's objects are linked into.
std::string OwnFolder() {
    Dl_info info;
    link_map* pMap = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(&OwnFolder), &info, reinterpret_cast<void**>(&pMap),
                 RTLD_DL_LINKMAP) ||
        !pMap)
        return ".";
    std::string path = pMap->l_name;
    if (path.empty()) { // the program itself
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        if (n <= 0)
            return ".";
        path.assign(buf, static_cast<std::size_t>(n));
    }
    const std::size_t k = path.rfind('/');
    return k == std::string::npos ? "." : path.substr(0, k);
}

// The editor module's entry, or null with the reason, which each call traces.
struct EditorEntry {
    QV_EDIT_EXPRESSION pfnEdit = nullptr;
    std::string strMissing;
};

EditorEntry LoadEditor() {
    const std::string path = OwnFolder() + "/" QUORVEL_EDITOR_MODULE;
    EditorEntry entry;
    HINSTANCE hEditor = AfxLoadLibrary(path.c_str());
    if (!hEditor) {
        const char* pszError = dlerror();
        entry.strMissing = "the editor module " + path + " cannot be loaded (" +
                           (pszError ? pszError : "its start-up refused") + ")";
        return entry;
    }
    entry.pfnEdit =
        reinterpret_cast<QV_EDIT_EXPRESSION>(AfxGetProcAddress(hEditor, QUORVEL_EDITOR_ENTRY));
    if (!entry.pfnEdit) {
        entry.strMissing = "the editor module " + path + " has no " QUORVEL_EDITOR_ENTRY;
        AfxFreeLibrary(hEditor);
    }
    return entry;
}

} // namespace

// The module is loaded at the first call, on whichever thread makes it, and stays loaded: Qt,
// which it brings into the process, is not made to be unloaded again.
int CExpression::EditExpression(CString& strExpression) {
    static const EditorEntry editor = LoadEditor();
    if (!editor.pfnEdit) {
        TRACE("EditExpression: no window is shown: %Ts\n", editor.strMissing.c_str());
        return 0;
    }
    CScratchFormula formula(&m_varMap, *m_pDialect);
    const int nResult = editor.pfnEdit(&m_varMap, formula, strExpression);
    if (nResult < 0)
        TRACE("EditExpression: no window can be shown: no display, a Qt platform that cannot "
              "start (QT_QPA_PLATFORM, DISPLAY, WAYLAND_DISPLAY), or no dialog template\n");
    return nResult == 1 ? 1 : 0;
}
