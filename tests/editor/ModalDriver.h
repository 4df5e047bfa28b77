#pragma once

#include <functional>

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QTest>
#include <QTimer>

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
