// Renders the formula editor to a PNG file, as a host shows it: the page with a formula and
// its live result, three variables with their values, the tangent found by the filter and
// selected, and the focus in the formula.
// Used by editor/render-pictures.
#include "interface/Expression.h"
#include "platform/Resource.h"

#include <cstdio>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 64;
    }
    QApplication app(argc, argv);
    const QString output = QString::fromLocal8Bit(argv[1]);
    bool bSaved = false;
    auto* pTimer = new QTimer(&app);
    pTimer->setInterval(10);
    QObject::connect(pTimer, &QTimer::timeout, [&] {
        auto* pSheet = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!pSheet || !pSheet->isVisible())
            return;
        pTimer->stop();
        // Active, as a window the user works in is, so that it shows where the focus is.
        pSheet->activateWindow();
        QCoreApplication::processEvents();
        // The filter finds the tangent by its help: "tan" in English, "正切" in Chinese.
        const bool bChinese =
            std::getenv("LANG") && std::strncmp(std::getenv("LANG"), "zh", 2) == 0;
        const QString filter = bChinese ? QString::fromUtf8("正切") : QString("tan");
        const QString entry = bChinese ? QString::fromUtf8("正切") : QString("tg()");
        if (auto* pFilter = pSheet->findChild<QLineEdit*>("5011")) {
            for (const QChar ch : filter) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
                QApplication::sendEvent(pFilter, &press);
            }
        }
        if (auto* pList = pSheet->findChild<QListWidget*>("6033")) {
            for (int i = 0; i < pList->count(); ++i)
                if (pList->item(i)->text() == entry)
                    pList->setCurrentRow(i);
        }
        bSaved = pSheet->grab().save(output, "PNG");
        pSheet->reject();
    });
    pTimer->start();

    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    expr.AddVariable("radius", 1.5);
    expr.AddVariable("area", CString("radius*radius*3.14159"));
    CString text = "sin(30)+x*2";
    expr.EditExpression(text);
    if (!bSaved) {
        std::fprintf(stderr, "%s: the editor could not be shown or saved\n", argv[0]);
        return 1;
    }
    return 0;
}
