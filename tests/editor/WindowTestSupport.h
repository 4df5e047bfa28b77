#pragma once

// What the window tests share: an application per test, acting on a modal dialog once it
// is shown, clicks on list items as the windowing system delivers them, and a scoped
// environment.

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QTest>
#include <QTimer>

// A Qt application for one test, as a host with its own would have.
inline std::unique_ptr<QApplication> MakeApplication() {
    static int argc = 1;
    static char szName[] = "quorvel-test";
    static char* argv[] = {szName, nullptr};
    return std::make_unique<QApplication>(argc, argv);
}

// Runs an action on the modal dialog that the call started next shows, once it is shown
// and active, then closes the dialog with Cancel if the action left it open, so that a
// failing check never hangs the test.
inline void WhenModalShown(std::function<void(QDialog*)> action) {
    auto* pTimer = new QTimer;
    pTimer->setInterval(5);
    QObject::connect(pTimer, &QTimer::timeout, [pTimer, action] {
        auto* pDialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!pDialog || !pDialog->isVisible())
            return;
        pTimer->stop();
        pTimer->deleteLater();
        pDialog->activateWindow();
        action(pDialog);
        if (pDialog->isVisible())
            pDialog->reject();
    });
    pTimer->start();
}

// Clicks and double-clicks on a list item as the windowing system delivers them, so that
// Qt makes the double-click out of two clicks as it does for a user.
inline QPoint ItemPointInWindow(QListWidget* pList, int nRow) {
    QListWidgetItem* pItem = pList->item(nRow);
    pList->scrollToItem(pItem);
    return pList->viewport()->mapTo(pList->window(), pList->visualItemRect(pItem).center());
}

inline void ClickItem(QListWidget* pList, int nRow) {
    QTest::mouseClick(pList->window()->windowHandle(), Qt::LeftButton, {},
                      ItemPointInWindow(pList, nRow));
}

inline void DoubleClickItem(QListWidget* pList, int nRow) {
    QTest::mouseDClick(pList->window()->windowHandle(), Qt::LeftButton, {},
                       ItemPointInWindow(pList, nRow));
}

// Sets or removes an environment variable for a scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* pszName, const char* pszValue) : m_name(pszName) {
        if (const char* psz = std::getenv(pszName)) {
            m_old = psz;
            m_bHad = true;
        }
        if (pszValue)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
    }
    ~ScopedEnv() {
        if (m_bHad)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_bHad = false;
};

// Removes every variable through which Qt could find a display.
struct NoDisplay {
    ScopedEnv platform{"QT_QPA_PLATFORM", nullptr};
    ScopedEnv display{"DISPLAY", nullptr};
    ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
};
