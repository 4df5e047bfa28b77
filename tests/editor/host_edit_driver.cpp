// Preloaded into the quorvel host by test_host_edit: once the host's editor is shown, it
// acts as a user would, as the environment says: QV_DRIVER_TYPE is typed at the end of the
// formula, QV_DRIVER_VARIABLE (when set) double-clicks the first variable, and
// QV_DRIVER_BUTTON ("ok" or "cancel") closes the editor.
#include "WindowTestSupport.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

void DriveEditor() {
    WhenModalShown([](QDialog* pSheet) {
        auto* pEdit = pSheet->findChild<QPlainTextEdit*>("5005");
        auto* pVariables = pSheet->findChild<QListWidget*>("5006");
        if (!pEdit || !pVariables)
            return;
        QTest::keyClick(pEdit, Qt::Key_End, Qt::ControlModifier);
        if (const char* psz = std::getenv("QV_DRIVER_TYPE"))
            QTest::keyClicks(pEdit, psz);
        if (std::getenv("QV_DRIVER_VARIABLE") && pVariables->count() > 0)
            DoubleClickItem(pVariables, 0);
        const char* pszButton = std::getenv("QV_DRIVER_BUTTON");
        const bool bOk = pszButton && std::string(pszButton) == "ok";
        if (auto* pButton = pSheet->findChild<QPushButton*>(bOk ? "1" : "2"))
            pButton->click();
    });
}

const bool g_bRegistered = [] {
    qAddPreRoutine(DriveEditor);
    return true;
}();

} // namespace
