#include "platform/Window.h"

#include "platform/DialogTemplate.h"
#include "platform/Resource.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCollator>
#include <QComboBox>
#include <QDialog>
#include <QFocusFrame>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// Names of the dynamic properties a control widget carries from its template.
constexpr const char* kStyleProperty = "qvStyle";
// Set on a widget once the registry watches for its destruction.
constexpr const char* kWatchedProperty = "qvWatched";
// The narrow text a multi-line edit was last given by the program.
constexpr const char* kBytesProperty = "qvBytes";
// The cue banner of a list box.
constexpr const char* kCueProperty = "qvCue";

// A plain cast in both directions, so null stays null. A handle is good only as long as its widget
// lives; nothing here can tell that the widget has gone.
QWidget* WidgetOf(HWND hWnd) {
    return reinterpret_cast<QWidget*>(hWnd);
}
HWND HandleOf(QWidget* pWidget) {
    return reinterpret_cast<HWND>(pWidget);
}

// A widget that did not come from CreateControl lacks the property and reads as style 0, with no
// style bit set.
DWORD StyleOf(const QWidget* pWidget) {
    return pWidget->property(kStyleProperty).toUInt();
}

QString ToQString(const char* psz) {
    return QString::fromUtf8(psz ? psz : "");
}
QString ToQString(const CString& str) {
    // Passing the length keeps NUL bytes inside the text; the overload for a plain pointer stops
    // at the first one.
    return QString::fromUtf8(str.GetString(), str.GetLength());
}
CString ToCString(const QString& str) {
    const QByteArray bytes = str.toUtf8();
    return CString(bytes.constData(), static_cast<int>(bytes.size()));
}

// Byte length in UTF-8 of the UTF-16 unit at i (and of its partner when it starts a
// surrogate pair); nUnits receives the number of UTF-16 units taken.
int Utf8LengthAt(const QString& str, qsizetype i, int& nUnits) {
    const char16_t ch = str.at(i).unicode();
    nUnits = 1;
    if (ch < 0x80)
        return 1;
    if (ch < 0x800)
        return 2;
    if (QChar::isHighSurrogate(ch) && i + 1 < str.size() &&
        QChar::isLowSurrogate(str.at(i + 1).unicode())) {
        nUnits = 2;
        return 4;
    }
    return 3;
}

// The text position of byte nByte of the text's UTF-8 form. A byte inside a character
// stands for the end of that character, so a position never splits one.
qsizetype PositionFromByte(const QString& str, int nByte) {
    // For "é" followed by "a" (2 bytes and 1 byte), byte 1 enters the loop once, takes the whole
    // "é" and gives position 1. A byte past the end gives the text's size, a negative one gives 0.
    qsizetype i = 0;
    int nBytes = 0;
    while (i < str.size() && nBytes < nByte) {
        int nUnits = 1;
        nBytes += Utf8LengthAt(str, i, nUnits);
        i += nUnits;
    }
    return i;
}

// The inverse of PositionFromByte. A position between the two halves of a surrogate pair counts
// the whole pair, so position 1 in a text of one such character gives byte 4.
int ByteFromPosition(const QString& str, qsizetype nPos) {
    int nBytes = 0;
    for (qsizetype i = 0; i < nPos && i < str.size();) {
        int nUnits = 1;
        nBytes += Utf8LengthAt(str, i, nUnits);
        i += nUnits;
    }
    return nBytes;
}

// The permanent and temporary objects of the windows that exist. Both forget a window
// when it is destroyed: its permanent object is detached, its temporary one deleted.
struct WindowRegistry {
    // Does not own its objects: they belong to whoever attached them, and leave through Detach or
    // when the widget is destroyed.
    std::unordered_map<QWidget*, CWnd*> permanent;
    std::unordered_map<QWidget*, std::unique_ptr<CWnd>> temporary;
};

WindowRegistry& Registry() {
    static WindowRegistry registry;
    return registry;
}

void ForgetOnDestroy(QWidget* pWidget) {
    // Attach and FromHandle may both come here for the same widget; the property keeps it to one
    // connection.
    if (pWidget->property(kWatchedProperty).toBool())
        return;
    pWidget->setProperty(kWatchedProperty, true);
    // The widget is being torn down when this runs, so pWidget serves as a map key and is not
    // dereferenced.
    QObject::connect(pWidget, &QObject::destroyed, [pWidget]() {
        WindowRegistry& reg = Registry();
        if (auto it = reg.permanent.find(pWidget); it != reg.permanent.end()) {
            it->second->m_hWnd = nullptr;
            reg.permanent.erase(it);
        }
        if (auto it = reg.temporary.find(pWidget); it != reg.temporary.end()) {
            // The object leaves the map before it is deleted, and its handle is cleared first, so
            // that Detach in the CWnd destructor finds nothing to do.
            std::unique_ptr<CWnd> pTemp = std::move(it->second);
            reg.temporary.erase(it);
            pTemp->m_hWnd = nullptr;
        }
    });
}

// The window that last received the focus through CWnd::SetFocus, for GetCaretPos when
// the application has no focus window (its window is not active yet).
QPointer<QWidget>& LastFocus() {
    // A QPointer turns null by itself when the widget is destroyed, so a remembered focus cannot
    // dangle.
    static QPointer<QWidget> pLast;
    return pLast;
}

// Tries the application's focus widget, then the one remembered inside the window that last got
// the focus, then the last focused widget itself. The result is null when SetFocus was not used
// and the application has no focus.
QWidget* FocusWidget() {
    QWidget* pFocus = QApplication::focusWidget();
    if (!pFocus && LastFocus())
        pFocus = LastFocus()->window()->focusWidget();
    if (!pFocus)
        pFocus = LastFocus();
    return pFocus;
}

// The collation that sorted lists use: the resource language's, case-insensitive.
const QCollator& ListCollator() {
    static QCollator english(QLocale(QLocale::English, QLocale::UnitedStates));
    static QCollator chinese(QLocale(QLocale::Chinese, QLocale::China));
    // The lambda runs once, on the first call, and makes both collators ignore case before either
    // is used.
    static const bool bInit = [] {
        english.setCaseSensitivity(Qt::CaseInsensitive);
        chinese.setCaseSensitivity(Qt::CaseInsensitive);
        return true;
    }();
    (void)bInit;
    // The language is asked on each call, so a change of resource language applies to later
    // insertions; items already in a list keep their order.
    return AfxGetResourceLanguage() == LANG_CHINESE_SIMPLIFIED ? chinese : english;
}

// The index at which a sorted list of nCount items, read by itemAt, takes the new text:
// after every item that does not collate after it.
template <class ItemAt>
int SortedIndex(int nCount, const QString& text, ItemAt itemAt) {
    const QCollator& collator = ListCollator();
    // A binary search that relies on the items being sorted by the same collator. With "Apple",
    // "Cherry", "cherry", "Fig" and the new text "CHERRY", the middle is 2, which compares equal,
    // so nLow becomes 3; "Fig" at 3 sorts after it, so nHigh becomes 3 and the text goes in at 3.
    int nLow = 0;
    int nHigh = nCount;
    while (nLow < nHigh) {
        const int nMid = (nLow + nHigh) / 2;
        if (collator.compare(itemAt(nMid), text) <= 0)
            nLow = nMid + 1;
        else
            nHigh = nMid;
    }
    return nLow;
}

int ListAddString(QListWidget* pList, const QString& text) {
    // Blocks the list's own signals, so filling it by program sends no selection notification. The
    // view still updates, because it listens to the model and not to these signals.
    const QSignalBlocker blocker(pList);
    int nIndex = pList->count();
    if (StyleOf(pList) & LBS_SORT)
        nIndex =
            SortedIndex(pList->count(), text, [pList](int i) { return pList->item(i)->text(); });
    pList->insertItem(nIndex, text);
    return nIndex;
}

int ComboAddString(QComboBox* pCombo, const QString& text) {
    const QSignalBlocker blocker(pCombo);
    int nIndex = pCombo->count();
    if (StyleOf(pCombo) & CBS_SORT)
        nIndex =
            SortedIndex(pCombo->count(), text, [pCombo](int i) { return pCombo->itemText(i); });
    pCombo->insertItem(nIndex, text);
    return nIndex;
}

// The text of a multi-line edit as it was given: the raw text keeps no-break spaces and
// line separators, which the plain text would turn into spaces and line feeds; only the
// breaks between paragraphs become line feeds. Carriage returns do not survive: the
// editor takes "\r\n" and "\r" as line breaks and gives back "\n".
QString EditText(const QPlainTextEdit* pEdit) {
    QString text = pEdit->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}

// A narrow text as a multi-line edit shows it, with the byte at which each UTF-16 unit of the
// shown text starts (one more entry for the end). "\r\n" and a lone "\r" show as "\n", a
// byte that starts no valid UTF-8 sequence as U+FFFD, and a leading byte-order mark not at
// all. The low half of a surrogate pair starts where the high half does, so that a byte
// never maps inside a pair.
struct ShownText {
    QString text;
    std::vector<int> offsets;
};

// The length of the valid UTF-8 sequence at p (at most n bytes), or 0; its code point in ch.
int Utf8SequenceAt(const unsigned char* p, int n, char32_t& ch) {
    // Assembles the code point from the lead byte's payload bits and six bits of each following
    // byte. The caller must make sure that n is at least 1, since p[0] is read without a test.
    const unsigned char c = p[0];
    int nLength = 0;
    char32_t min = 0;
    if (c < 0x80) {
        ch = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        nLength = 2;
        ch = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        nLength = 3;
        ch = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        nLength = 4;
        ch = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // Tested before the following bytes are read, so a sequence cut off by the end of the text
    // counts as invalid and nothing beyond n is touched.
    if (nLength > n)
        return 0;
    for (int i = 1; i < nLength; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        ch = (ch << 6) | (p[i] & 0x3F);
    }
    // The minimum rejects a character written with more bytes than it needs: E0 80 AF assembles to
    // 0x2F, which is below 0x800. Surrogate code points and values above 0x10FFFF are refused as
    // well.
    if (ch < min || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF))
        return 0;
    return nLength;
}

// The bytes "a", CR, LF, "b" show as "a", line feed, "b" with the offsets 0, 1, 3, 4. There is one
// offset more than there are UTF-16 units, and the offsets never decrease; PositionFromOffsets
// needs that order for its search.
ShownText ShowNarrow(const char* psz, int nLength) {
    ShownText shown;
    shown.text.reserve(nLength);
    shown.offsets.reserve(static_cast<std::size_t>(nLength) + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(psz);
    int i = 0;
    // The text after a byte-order mark starts at offset 3, so what a user types at the beginning
    // goes in behind the mark and EditBytes keeps the mark in front.
    if (nLength >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        i = 3;
    while (i < nLength) {
        shown.offsets.push_back(i);
        if (p[i] == '\r') {
            shown.text += QLatin1Char('\n');
            i += (i + 1 < nLength && p[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        char32_t ch = 0;
        const int nSequence = Utf8SequenceAt(p + i, nLength - i, ch);
        if (nSequence == 0) {
            shown.text += QChar(QChar::ReplacementCharacter);
            // Steps a single byte, so the next byte gets its own chance to start a valid sequence.
            // Two stray bytes in a row therefore show as two replacement characters.
            i += 1;
            continue;
        }
        if (ch >= 0x10000) {
            shown.text += QChar(QChar::highSurrogate(ch));
            shown.text += QChar(QChar::lowSurrogate(ch));
            shown.offsets.push_back(i);
        } else {
            shown.text += QChar(static_cast<char16_t>(ch));
        }
        i += nSequence;
    }
    shown.offsets.push_back(nLength);
    return shown;
}

QString EditText(const QPlainTextEdit* pEdit);

// The narrow text of a multi-line edit: the bytes the program gave it, with what the user
// changed since put in as UTF-8. The change is found as the stretch between the longest
// common beginning and end of the shown text and what the program's bytes show; the bytes
// outside it come back unchanged. pOffsets receives the byte of every unit of the text.
CString EditBytes(const QPlainTextEdit* pEdit, std::vector<int>* pOffsets = nullptr) {
    const QString current = EditText(pEdit);
    const QByteArray given = pEdit->property(kBytesProperty).toByteArray();
    const ShownText shown = ShowNarrow(given.constData(), static_cast<int>(given.size()));
    const qsizetype nShown = shown.text.size();
    const qsizetype nCurrent = current.size();
    // An edit the user has emptied gives an empty text; without this exit a byte-order mark at the
    // front of the given bytes would remain. The single offset 0 stands for the end.
    if (nCurrent == 0 && nShown > 0) {
        if (pOffsets)
            *pOffsets = {0};
        return CString();
    }
    // Say the program gave "a\r\nb" and the user typed "c" at the end. The shown text has 3 units,
    // all of them common, so nPrefix is 3 and nSuffix 0; nHead and nTail are both 4, the middle is
    // "c", and the result is "a\r\nbc" with its carriage return intact.
    qsizetype nPrefix = 0;
    const qsizetype nCommon = std::min(nShown, nCurrent);
    while (nPrefix < nCommon && shown.text.at(nPrefix) == current.at(nPrefix))
        ++nPrefix;
    // Two different pairs can share their high half. Stepping back puts the whole pair into the
    // changed stretch, because half a pair cannot be written as UTF-8.
    if (nPrefix > 0 && nPrefix < nCommon && current.at(nPrefix - 1).isHighSurrogate())
        --nPrefix;
    qsizetype nSuffix = 0;
    // The limit keeps the common end from overlapping the common beginning: going from "aa" to
    // "aaa", the prefix takes both units and leaves none for the suffix, so exactly one "a" counts
    // as new.
    while (nSuffix < nCommon - nPrefix &&
           shown.text.at(nShown - 1 - nSuffix) == current.at(nCurrent - 1 - nSuffix))
        ++nSuffix;
    // The same care at the other side: a suffix may not begin with the low half of a pair.
    if (nSuffix > 0 && current.at(nCurrent - nSuffix).isLowSurrogate())
        --nSuffix;

    const int nHead = shown.offsets[static_cast<std::size_t>(nPrefix)];
    // The offset of the first unit of the common end, or the total byte length when there is no
    // common end; this is where the extra entry of offsets is needed.
    const int nTail = shown.offsets[static_cast<std::size_t>(nShown - nSuffix)];
    const QByteArray middle = current.mid(nPrefix, nCurrent - nPrefix - nSuffix).toUtf8();
    QByteArray bytes = given.left(nHead);
    bytes += middle;
    bytes += given.mid(nTail);
    // The offsets are joined from three stretches: the beginning keeps its own, the middle is
    // counted as UTF-8, and the end is moved by nShift. For "a\r\nb" with "c" added this gives 0,
    // 1, 3, then 4, then the end at 4 + 1 = 5.
    if (pOffsets) {
        std::vector<int>& offsets = *pOffsets;
        offsets.assign(shown.offsets.begin(), shown.offsets.begin() + nPrefix);
        int nByte = nHead;
        for (qsizetype i = nPrefix; i < nCurrent - nSuffix;) {
            int nUnits = 1;
            offsets.push_back(nByte);
            int nChar = 0;
            const char16_t ch = current.at(i).unicode();
            nChar = ch < 0x80 ? 1 : ch < 0x800 ? 2 : 3;
            if (QChar::isHighSurrogate(ch) && i + 1 < nCurrent &&
                QChar::isLowSurrogate(current.at(i + 1).unicode())) {
                nUnits = 2;
                nChar = 4;
                // Both halves get the same byte, as in ShowNarrow, so the result still has one
                // entry for each unit.
                offsets.push_back(nByte);
            }
            nByte += nChar;
            i += nUnits;
        }
        const int nShift = nByte - nTail;
        // Runs up to and including nShown, so that the end entry is carried over too.
        for (qsizetype i = nShown - nSuffix; i <= nShown; ++i)
            offsets.push_back(shown.offsets[static_cast<std::size_t>(i)] + nShift);
    }
    return CString(bytes.constData(), static_cast<int>(bytes.size()));
}

// How many changes the program is making to controls now; the notifications of user
// changes are not sent for them.
int& ProgramChanges() {
    static int nDepth = 0;
    return nDepth;
}

// Marks its scope as a change by the program and undoes the mark on every way out, early returns
// included. Scopes may nest, hence a counter and not a flag. A copy would count down twice, so
// copying is deleted.
struct ProgramChange {
    ProgramChange() { ++ProgramChanges(); }
    ~ProgramChange() { --ProgramChanges(); }
    ProgramChange(const ProgramChange&) = delete;
    ProgramChange& operator=(const ProgramChange&) = delete;
};

// Gives a multi-line edit a narrow text. The first text starts the undo history; later ones
// replace only the stretch that differs from what is shown, as one undo step, so that the
// user can undo it and what came before it, and the caret outside it stays.
void SetEditBytes(QPlainTextEdit* pEdit, const CString& bytes) {
    // Must stand before the text is touched: Qt emits textChanged while the text is being set, and
    // the handler in CreateControl sends EN_CHANGE when the counter is 0.
    const ProgramChange change;
    // Has to be read before the property is set just below, since from then on it is valid.
    const bool bFirst = !pEdit->property(kBytesProperty).isValid();
    // Stored even when the display will not change: "a\r\nb" and "a\nb" look the same, and then
    // the new bytes are the whole difference.
    pEdit->setProperty(kBytesProperty,
                       QByteArray(bytes.GetString(), static_cast<qsizetype>(bytes.GetLength())));
    const QString text = ShowNarrow(bytes.GetString(), bytes.GetLength()).text;
    if (bFirst) {
        // setPlainText clears the undo history, so the user cannot undo back to the empty edit
        // that existed before the first text.
        pEdit->setPlainText(text);
        return;
    }
    const QString current = EditText(pEdit);
    if (current == text)
        return;
    qsizetype nPrefix = 0;
    const qsizetype nCommon = std::min(current.size(), text.size());
    while (nPrefix < nCommon && current.at(nPrefix) == text.at(nPrefix))
        ++nPrefix;
    qsizetype nSuffix = 0;
    while (nSuffix < nCommon - nPrefix &&
           current.at(current.size() - 1 - nSuffix) == text.at(text.size() - 1 - nSuffix))
        ++nSuffix;
    QTextCursor cursor(pEdit->document());
    // The removal of the old stretch and the insertion of the new one form a single undo step.
    // insertText turns the line feeds into paragraph breaks, as setPlainText does.
    cursor.beginEditBlock();
    cursor.setPosition(static_cast<int>(nPrefix));
    cursor.setPosition(static_cast<int>(current.size() - nSuffix), QTextCursor::KeepAnchor);
    cursor.insertText(text.mid(nPrefix, text.size() - nPrefix - nSuffix));
    cursor.endEditBlock();
}

// The position in an edit's shown text of byte nByte of its narrow text; a byte inside a
// character stands for the end of that character.
qsizetype PositionFromOffsets(const std::vector<int>& offsets, int nByte) {
    // Finds the first unit that starts at or after the byte. With the offsets 0, 1, 3, 4, byte 2
    // (the line feed of a "\r\n") gives position 2, behind the break. Byte 9 runs off the list,
    // and the subtraction brings it back to the last entry, position 3.
    return std::lower_bound(offsets.begin(), offsets.end(), nByte) - offsets.begin() -
           (nByte > offsets.back() ? 1 : 0);
}

// The control types are tested before isWindow, so only a top-level widget of none of these types
// gives its title. A list box or a plain child widget gives an empty text.
QString WidgetText(const QWidget* pWidget) {
    if (auto* pEdit = qobject_cast<const QPlainTextEdit*>(pWidget))
        return EditText(pEdit);
    if (auto* pLine = qobject_cast<const QLineEdit*>(pWidget))
        return pLine->text();
    if (auto* pLabel = qobject_cast<const QLabel*>(pWidget))
        return pLabel->text();
    if (auto* pCombo = qobject_cast<const QComboBox*>(pWidget))
        return pCombo->currentText();
    if (auto* pButton = qobject_cast<const QAbstractButton*>(pWidget))
        return pButton->text();
    if (pWidget->isWindow())
        return pWidget->windowTitle();
    return QString();
}

// Sets a control's text only when it differs, so that an unchanged edit keeps its caret
// and selection.
void SetWidgetText(QWidget* pWidget, const QString& text) {
    if (WidgetText(pWidget) == text)
        return;
    const ProgramChange change;
    if (auto* pLine = qobject_cast<QLineEdit*>(pWidget))
        pLine->setText(text);
    else if (auto* pLabel = qobject_cast<QLabel*>(pWidget))
        pLabel->setText(text);
    else if (auto* pCombo = qobject_cast<QComboBox*>(pWidget)) {
        const QSignalBlocker blocker(pCombo);
        // A fixed list can show only one of its items; findText gives -1 for a text it does not
        // hold, which leaves nothing selected.
        if (pCombo->isEditable())
            pCombo->setEditText(text);
        else
            pCombo->setCurrentIndex(pCombo->findText(text));
    } else if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget))
        pButton->setText(text);
    else if (pWidget->isWindow())
        pWidget->setWindowTitle(text);
}

// A control's narrow text; multi-line edits keep the bytes they were given.
CString ControlText(const QWidget* pWidget) {
    if (auto* pEdit = qobject_cast<const QPlainTextEdit*>(pWidget))
        return EditBytes(pEdit);
    return ToCString(WidgetText(pWidget));
}

void SetControlText(QWidget* pWidget, const CString& text) {
    if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pWidget)) {
        // The first text goes in even when it equals what is there, because SetEditBytes must
        // record that the edit has been given one. Later the bytes are compared and not the
        // display, so a change of line ends alone is stored.
        if (!pEdit->property(kBytesProperty).isValid() || EditBytes(pEdit) != text)
            SetEditBytes(pEdit, text);
        return;
    }
    SetWidgetText(pWidget, ToQString(text));
}

QWidget* ChildWidget(QWidget* pParent, int nID) {
    if (!pParent)
        return nullptr;
    // CreateControl names a widget with its ID in decimal, so ID 1001 is looked up as "1001". Only
    // direct children count, which leaves out widgets that Qt makes inside a control. Null when no
    // child has the name.
    return pParent->findChild<QWidget*>(QString::number(nID), Qt::FindDirectChildrenOnly);
}

// Sends a control's notification to the message map of the dialog that holds it.
void Notify(QWidget* pControl, int nCode) {
    QWidget* pDialog = pControl->parentWidget();
    if (!pDialog)
        return;
    // A dialog is attached after BuildDialog has finished, so signals raised while its controls
    // are being made and filled find no object here and are dropped.
    auto it = Registry().permanent.find(pDialog);
    if (it == Registry().permanent.end())
        return;
    it->second->OnCmdMsg(static_cast<UINT>(pControl->objectName().toInt()), nCode);
}

// "MS Shell Dlg" and the other Western dialog faces become the desktop's sans-serif font;
// the Chinese faces a font that holds Simplified Chinese.
QFont DialogFont(const DialogTemplate& dlg) {
    QFont font;
    const QString face = dlg.typeface;
    static const QStringList chineseFaces = {QString::fromUtf8("宋体"),
                                             QString::fromUtf8("新宋体"),
                                             QString::fromUtf8("黑体"),
                                             QString::fromUtf8("微软雅黑"),
                                             "SimSun",
                                             "NSimSun",
                                             "SimHei",
                                             "Microsoft YaHei"};
    if (chineseFaces.contains(face, Qt::CaseInsensitive)) {
        // Qt goes through the families in order and takes one that is installed.
        font.setFamilies({"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Noto Sans SC",
                          "Source Han Sans SC", "WenQuanYi Zen Hei", "AR PL UMing CN"});
    } else {
        font.setStyleHint(QFont::SansSerif);
        font.setFamilies({QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(),
                          "DejaVu Sans", "Sans Serif"});
    }
    // A size of 0 or less becomes 8 points. The weight is reduced to two steps: 700 gives bold,
    // 500 gives normal.
    font.setPointSize(dlg.nPointSize > 0 ? dlg.nPointSize : 8);
    font.setWeight(dlg.nWeight >= 600 ? QFont::Bold : QFont::Normal);
    font.setItalic(dlg.bItalic);
    return font;
}

// Dialog base units of a font: the average width of A-Z a-z and the font's height.
struct BaseUnits {
    int cx;
    int cy;
    // A horizontal unit is a quarter of cx, a vertical one an eighth of cy. With cx = 7 a width of
    // 50 units is 87.5 and rounds to 88 pixels; with cy = 15 a height of 14 units is 26.25 and
    // becomes 26.
    int X(int n) const { return static_cast<int>(std::lround(n * cx / 4.0)); }
    int Y(int n) const { return static_cast<int>(std::lround(n * cy / 8.0)); }
};

BaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int nAlphabet =
        metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Rounds the average of the 52 letters to the nearest pixel in integers: a total of 338 gives
    // 338 / 26 = 13, and (13 + 1) / 2 = 7 for an average of 6.5.
    return {(nAlphabet / 26 + 1) / 2, metrics.height()};
}

// Redoes on Ctrl+Y, as an edit does on the original platform, and tells whether it took the
// key; Qt's own redo key on this desktop, Ctrl+Shift+Z, stays.
template <class Edit>
bool RedoOnCtrlY(Edit* pEdit, QKeyEvent* pEvent) {
    if (pEvent->key() != Qt::Key_Y ||
        (pEvent->modifiers() & ~Qt::KeypadModifier) != Qt::ControlModifier || pEdit->isReadOnly())
        return false;
    pEdit->redo();
    pEvent->accept();
    return true;
}

// A single-line edit that redoes on Ctrl+Y too.
class SingleLineEdit final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent* pEvent) override {
        if (RedoOnCtrlY(this, pEvent))
            return;
        QLineEdit::keyPressEvent(pEvent);
    }
};

// A multi-line edit. Without ES_WANTRETURN it leaves Enter to the dialog, whose default
// button takes it, and Ctrl+Enter puts in the line break; with ES_WANTRETURN Enter does.
// Ctrl+Y redoes.
class MultiLineEdit final : public QPlainTextEdit {
public:
    MultiLineEdit(DWORD style, QWidget* pParent) : QPlainTextEdit(pParent), m_style(style) {}

protected:
    void keyPressEvent(QKeyEvent* pEvent) override {
        if (RedoOnCtrlY(this, pEvent))
            return;
        const bool bEnter = pEvent->key() == Qt::Key_Return || pEvent->key() == Qt::Key_Enter;
        if (bEnter && !isReadOnly()) {
            const Qt::KeyboardModifiers modifiers = pEvent->modifiers() & ~Qt::KeypadModifier;
            if (modifiers == Qt::ControlModifier || (modifiers == 0 && (m_style & ES_WANTRETURN))) {
                textCursor().insertBlock();
                ensureCursorVisible();
                pEvent->accept();
                return;
            }
            if (modifiers == 0) {
                pEvent->ignore();
                return;
            }
        }
        QPlainTextEdit::keyPressEvent(pEvent);
    }

private:
    DWORD m_style;
};

// Scroll bars drawn as the platform draws them: a handle of button face on a lighter
// track, edged in the shadow colour, so that it shows on a white list.
void StyleScrollBars(QAbstractScrollArea* pArea) {
    for (QScrollBar* pBar : {pArea->verticalScrollBar(), pArea->horizontalScrollBar()}) {
        QPalette palette = pBar->palette();
        palette.setColor(QPalette::Button, palette.color(QPalette::Mid));
        palette.setColor(QPalette::Window, palette.color(QPalette::Midlight));
        pBar->setPalette(palette);
    }
}

// A sunken frame of one pixel, as the platform draws WS_EX_STATICEDGE: the shadow colour on
// the top and left, and on the bottom and right a light edge that still shows on a light
// dialog (the style's own light edge is white, which a near-white dialog swallows).
class SunkenLabel final : public QLabel {
public:
    SunkenLabel(const QString& text, QWidget* pParent) : QLabel(text, pParent) {
        setFrameStyle(QFrame::Panel | QFrame::Sunken);
    }

protected:
    void paintEvent(QPaintEvent* pEvent) override {
        // The label, with the frame Qt draws, is painted first; drawn the other way round, it
        // would cover the edge lines below.
        QLabel::paintEvent(pEvent);
        QPainter painter(this);
        const QRect r = rect().adjusted(0, 0, -1, -1);
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawLine(r.topLeft(), r.topRight());
        painter.drawLine(r.topLeft(), r.bottomLeft());
        painter.setPen(palette().color(QPalette::Mid).lighter(115));
        painter.drawLine(r.bottomLeft(), r.bottomRight());
        painter.drawLine(r.topRight(), r.bottomRight());
    }
};

// A list box that shows its cue banner, in the grey of a hint, while it holds no item.
class CueList final : public QListWidget {
public:
    using QListWidget::QListWidget;

protected:
    void paintEvent(QPaintEvent* pEvent) override {
        QListWidget::paintEvent(pEvent);
        const QString cue = property(kCueProperty).toString();
        if (count() > 0 || cue.isEmpty())
            return;
        QPainter painter(viewport());
        painter.setPen(palette().color(QPalette::PlaceholderText));
        const int nMargin = fontMetrics().averageCharWidth() / 2 + 1;
        painter.drawText(viewport()->rect().adjusted(nMargin, nMargin, -nMargin, -nMargin),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, cue);
    }
};

QWidget* CreateControl(const DialogItem& item, QWidget* pParent, const BaseUnits& units) {
    const DWORD style = item.style;
    QWidget* pWidget = nullptr;
    switch (item.kind) {
    case DialogItem::Edit:
        if (style & ES_MULTILINE) {
            auto* pEdit = new MultiLineEdit(style, pParent);
            pEdit->setTabChangesFocus(true);
            QObject::connect(pEdit, &QPlainTextEdit::textChanged, pEdit, [pEdit] {
                if (ProgramChanges() == 0)
                    Notify(pEdit, EN_CHANGE);
            });
            StyleScrollBars(pEdit);
            pEdit->setLineWrapMode((style & ES_AUTOHSCROLL) ? QPlainTextEdit::NoWrap
                                                            : QPlainTextEdit::WidgetWidth);
            pEdit->setVerticalScrollBarPolicy((style & WS_VSCROLL) ? Qt::ScrollBarAlwaysOn
                                                                   : Qt::ScrollBarAlwaysOff);
            pEdit->setHorizontalScrollBarPolicy((style & WS_HSCROLL) ? Qt::ScrollBarAlwaysOn
                                                                     : Qt::ScrollBarAlwaysOff);
            pEdit->document()->setDocumentMargin(2);
            pEdit->setReadOnly(style & ES_READONLY);
            if (style & ES_READONLY) {
                // On the dialog's ground, as the platform shows a read-only edit.
                QPalette palette = pEdit->palette();
                palette.setColor(QPalette::Base, palette.color(QPalette::Window));
                pEdit->setPalette(palette);
            }
            if (!(style & WS_BORDER) && !(item.exStyle & WS_EX_CLIENTEDGE))
                pEdit->setFrameShape(QFrame::NoFrame);
            pWidget = pEdit;
        } else {
            auto* pLine = new SingleLineEdit(item.text, pParent);
            pLine->setReadOnly(style & ES_READONLY);
            pLine->setFrame((style & WS_BORDER) || (item.exStyle & WS_EX_CLIENTEDGE));
            QObject::connect(pLine, &QLineEdit::textEdited, pLine,
                             [pLine] { Notify(pLine, EN_CHANGE); });
            pWidget = pLine;
        }
        break;
    case DialogItem::ListBox: {
        auto* pList = new CueList(pParent);
        pList->setSelectionMode(QAbstractItemView::SingleSelection);
        pList->setUniformItemSizes(true);
        pList->setVerticalScrollBarPolicy((style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded
                                                               : Qt::ScrollBarAlwaysOff);
        pList->setHorizontalScrollBarPolicy((style & WS_HSCROLL) ? Qt::ScrollBarAsNeeded
                                                                 : Qt::ScrollBarAlwaysOff);
        if (!(style & WS_BORDER) && !(item.exStyle & WS_EX_CLIENTEDGE))
            pList->setFrameShape(QFrame::NoFrame);
        StyleScrollBars(pList);
        if (style & LBS_NOTIFY) {
            // The selection, not the current row: Qt moves the current row before it
            // selects, and the handler reads the selection.
            QObject::connect(pList, &QListWidget::itemSelectionChanged, pList,
                             [pList] { Notify(pList, LBN_SELCHANGE); });
            QObject::connect(pList, &QListWidget::itemDoubleClicked, pList,
                             [pList](QListWidgetItem*) { Notify(pList, LBN_DBLCLK); });
        }
        pWidget = pList;
        break;
    }
    case DialogItem::ComboBox: {
        auto* pCombo = new QComboBox(pParent);
        pCombo->setEditable((style & 0x3) != CBS_DROPDOWNLIST);
        QObject::connect(pCombo, &QComboBox::activated, pCombo,
                         [pCombo](int) { Notify(pCombo, CBN_SELCHANGE); });
        pWidget = pCombo;
        break;
    }
    case DialogItem::Static: {
        auto* pLabel = (item.exStyle & WS_EX_STATICEDGE) ? new SunkenLabel(item.text, pParent)
                                                         : new QLabel(item.text, pParent);
        pLabel->setTextFormat(Qt::PlainText);
        const DWORD align = style & 0x1F;
        pLabel->setWordWrap(align != SS_LEFTNOWORDWRAP);
        Qt::Alignment horizontal = Qt::AlignLeft;
        if (align == SS_CENTER)
            horizontal = Qt::AlignHCenter;
        else if (align == SS_RIGHT)
            horizontal = Qt::AlignRight;
        pLabel->setAlignment(horizontal | Qt::AlignTop);
        pWidget = pLabel;
        break;
    }
    case DialogItem::Button:
        pWidget = new QPushButton(item.text, pParent);
        break;
    case DialogItem::Other:
        pWidget = new QWidget(pParent);
        break;
    }
    pWidget->setObjectName(QString::number(item.nID));
    pWidget->setProperty(kStyleProperty, static_cast<uint>(style));
    int nHeight = units.Y(item.cy);
    if (auto* pCombo = qobject_cast<QComboBox*>(pWidget)) {
        // The template's height includes the drop-down list; the box itself is one line.
        const int nBox = pCombo->sizeHint().height();
        const int nItem = std::max(1, QFontMetrics(pParent->font()).height());
        pCombo->setMaxVisibleItems(std::max(1, (nHeight - nBox) / nItem));
        nHeight = nBox;
    }
    pWidget->setGeometry(units.X(item.x), units.Y(item.y), units.X(item.cx), nHeight);
    if (style & WS_DISABLED)
        pWidget->setEnabled(false);
    if (!(style & WS_VISIBLE))
        pWidget->hide();
    if (style & WS_TABSTOP)
        pWidget->setFocusPolicy(Qt::StrongFocus);
    else if (item.kind == DialogItem::Static || item.kind == DialogItem::Other)
        pWidget->setFocusPolicy(Qt::NoFocus);
    else
        pWidget->setFocusPolicy(Qt::ClickFocus);
    return pWidget;
}

// Fills controls from dialog initialisation data: add-string records for combo boxes and
// list boxes, in the 16-bit and the 32-bit message numbering.
void ApplyInitData(QWidget* pDialog, const BYTE* pData, DWORD nSize) {
    for (const DialogInitRecord& record : ParseDialogInit(pData, nSize)) {
        // A record for an ID the dialog lacks gives null, both casts fail and the record is
        // skipped; so is one whose message does not fit the kind of control. The texts go through
        // the add functions, so a sorted control sorts them.
        QWidget* pControl = ChildWidget(pDialog, record.nID);
        const QString text = QString::fromUtf8(record.text);
        if (auto* pCombo = qobject_cast<QComboBox*>(pControl)) {
            if (record.nMessage == 0x0403 || record.nMessage == 0x0143)
                ComboAddString(pCombo, text);
        } else if (auto* pList = qobject_cast<QListWidget*>(pControl)) {
            if (record.nMessage == 0x0401 || record.nMessage == 0x0180)
                ListAddString(pList, text);
        }
    }
}

// The virtual-key code of a Qt key, or 0 for a key the layer does not report.
UINT_PTR VirtualKey(int nKey) {
    // For letters and digits Qt's key codes and the virtual-key codes are the same numbers, the
    // ASCII codes.
    if ((nKey >= Qt::Key_A && nKey <= Qt::Key_Z) || (nKey >= Qt::Key_0 && nKey <= Qt::Key_9))
        return static_cast<UINT_PTR>(nKey);
    if (nKey >= Qt::Key_F1 && nKey <= Qt::Key_F12)
        return VK_F1 + static_cast<UINT_PTR>(nKey - Qt::Key_F1);
    static const std::pair<int, UINT_PTR> keys[] = {
        {Qt::Key_Backspace, VK_BACK}, {Qt::Key_Tab, VK_TAB},       {Qt::Key_Return, VK_RETURN},
        {Qt::Key_Enter, VK_RETURN},   {Qt::Key_Escape, VK_ESCAPE}, {Qt::Key_Space, VK_SPACE},
        {Qt::Key_PageUp, VK_PRIOR},   {Qt::Key_PageDown, VK_NEXT}, {Qt::Key_End, VK_END},
        {Qt::Key_Home, VK_HOME},      {Qt::Key_Left, VK_LEFT},     {Qt::Key_Up, VK_UP},
        {Qt::Key_Right, VK_RIGHT},    {Qt::Key_Down, VK_DOWN},     {Qt::Key_Insert, VK_INSERT},
        {Qt::Key_Delete, VK_DELETE}};
    for (const auto& [nQt, nVirtual] : keys)
        if (nQt == nKey)
            return nVirtual;
    return 0;
}

// Hands every key pressed in a dialog's controls to the dialog's PreTranslateMessage first.
class KeyForwarder final : public QObject {
public:
    using QObject::QObject;

protected:
    // Returning true swallows the key, so the control does not see it; false lets it go on. The
    // filter's parent is the dialog widget, whose object is looked up at each press because it may
    // have been detached since.
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override {
        if (pEvent->type() != QEvent::KeyPress)
            return false;
        const UINT_PTR nKey = VirtualKey(static_cast<QKeyEvent*>(pEvent)->key());
        auto it = Registry().permanent.find(static_cast<QWidget*>(parent()));
        if (nKey == 0 || it == Registry().permanent.end())
            return false;
        // The message lives on the stack for this one call, so a handler must not keep its
        // address.
        MSG msg{HandleOf(static_cast<QWidget*>(pWatched)), WM_KEYDOWN, nKey, 0};
        return it->second->PreTranslateMessage(&msg) != FALSE;
    }
};

// The dynamic layout of a dialog's window: each item's rectangle at the base size, and the
// shares of the growth beyond it by which the item moves and grows.
class DialogLayout final : public QObject {
public:
    // The dialog's size at this moment becomes the base from which growth is counted, so the first
    // AddLayoutItem belongs at a time when the dialog still has its template size, such as
    // OnInitDialog.
    explicit DialogLayout(QWidget* pDialog) : QObject(pDialog), m_base(pDialog->size()) {
        setObjectName("qvLayout");
        pDialog->installEventFilter(this);
    }
    void Add(QWidget* pControl, int nMoveX, int nMoveY, int nSizeX, int nSizeY) {
        // The control's present rectangle is taken as its place at the base size. The layout is
        // then applied at once to the dialog's current size.
        m_items.push_back({pControl, pControl->geometry(), nMoveX, nMoveY, nSizeX, nSizeY});
        Apply(static_cast<QWidget*>(parent())->size());
    }

protected:
    bool eventFilter(QObject*, QEvent* pEvent) override {
        if (pEvent->type() == QEvent::Resize)
            Apply(static_cast<QResizeEvent*>(pEvent)->size());
        // The resize is only observed; the dialog still has to handle it.
        return false;
    }

private:
    struct Item {
        // Turns null when the control is destroyed, and Apply then passes over the item.
        QPointer<QWidget> pControl;
        QRect base;
        // Percentages of the dialog's growth: 100 follows it fully, 0 not at all.
        int nMoveX, nMoveY, nSizeX, nSizeY;
    };
    void Apply(const QSize& size) {
        // A dialog smaller than its base counts as not grown, so controls keep their base
        // rectangle and never shrink below it.
        const int dx = std::max(0, size.width() - m_base.width());
        const int dy = std::max(0, size.height() - m_base.height());
        for (const Item& item : m_items) {
            if (!item.pControl)
                continue;
            // Each pass starts from the base rectangle, so rounding does not add up over many
            // resizes. With a growth of 61 pixels and a share of 50 the move is 61 * 50 / 100 =
            // 30.
            QRect r = item.base;
            r.translate(dx * item.nMoveX / 100, dy * item.nMoveY / 100);
            r.setSize(r.size() + QSize(dx * item.nSizeX / 100, dy * item.nSizeY / 100));
            item.pControl->setGeometry(r);
        }
    }
    QSize m_base;
    std::vector<Item> m_items;
};

// Builds a dialog's window with its controls in template order, which is the tab order. A
// resizable dialog's template size is its smallest.
QWidget* BuildDialog(const DialogTemplate& dlg, const BYTE* pInit, DWORD nInitSize,
                     QWidget* pParent, bool bResizable) {
    auto* pDialog = new QWidget(pParent);
    const QFont font = DialogFont(dlg);
    // Set before the controls are made, because they inherit it and CreateControl measures list
    // lines with it.
    pDialog->setFont(font);
    const BaseUnits units = BaseUnitsOf(font);
    const QSize size(units.X(dlg.cx), units.Y(dlg.cy));
    if (bResizable) {
        pDialog->setMinimumSize(size);
        pDialog->resize(size);
    } else {
        pDialog->setFixedSize(size);
    }
    // One filter serves the dialog's controls. The dialog owns it, and its parent link tells it
    // which dialog to ask.
    auto* pKeys = new KeyForwarder(pDialog);
    QWidget* pPrevious = nullptr;
    for (const DialogItem& item : dlg.items) {
        QWidget* pControl = CreateControl(item, pDialog, units);
        // Links each control to the one before it; called pair by pair in template order, this
        // builds the complete chain.
        if (pPrevious)
            QWidget::setTabOrder(pPrevious, pControl);
        pPrevious = pControl;
        pControl->installEventFilter(pKeys);
        ForgetOnDestroy(pControl);
    }
    // Runs after the loop, since a record can name a control placed anywhere in the template.
    ApplyInitData(pDialog, pInit, nInitSize);
    return pDialog;
}

// Goes through the children in the order they were made, which is template order, and skips those
// that are not widgets, such as the key filter. isHidden is asked instead of isVisible because the
// dialog itself may not be on screen yet, which makes isVisible false for its controls.
QWidget* FirstTabStop(QWidget* pDialog) {
    for (QObject* pChild : pDialog->children()) {
        auto* pWidget = qobject_cast<QWidget*>(pChild);
        if (pWidget && (StyleOf(pWidget) & WS_TABSTOP) && pWidget->isEnabled() &&
            !pWidget->isHidden())
            return pWidget;
    }
    return nullptr;
}

// A platform string with its built-in text for when no module on the chain carries it.
CString PlatformString(UINT nID, const char* pszEnglish, const char* pszChinese) {
    CString str;
    // An ID of 0 means that the string has no resource, and goes straight to the built-in text.
    if (nID != 0 && str.LoadString(nID))
        return str;
    return AfxGetResourceLanguage() == LANG_CHINESE_SIMPLIFIED ? pszChinese : pszEnglish;
}

// Starts Qt's platform and makes a window in a child process, which Qt may end, and waits
// for its answer.
bool PlatformStartsInChild() {
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The child shares the parent's output, so messages from a Qt platform that fails to start
        // are sent to the null device.
        const int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        // QGuiApplication keeps references to argc and argv, so they must outlive it; hence the
        // statics.
        static int argc = 1;
        static char szName[] = "quorvel-probe";
        static char* argv[] = {szName, nullptr};
        // A platform can start without a screen (linuxfb without a frame buffer) and then
        // ends the process at the first window, so a window is made too.
        const QGuiApplication app(argc, argv);
        if (!QGuiApplication::primaryScreen())
            _exit(1);
        QWindow window;
        window.create();
        // _exit ends the child without running the exit handlers and static destructors it
        // inherited from the parent.
        _exit(window.handle() ? 0 : 1);
    }
    constexpr int kWaitSteps = 1000; // of 10 ms: ten seconds
    for (int i = 0; i < kWaitSteps; ++i) {
        int nStatus = 0;
        const pid_t done = waitpid(pid, &nStatus, WNOHANG);
        if (done == pid)
            return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
        if (done < 0)
            return false;
        usleep(10000);
    }
    // A child that has not answered in time is killed and then waited for, so that it does not
    // remain as a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// A window can be shown when Qt's platform starts. Without QT_QPA_PLATFORM, DISPLAY and
// WAYLAND_DISPLAY Qt has nothing to start; otherwise the start is tried every time, since a
// display that answered once may have gone.
bool CanShowWindows() {
    auto isSet = [](const char* pszName) {
        const char* psz = std::getenv(pszName);
        // A variable that is set but empty counts as not set.
        return psz && *psz;
    };
    if (!isSet("QT_QPA_PLATFORM") && !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY"))
        return false;
    return PlatformStartsInChild();
}

// Qt's own strings in the sheet (the menus of the edit fields and of the scroll bars) in the
// resource language, from Qt's translations (Debian's qt6-translations-l10n), while the
// sheet is shown. English is Qt's own. A host that translates Qt itself keeps its own
// choice: the translation is added only when Qt's strings still come out untranslated, is
// searched before the host's translators only while the sheet is shown, and is removed
// when it closes.
class QtStrings {
public:
    QtStrings() {
        if (AfxGetResourceLanguage() != LANG_CHINESE_SIMPLIFIED ||
            QCoreApplication::translate("QLineEdit", "&Undo") != QLatin1String("&Undo"))
            return;
        if (m_translator.load(QLocale(QLocale::Chinese, QLocale::China), "qtbase", "_",
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            m_bInstalled = QCoreApplication::installTranslator(&m_translator);
    }
    ~QtStrings() {
        if (m_bInstalled)
            QCoreApplication::removeTranslator(&m_translator);
    }
    QtStrings(const QtStrings&) = delete;
    QtStrings& operator=(const QtStrings&) = delete;

private:
    QTranslator m_translator;
    bool m_bInstalled = false;
};

// A ring in the highlight colour around whichever control of a window has the focus. The
// style Qt uses without a desktop marks the focus of a list never, and of a combo box or a
// button only after a Tab; the ring shows it for every control alike.
class FocusRing {
public:
    explicit FocusRing(QWidget* pWindow) : m_pFrame(new QFocusFrame(pWindow)) {
        QPalette palette = m_pFrame->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::Highlight));
        m_pFrame->setPalette(palette);
        m_pFrame->setObjectName("qvFocusRing");
        m_connection = QObject::connect(
            qApp, &QApplication::focusChanged, m_pFrame, [this, pWindow](QWidget*, QWidget* pNow) {
                Follow(pNow && pNow->window() == pWindow ? pNow : nullptr);
            });
    }
    // Lets go of the controls before the window that holds them is destroyed.
    ~FocusRing() {
        QObject::disconnect(m_connection);
        Follow(nullptr);
    }
    FocusRing(const FocusRing&) = delete;
    FocusRing& operator=(const FocusRing&) = delete;

    void Follow(QWidget* pWidget) {
        if (m_pFrame)
            m_pFrame->setWidget(pWidget);
    }

private:
    QPointer<QFocusFrame> m_pFrame;
    QMetaObject::Connection m_connection;
};

// The sheet's window: Esc and the close box come here as a rejection.
class SheetDialog final : public QDialog {
public:
    using QDialog::QDialog;
    std::function<void()> onReject;
    // The callback runs before done, while the sheet and its pages still exist, so they can handle
    // OnCancel with their controls intact. The result is IDCANCEL, not QDialog's own code for a
    // rejection.
    void reject() override {
        if (onReject)
            onReject();
        done(IDCANCEL);
    }
};

} // namespace

BOOL AfxCanShowWindows() {
    // When the process already has an application object, its type decides: widgets need a
    // QApplication, so a plain core or GUI application gives FALSE. No child process is started in
    // that case.
    if (QCoreApplication::instance())
        return qobject_cast<QApplication*>(QCoreApplication::instance()) ? TRUE : FALSE;
    return CanShowWindows() ? TRUE : FALSE;
}

// --- CCmdTarget

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // The root of the message maps: an entry without a handler ends a list, and a map without a
    // base ends the walk in OnCmdMsg.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP messageMap = {nullptr, &entries[0]};
    return &messageMap;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

// Searches the most derived map first and then its bases, and calls the first entry whose code
// matches and whose ID range holds nID. A derived class thus overrides a base entry for the same
// command. FALSE means that no handler was found.
BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode) {
    for (const AFX_MSGMAP* pMap = GetMessageMap(); pMap;
         pMap = pMap->pfnGetBaseMap ? pMap->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* pEntry = pMap->lpEntries; pEntry->pfn; ++pEntry) {
            if (pEntry->nMessage == WM_COMMAND && pEntry->nCode == static_cast<UINT>(nCode) &&
                nID >= pEntry->nID && nID <= pEntry->nLastID) {
                (this->*pEntry->pfn)();
                return TRUE;
            }
        }
    }
    return FALSE;
}

// --- CWnd

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

CWnd::~CWnd() {
    // Gives up the registry entry but leaves the widget alone; destroying an object does not close
    // its window.
    Detach();
}

BOOL CWnd::Attach(HWND hWnd) {
    // Keeps the pairing one to one: an object that already has a window, or a window that already
    // has a permanent object, is refused. A temporary object for the same window is no obstacle,
    // since FromHandle looks at the permanent ones first.
    if (m_hWnd || !hWnd)
        return FALSE;
    QWidget* pWidget = WidgetOf(hWnd);
    WindowRegistry& reg = Registry();
    if (reg.permanent.count(pWidget))
        return FALSE;
    reg.permanent[pWidget] = this;
    ForgetOnDestroy(pWidget);
    m_hWnd = hWnd;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND hWnd = m_hWnd;
    if (hWnd) {
        WindowRegistry& reg = Registry();
        auto it = reg.permanent.find(WidgetOf(hWnd));
        // A temporary object is not in this map, while the same widget may have a permanent one;
        // the comparison keeps it from removing another object's entry.
        if (it != reg.permanent.end() && it->second == this)
            reg.permanent.erase(it);
        m_hWnd = nullptr;
    }
    return hWnd;
}

// Returns the attached object or, failing that, a temporary one of the class that fits the widget.
// The temporary object stays the same for later calls and is deleted with the widget, so callers
// neither own it nor may keep it longer.
CWnd* CWnd::FromHandle(HWND hWnd) {
    if (!hWnd)
        return nullptr;
    QWidget* pWidget = WidgetOf(hWnd);
    WindowRegistry& reg = Registry();
    if (auto it = reg.permanent.find(pWidget); it != reg.permanent.end())
        return it->second;
    if (auto it = reg.temporary.find(pWidget); it != reg.temporary.end())
        return it->second.get();
    std::unique_ptr<CWnd> pTemp;
    if (qobject_cast<QPlainTextEdit*>(pWidget) || qobject_cast<QLineEdit*>(pWidget))
        pTemp = std::make_unique<CEdit>();
    else if (qobject_cast<QListWidget*>(pWidget))
        pTemp = std::make_unique<CListBox>();
    else if (qobject_cast<QComboBox*>(pWidget))
        pTemp = std::make_unique<CComboBox>();
    else if (qobject_cast<QLabel*>(pWidget))
        pTemp = std::make_unique<CStatic>();
    else
        pTemp = std::make_unique<CWnd>();
    // Set directly and not through Attach, which would enter the object as permanent.
    pTemp->m_hWnd = hWnd;
    CWnd* pResult = pTemp.get();
    reg.temporary[pWidget] = std::move(pTemp);
    ForgetOnDestroy(pWidget);
    return pResult;
}

CWnd* CWnd::GetDlgItem(int nID) const {
    // A missing window or an unknown ID ends as a null handle, for which FromHandle returns null.
    return FromHandle(HandleOf(ChildWidget(WidgetOf(m_hWnd), nID)));
}

int CWnd::GetDlgCtrlID() const {
    return m_hWnd ? WidgetOf(m_hWnd)->objectName().toInt() : 0;
}

CWnd* CWnd::SetFocus() {
    // Read before the focus moves, or the window would report itself as the previous one.
    CWnd* pPrevious = GetFocus();
    if (QWidget* pWidget = WidgetOf(m_hWnd)) {
        pWidget->setFocus(Qt::OtherFocusReason);
        // Remembered even when Qt cannot give the focus yet because the window is not active;
        // GetCaretPos falls back on it.
        LastFocus() = pWidget;
    }
    return pPrevious;
}

CWnd* CWnd::GetFocus() {
    if (!QCoreApplication::instance())
        return nullptr;
    return FromHandle(HandleOf(QApplication::focusWidget()));
}

CPoint CWnd::GetCaretPos() {
    if (!QCoreApplication::instance())
        return CPoint();
    QWidget* pFocus = FocusWidget();
    if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pFocus)) {
        // These are viewport coordinates, the same kind that CharIndexFromPos takes, so the point
        // can be passed on to it.
        const QRect rect = pEdit->cursorRect();
        return CPoint(rect.left(), rect.top());
    }
    if (auto* pLine = qobject_cast<QLineEdit*>(pFocus)) {
        // QLineEdit keeps its own cursor rectangle protected; the input-method query is the public
        // way to get it.
        const QRect rect = pLine->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        return CPoint(rect.left(), rect.top());
    }
    return CPoint();
}

void CWnd::SetWindowText(LPCTSTR lpszString) {
    if (m_hWnd)
        SetControlText(WidgetOf(m_hWnd), CString(lpszString));
}

void CWnd::GetWindowText(CString& rString) const {
    rString = m_hWnd ? ControlText(WidgetOf(m_hWnd)) : CString();
}

int CWnd::GetWindowTextLength() const {
    // Fetches the whole text to measure it, so the result is in bytes and includes carriage
    // returns the display does not show.
    CString str;
    GetWindowText(str);
    return str.GetLength();
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
    if (!m_hWnd)
        return FALSE;
    QWidget* pWidget = WidgetOf(m_hWnd);
    // The result is the state before the call: TRUE when the window was disabled. Qt also counts a
    // widget as disabled when its parent is.
    const BOOL bWasDisabled = pWidget->isEnabled() ? FALSE : TRUE;
    pWidget->setEnabled(bEnable);
    return bWasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
    return m_hWnd && WidgetOf(m_hWnd)->isEnabled() ? TRUE : FALSE;
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    if (!m_hWnd)
        return FALSE;
    // The flag sets the direction: TRUE reads the controls into the members, FALSE writes the
    // members to the controls. DoDataExchange has no result, so TRUE here means only that a window
    // existed.
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

BOOL CWnd::PreTranslateMessage(MSG*) {
    return FALSE;
}

// --- CDialog

IMPLEMENT_DYNAMIC(CDialog, CWnd)

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

// TRUE asks DoModal to put the focus on the first tab stop. An override that sets the focus itself
// returns FALSE.
BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    UpdateData(TRUE);
}

void CDialog::OnCancel() {}

void CDialog::SetTemplateIndirect(const BYTE* pTemplate, DWORD nTemplateSize, const BYTE* pInitData,
                                  DWORD nInitDataSize) {
    // Keeps the pointers and does not copy the data. A page's initialisation data is read when its
    // tab is first shown, so it has to stay in place until DoModal returns.
    m_pTemplate = pTemplate;
    m_nTemplateSize = nTemplateSize;
    m_pInitData = pInitData;
    m_nInitDataSize = nInitDataSize;
}

BOOL CDialog::GetTemplateData(const BYTE*& pTemplate, DWORD& nTemplateSize, const BYTE*& pInitData,
                              DWORD& nInitDataSize) const {
    // A template given in memory takes precedence over the resource with the page's ID.
    if (m_pTemplate) {
        pTemplate = m_pTemplate;
        nTemplateSize = m_nTemplateSize;
        pInitData = m_pInitData;
        nInitDataSize = m_nInitDataSize;
        return TRUE;
    }
    if (!AfxFindResourceData(RT_DIALOG, m_nIDTemplate, pTemplate, nTemplateSize))
        return FALSE;
    // Initialisation data is optional, so its absence gives an empty block and not a failure; a
    // missing template does fail.
    if (!AfxFindResourceData(RT_DLGINIT, m_nIDTemplate, pInitData, nInitDataSize)) {
        pInitData = nullptr;
        nInitDataSize = 0;
    }
    return TRUE;
}

BOOL CDialog::AddLayoutItem(int nID, int nMoveX, int nMoveY, int nSizeX, int nSizeY) {
    QWidget* pDialog = WidgetOf(m_hWnd);
    QWidget* pControl = ChildWidget(pDialog, nID);
    // Also covers a dialog without a window, because ChildWidget gives null for a null parent;
    // pDialog is therefore not null below.
    if (!pControl)
        return FALSE;
    // Looks for the layout an earlier call has made, so a dialog has one. dynamic_cast is used
    // because DialogLayout does not declare Q_OBJECT, without which qobject_cast cannot name it.
    auto* pLayout = dynamic_cast<DialogLayout*>(
        pDialog->findChild<QObject*>("qvLayout", Qt::FindDirectChildrenOnly));
    if (!pLayout)
        pLayout = new DialogLayout(pDialog);
    pLayout->Add(pControl, nMoveX, nMoveY, nSizeX, nSizeY);
    return TRUE;
}

// --- CPropertyPage

IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT nIDCaption)
    : CDialog(nIDTemplate), m_psp{sizeof(PROPSHEETPAGE), 0, nIDTemplate, nIDCaption} {}

BOOL CPropertyPage::OnSetActive() {
    return TRUE;
}

// Called for the active page before Apply and OK do their work, so the members hold what the
// controls show. An override that returns FALSE stops either of them. Without a window there is
// nothing to read.
BOOL CPropertyPage::OnKillActive() {
    if (m_hWnd)
        UpdateData(TRUE);
    return TRUE;
}

void CPropertyPage::OnOK() {}

void CPropertyPage::OnCancel() {}

BOOL CPropertyPage::OnApply() {
    OnOK();
    return TRUE;
}

void CPropertyPage::SetModified(BOOL bChanged) {
    // Does nothing before the page is in a sheet or while the sheet has no window. A sheet with
    // PSH_NOAPPLYNOW has no such button, and the lookup then gives null.
    if (!m_pSheet || !m_pSheet->m_hWnd)
        return;
    if (QWidget* pApply = ChildWidget(WidgetOf(m_pSheet->m_hWnd), ID_APPLY_NOW))
        pApply->setEnabled(bChanged);
}

// --- CPropertySheet

IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)

CPropertySheet::CPropertySheet(UINT nIDCaption, CWnd* pParentWnd, UINT iSelectPage)
    : m_psh{sizeof(PROPSHEETHEADER), 0, iSelectPage}, m_nIDCaption(nIDCaption),
      m_pParentWnd(pParentWnd), m_nActivePage(static_cast<int>(iSelectPage)) {}

CPropertySheet::CPropertySheet(LPCTSTR pszCaption, CWnd* pParentWnd, UINT iSelectPage)
    : m_psh{sizeof(PROPSHEETHEADER), 0, iSelectPage}, m_strCaption(pszCaption),
      m_pParentWnd(pParentWnd), m_nActivePage(static_cast<int>(iSelectPage)) {}

void CPropertySheet::AddPage(CPropertyPage* pPage) {
    if (!pPage)
        return;
    // The sheet keeps the pointer without owning the page, so the page must outlive DoModal. Add
    // pages before that call, which sizes its own list from this one when it starts.
    pPage->m_pSheet = this;
    m_pages.push_back(pPage);
}

CPropertyPage* CPropertySheet::GetPage(int nPage) const {
    return nPage >= 0 && nPage < GetPageCount() ? m_pages[nPage] : nullptr;
}

int CPropertySheet::GetActiveIndex() const {
    // While the window exists the tab control knows the answer. Otherwise it is the start page or,
    // after a DoModal, the page that was in front when the sheet closed.
    if (m_hWnd) {
        if (auto* pTabs = WidgetOf(m_hWnd)->findChild<QTabWidget*>(
                QString::number(AFX_IDC_TAB_CONTROL), Qt::FindDirectChildrenOnly))
            return pTabs->currentIndex();
    }
    return m_nActivePage;
}

CPropertyPage* CPropertySheet::GetActivePage() const {
    return GetPage(GetActiveIndex());
}

CString CPropertySheet::GetCaption() const {
    CString str = m_strCaption;
    // A caption ID replaces the text, and LoadString leaves the string empty when no module has
    // the resource.
    if (m_nIDCaption != 0)
        str.LoadString(m_nIDCaption);
    return str;
}

INT_PTR CPropertySheet::DoModal() {
    if (m_pages.empty() || m_hWnd)
        return -1;
    m_nActivePage = static_cast<int>(m_psh.nStartPage);

    // Every page's template is read before anything is shown, so that a missing or
    // unreadable one ends the call at once.
    struct PageData {
        DialogTemplate dlg;
        const BYTE* pInit = nullptr;
        DWORD nInitSize = 0;
        QWidget* pContainer = nullptr;
    };
    std::vector<PageData> pages(m_pages.size());
    for (std::size_t i = 0; i < m_pages.size(); ++i) {
        const BYTE* pTemplate = nullptr;
        DWORD nSize = 0;
        if (!m_pages[i]->GetTemplateData(pTemplate, nSize, pages[i].pInit, pages[i].nInitSize) ||
            !ParseDialogTemplate(pTemplate, nSize, pages[i].dlg))
            return -1;
    }

    if (!AfxCanShowWindows())
        return -1;
    std::unique_ptr<QApplication> pOwnApp;
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char szName[] = "quorvel";
        static char* argv[] = {szName, nullptr};
        pOwnApp = std::make_unique<QApplication>(argc, argv);
    }

    auto pQtStrings = std::make_unique<QtStrings>();
    QWidget* pParent = m_pParentWnd ? WidgetOf(m_pParentWnd->m_hWnd) : nullptr;
    auto pSheet = std::make_unique<SheetDialog>(pParent);
    auto pFocusRing = std::make_unique<FocusRing>(pSheet.get());
    pSheet->setWindowTitle(ToQString(GetCaption()));
    Attach(HandleOf(pSheet.get()));

    auto* pTabs = new QTabWidget(pSheet.get());
    pTabs->setObjectName(QString::number(AFX_IDC_TAB_CONTROL));
    const QFont font = DialogFont(pages.front().dlg);
    pSheet->setFont(font);
    const BaseUnits units = BaseUnitsOf(font);
    QSize pageSize;
    for (const PageData& page : pages) {
        const BaseUnits pageUnits = BaseUnitsOf(DialogFont(page.dlg));
        pageSize = pageSize.expandedTo(QSize(pageUnits.X(page.dlg.cx), pageUnits.Y(page.dlg.cy)));
    }
    const bool bResizable = (m_psh.dwFlags & PSH_RESIZABLE) != 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        pages[i].pContainer = new QWidget;
        if (bResizable) {
            pages[i].pContainer->setMinimumSize(pageSize);
            auto* pFill = new QVBoxLayout(pages[i].pContainer);
            pFill->setContentsMargins(0, 0, 0, 0);
        } else {
            pages[i].pContainer->setFixedSize(pageSize);
        }
        CString title;
        if (m_pages[i]->m_psp.nCaptionID == 0 || !title.LoadString(m_pages[i]->m_psp.nCaptionID))
            title = ToCString(pages[i].dlg.title);
        pTabs->addTab(pages[i].pContainer, ToQString(title));
    }

    // A page's window is made when its tab is first shown, as the platform does.
    auto createPage = [&](int nIndex) {
        if (nIndex < 0 || nIndex >= GetPageCount())
            return;
        CPropertyPage* pPage = m_pages[nIndex];
        if (!pPage->m_hWnd) {
            QWidget* pContainer = pages[nIndex].pContainer;
            QWidget* pWindow = BuildDialog(pages[nIndex].dlg, pages[nIndex].pInit,
                                           pages[nIndex].nInitSize, pContainer, bResizable);
            if (QLayout* pFill = pContainer->layout())
                pFill->addWidget(pWindow);
            pPage->Attach(HandleOf(pWindow));
            if (pPage->OnInitDialog())
                if (QWidget* pFirst = FirstTabStop(pWindow))
                    pFirst->setFocus(Qt::TabFocusReason);
        }
        pPage->OnSetActive();
    };

    auto* pButtons = new QHBoxLayout;
    pButtons->setSpacing(units.X(4));
    pButtons->addStretch(1);
    auto addButton = [&](int nID, const CString& label) {
        auto* pButton = new QPushButton(ToQString(label), pSheet.get());
        pButton->setObjectName(QString::number(nID));
        pButton->setMinimumSize(units.X(50), units.Y(14));
        pButtons->addWidget(pButton);
        return pButton;
    };
#ifdef AFX_IDS_OK
    QPushButton* pOK = addButton(IDOK, PlatformString(AFX_IDS_OK, "OK", "确定"));
    QPushButton* pCancel = addButton(IDCANCEL, PlatformString(AFX_IDS_CANCEL, "Cancel", "取消"));
#else
    QPushButton* pOK = addButton(IDOK, PlatformString(0, "OK", "确定"));
    QPushButton* pCancel = addButton(IDCANCEL, PlatformString(0, "Cancel", "取消"));
#endif
    pOK->setDefault(true);
    if (!(m_psh.dwFlags & PSH_NOAPPLYNOW)) {
#ifdef AFX_IDS_APPLY
        QPushButton* pApply =
            addButton(ID_APPLY_NOW, PlatformString(AFX_IDS_APPLY, "Apply", "应用"));
#else
        QPushButton* pApply = addButton(ID_APPLY_NOW, PlatformString(0, "Apply", "应用"));
#endif
        pApply->setEnabled(false);
        QObject::connect(pApply, &QPushButton::clicked, pSheet.get(), [this, pApply] {
            CPropertyPage* pActive = GetActivePage();
            if (pActive && pActive->OnKillActive() && pActive->OnApply())
                pApply->setEnabled(false);
        });
    }

    auto* pLayout = new QVBoxLayout(pSheet.get());
    pLayout->setSizeConstraint(bResizable ? QLayout::SetMinimumSize : QLayout::SetFixedSize);
    pSheet->setSizeGripEnabled(bResizable);
    pLayout->setContentsMargins(units.X(4), units.Y(4), units.X(4), units.Y(4));
    pLayout->setSpacing(units.Y(4));
    pLayout->addWidget(pTabs);
    pLayout->addLayout(pButtons);

    QObject::connect(pOK, &QPushButton::clicked, pSheet.get(), [this, &pSheet] {
        CPropertyPage* pActive = GetActivePage();
        if (pActive && !pActive->OnKillActive())
            return;
        for (CPropertyPage* pPage : m_pages)
            if (pPage->m_hWnd)
                pPage->OnOK();
        pSheet->done(IDOK);
    });
    QObject::connect(pCancel, &QPushButton::clicked, pSheet.get(), [&pSheet] { pSheet->reject(); });
    pSheet->onReject = [this] {
        for (CPropertyPage* pPage : m_pages)
            if (pPage->m_hWnd)
                pPage->OnCancel();
    };

    const int nStart = m_nActivePage >= 0 && m_nActivePage < GetPageCount() ? m_nActivePage : 0;
    // A single tab is no stop of its own: Tab goes from the page's last control to OK.
    if (GetPageCount() == 1)
        pTabs->tabBar()->setFocusPolicy(Qt::NoFocus);
    pTabs->setCurrentIndex(nStart);
    createPage(nStart);
    QObject::connect(pTabs, &QTabWidget::currentChanged, pSheet.get(), createPage);

    // A resizable sheet opens at its smallest size. The tab widget's own size hint gives its
    // pages a few pixels more than it asked for; once it has laid them out, their minimum is
    // lowered by that much, so that the first size of every page is its template's.
    if (bResizable) {
        pSheet->resize(pSheet->minimumSizeHint());
        QTimer::singleShot(0, pSheet.get(), [&pages, pageSize, &pSheet, pTabs, pLayout] {
            const QSize excess = pages.front().pContainer->size() - pageSize;
            if (excess.isNull())
                return;
            for (PageData& page : pages)
                page.pContainer->setMinimumSize(pageSize - excess);
            pTabs->updateGeometry();
            pLayout->invalidate();
            pLayout->activate();
            pSheet->resize(pSheet->size() - excess);
        });
    }
    const int nResult = pSheet->exec();
    m_nActivePage = pTabs->currentIndex();

    // Destroying the window destroys the pages and their controls, which detaches every
    // control object from them.
    pFocusRing.reset();
    pSheet.reset();
    Detach();
    pQtStrings.reset();
    pOwnApp.reset();
    return nResult == IDOK ? IDOK : IDCANCEL;
}

// --- CEdit

IMPLEMENT_DYNAMIC(CEdit, CWnd)

namespace {

// Converts between the byte positions of an edit's narrow text and the positions of the text
// it shows.
struct EditPositions {
    // Takes a snapshot of the edit, so an object is good only until the text changes. A multi-line
    // edit fills offsets, which then hold at least the end entry; other widgets leave them empty
    // and fill text. The methods below tell the two apart by that.
    explicit EditPositions(const QWidget* pWidget) {
        if (auto* pEdit = qobject_cast<const QPlainTextEdit*>(pWidget))
            EditBytes(pEdit, &offsets);
        else
            text = WidgetText(pWidget);
    }
    qsizetype Position(int nByte) const {
        // A negative byte stands for the end of the text, which is what makes SetSel(0, -1) select
        // everything.
        if (nByte < 0)
            return offsets.empty() ? text.size() : static_cast<qsizetype>(offsets.size() - 1);
        return offsets.empty() ? PositionFromByte(text, nByte)
                               : PositionFromOffsets(offsets, nByte);
    }
    int Byte(qsizetype nPos) const {
        if (offsets.empty())
            return ByteFromPosition(text, nPos);
        return offsets[static_cast<std::size_t>(
            std::clamp<qsizetype>(nPos, 0, static_cast<qsizetype>(offsets.size() - 1)))];
    }
    QString text;
    std::vector<int> offsets;
};

} // namespace

void CEdit::SetSel(int nStartChar, int nEndChar, BOOL bNoScroll) {
    QWidget* pWidget = WidgetOf(m_hWnd);
    if (!pWidget)
        return;
    const EditPositions positions(pWidget);
    const qsizetype nEnd = positions.Position(nEndChar);
    // A negative start joins the end, so nothing is selected and the caret stands there:
    // SetSel(-1, -1) moves it behind the last character.
    const qsizetype nStart = nStartChar < 0 ? nEnd : positions.Position(nStartChar);
    if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pWidget)) {
        QTextCursor cursor = pEdit->textCursor();
        cursor.setPosition(static_cast<int>(nStart));
        // The first setPosition drops the anchor and this one stretches the selection from it, so
        // the caret ends up at nEnd even when that lies before nStart.
        cursor.setPosition(static_cast<int>(nEnd), QTextCursor::KeepAnchor);
        pEdit->setTextCursor(cursor);
        if (!bNoScroll)
            pEdit->ensureCursorVisible();
    } else if (auto* pLine = qobject_cast<QLineEdit*>(pWidget)) {
        // The length is negative when the end lies before the start; QLineEdit then selects
        // backwards.
        pLine->setSelection(static_cast<int>(nStart), static_cast<int>(nEnd - nStart));
    }
}

void CEdit::GetSel(int& nStartChar, int& nEndChar) const {
    nStartChar = nEndChar = 0;
    QWidget* pWidget = WidgetOf(m_hWnd);
    if (!pWidget)
        return;
    const EditPositions positions(pWidget);
    if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pWidget)) {
        const QTextCursor cursor = pEdit->textCursor();
        // Qt returns these two in ascending order, whichever way the user dragged.
        nStartChar = positions.Byte(cursor.selectionStart());
        nEndChar = positions.Byte(cursor.selectionEnd());
    } else if (auto* pLine = qobject_cast<QLineEdit*>(pWidget)) {
        // Without a selection selectionStart is -1, so the caret's position is used and both
        // results become equal.
        const int nStart =
            pLine->hasSelectedText() ? pLine->selectionStart() : pLine->cursorPosition();
        const int nLength = pLine->hasSelectedText() ? pLine->selectedText().size() : 0;
        nStartChar = positions.Byte(nStart);
        nEndChar = positions.Byte(nStart + nLength);
    }
}

// Gives the byte index of the character position nearest to the point, or -1 when the window is
// neither kind of edit.
int CEdit::CharIndexFromPos(CPoint pt) const {
    QWidget* pWidget = WidgetOf(m_hWnd);
    if (!pWidget)
        return -1;
    const EditPositions positions(pWidget);
    if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pWidget))
        return positions.Byte(pEdit->cursorForPosition(QPoint(pt.x, pt.y)).position());
    if (auto* pLine = qobject_cast<QLineEdit*>(pWidget))
        return positions.Byte(pLine->cursorPositionAt(QPoint(pt.x, pt.y)));
    return -1;
}

BOOL CEdit::SetCueBanner(LPCTSTR lpszText) {
    // Works for single-line edits; a multi-line one fails the cast and gives FALSE.
    auto* pLine = qobject_cast<QLineEdit*>(WidgetOf(m_hWnd));
    if (!pLine)
        return FALSE;
    pLine->setPlaceholderText(ToQString(lpszText));
    return TRUE;
}

// Underlines one stretch without touching the text, the undo history or the user's selection,
// because extra selections belong to the display. A new mark replaces the one before, and equal
// ends just remove it. The ends may come in either order.
void CEdit::SetMark(int nStart, int nEnd) {
    auto* pEdit = qobject_cast<QPlainTextEdit*>(WidgetOf(m_hWnd));
    if (!pEdit)
        return;
    QList<QTextEdit::ExtraSelection> marks;
    if (nStart != nEnd) {
        const EditPositions positions(pEdit);
        QTextEdit::ExtraSelection mark;
        mark.cursor = QTextCursor(pEdit->document());
        mark.cursor.setPosition(static_cast<int>(positions.Position(std::min(nStart, nEnd))));
        mark.cursor.setPosition(static_cast<int>(positions.Position(std::max(nStart, nEnd))),
                                QTextCursor::KeepAnchor);
        mark.format.setUnderlineStyle(QTextCharFormat::WaveUnderline);
        mark.format.setUnderlineColor(QColor(0xC0, 0x00, 0x00));
        mark.format.setBackground(QColor(0xFF, 0xD8, 0xD8));
        marks.push_back(mark);
    }
    pEdit->setExtraSelections(marks);
}

namespace {

// The line of a cursor in a multi-line edit, counted as shown: wrapped lines count.
int ShownLineOf(const QPlainTextEdit* pEdit, const QTextCursor& cursor) {
    // With blocks shown in 3 lines and 1 line before it, a cursor in the second line of the third
    // block gives 3 + 1 + 1 = 5, counted from 0. A block that has not been laid out yet reports no
    // lines and counts as 1.
    int nLine = 0;
    const QTextBlock current = cursor.block();
    for (QTextBlock block = pEdit->document()->firstBlock(); block.isValid() && block != current;
         block = block.next())
        nLine += block.layout() ? std::max(1, block.layout()->lineCount()) : 1;
    if (const QTextLayout* pLayout = current.layout())
        nLine += std::max(0, pLayout->lineForTextPosition(cursor.positionInBlock()).lineNumber());
    return nLine;
}

} // namespace

int CEdit::CharFromPos(CPoint pt) const {
    QWidget* pWidget = WidgetOf(m_hWnd);
    if (!pWidget)
        return -1;
    const int nIndex = CharIndexFromPos(pt);
    int nLine = 0;
    if (auto* pEdit = qobject_cast<QPlainTextEdit*>(pWidget))
        nLine = ShownLineOf(pEdit, pEdit->cursorForPosition(QPoint(pt.x, pt.y)));
    // The byte index goes into the low 16 bits and the line into the high 16 bits. An index above
    // 65535 does not fit; CharIndexFromPos returns it in full.
    return MAKELONG(nIndex, nLine);
}

int CEdit::LineFromChar(int nIndex) const {
    auto* pEdit = qobject_cast<QPlainTextEdit*>(WidgetOf(m_hWnd));
    if (!pEdit)
        return 0;
    // A copy of the edit's cursor, so moving it leaves the caret and the selection alone. A
    // negative index asks for the line where the selection starts.
    QTextCursor cursor = pEdit->textCursor();
    if (nIndex >= 0)
        cursor.setPosition(static_cast<int>(EditPositions(pEdit).Position(nIndex)));
    else
        cursor.setPosition(cursor.selectionStart());
    return ShownLineOf(pEdit, cursor);
}

int CEdit::GetLineCount() const {
    QWidget* pWidget = WidgetOf(m_hWnd);
    auto* pEdit = qobject_cast<QPlainTextEdit*>(pWidget);
    if (!pEdit)
        return pWidget ? 1 : 0;
    // The last line's number plus 1, so an empty multi-line edit has 1 line and wrapped lines are
    // counted. A single-line edit gives 1, no window 0.
    QTextCursor cursor(pEdit->document());
    cursor.movePosition(QTextCursor::End);
    return ShownLineOf(pEdit, cursor) + 1;
}

// The new text goes in through the edit's narrow text, so that the bytes around it stay and
// the replacement is one undo step; the caret lands after it.
void CEdit::ReplaceSel(LPCTSTR lpszNewText) {
    if (!m_hWnd)
        return;
    int nStart = 0, nEnd = 0;
    // Taken before the text changes, since the selection's positions belong to the old text. With
    // "abcdef", a selection of 2 to 4 and the new text "X", the result is "abXef" with the caret
    // at 3.
    GetSel(nStart, nEnd);
    CString strText;
    GetWindowText(strText);
    const CString strNew(lpszNewText);
    SetWindowText(strText.Mid(0, nStart) + strNew + strText.Mid(nEnd));
    SetSel(nStart + strNew.GetLength(), nStart + strNew.GetLength());
}

// --- CListBox

IMPLEMENT_DYNAMIC(CListBox, CWnd)

namespace {

// Null for a null handle and for a widget of another kind; the list box methods turn that into
// LB_ERR or do nothing. ComboOf does the same for combo boxes.
QListWidget* ListOf(HWND hWnd) {
    return qobject_cast<QListWidget*>(WidgetOf(hWnd));
}
QComboBox* ComboOf(HWND hWnd) {
    return qobject_cast<QComboBox*>(WidgetOf(hWnd));
}

} // namespace

int CListBox::AddString(LPCTSTR lpszItem) {
    QListWidget* pList = ListOf(m_hWnd);
    return pList ? ListAddString(pList, ToQString(lpszItem)) : LB_ERR;
}

int CListBox::InsertString(int nIndex, LPCTSTR lpszItem) {
    QListWidget* pList = ListOf(m_hWnd);
    // An index equal to the count appends, as a negative one does; beyond that is an error. The
    // sort style is not looked at here, so inserting by index can break the order that AddString
    // relies on.
    if (!pList || nIndex > pList->count())
        return LB_ERR;
    if (nIndex < 0)
        nIndex = pList->count();
    const QSignalBlocker blocker(pList);
    pList->insertItem(nIndex, ToQString(lpszItem));
    return nIndex;
}

int CListBox::DeleteString(UINT nIndex) {
    QListWidget* pList = ListOf(m_hWnd);
    // The index is unsigned, so a -1 passed in turns into a huge number and is refused by the same
    // test.
    if (!pList || nIndex >= static_cast<UINT>(pList->count()))
        return LB_ERR;
    const QSignalBlocker blocker(pList);
    // takeItem hands over the item's ownership, so it has to be deleted here. The result below is
    // the number of items left.
    delete pList->takeItem(static_cast<int>(nIndex));
    return pList->count();
}

void CListBox::ResetContent() {
    if (QListWidget* pList = ListOf(m_hWnd)) {
        const QSignalBlocker blocker(pList);
        pList->clear();
    }
}

int CListBox::GetCount() const {
    QListWidget* pList = ListOf(m_hWnd);
    return pList ? pList->count() : LB_ERR;
}

int CListBox::GetCurSel() const {
    QListWidget* pList = ListOf(m_hWnd);
    if (!pList)
        return LB_ERR;
    // Asks for the selection and not for the current row, because clearSelection in SetCurSel
    // leaves the current row where it was.
    const QList<QListWidgetItem*> selected = pList->selectedItems();
    return selected.isEmpty() ? LB_ERR : pList->row(selected.front());
}

int CListBox::SetCurSel(int nSelect) {
    QListWidget* pList = ListOf(m_hWnd);
    if (!pList)
        return LB_ERR;
    // Keeps a selection by the program from sending LBN_SELCHANGE, which is reserved for the user.
    const QSignalBlocker blocker(pList);
    // -1 is the way to clear the selection, and it returns LB_ERR just like an index that is too
    // large.
    if (nSelect < 0 || nSelect >= pList->count()) {
        pList->clearSelection();
        return LB_ERR;
    }
    pList->setCurrentRow(nSelect, QItemSelectionModel::ClearAndSelect);
    pList->scrollToItem(pList->item(nSelect));
    return nSelect;
}

int CListBox::GetText(int nIndex, CString& rString) const {
    QListWidget* pList = ListOf(m_hWnd);
    if (!pList || nIndex < 0 || nIndex >= pList->count()) {
        rString.Empty();
        return LB_ERR;
    }
    // The length returned is in UTF-8 bytes, so a single Chinese character usually counts as 3.
    rString = ToCString(pList->item(nIndex)->text());
    return rString.GetLength();
}

int CListBox::GetTextLen(int nIndex) const {
    CString str;
    return GetText(nIndex, str);
}

int CListBox::FindStringExact(int nIndexStart, LPCTSTR lpszFind) const {
    QListWidget* pList = ListOf(m_hWnd);
    if (!pList)
        return LB_ERR;
    const QString text = ToQString(lpszFind);
    const int nCount = pList->count();
    // Starts behind nIndexStart, wraps round and tests that item last: with 3 items and a start of
    // 1 the order is 2, 0, 1. A start of -1 goes through 0, 1, 2. An empty list skips the loop, so
    // there is no division by 0.
    for (int n = 1; n <= nCount; ++n) {
        const int i = (std::max(nIndexStart, -1) + n) % nCount;
        if (pList->item(i)->text().compare(text, Qt::CaseInsensitive) == 0)
            return i;
    }
    return LB_ERR;
}

int CListBox::SetItemData(int nIndex, UINT_PTR dwItemData) {
    QListWidget* pList = ListOf(m_hWnd);
    if (!pList || nIndex < 0 || nIndex >= pList->count())
        return LB_ERR;
    // The value is stored in the item itself, so it moves with it when others are inserted. The
    // list does not own what a pointer stored here refers to.
    pList->item(nIndex)->setData(Qt::UserRole, QVariant::fromValue<quintptr>(dwItemData));
    return 0;
}

UINT_PTR CListBox::GetItemData(int nIndex) const {
    QListWidget* pList = ListOf(m_hWnd);
    if (!pList || nIndex < 0 || nIndex >= pList->count())
        return static_cast<UINT_PTR>(LB_ERR);
    // An item that was given no value has no data in this role and yields 0.
    return static_cast<UINT_PTR>(pList->item(nIndex)->data(Qt::UserRole).value<quintptr>());
}

int CListBox::SetItemDataPtr(int nIndex, void* pData) {
    return SetItemData(nIndex, reinterpret_cast<UINT_PTR>(pData));
}

void* CListBox::GetItemDataPtr(int nIndex) const {
    // A bad index gives LB_ERR cast to a pointer, which is not null; callers must test for that
    // value.
    return reinterpret_cast<void*>(GetItemData(nIndex));
}

BOOL CListBox::SetCueBanner(LPCTSTR lpszText) {
    QListWidget* pList = ListOf(m_hWnd);
    if (!pList)
        return FALSE;
    pList->setProperty(kCueProperty, ToQString(lpszText));
    pList->viewport()->update();
    return TRUE;
}

CString CListBox::GetCueBanner() const {
    QListWidget* pList = ListOf(m_hWnd);
    return pList ? ToCString(pList->property(kCueProperty).toString()) : CString();
}

// --- CComboBox

IMPLEMENT_DYNAMIC(CComboBox, CWnd)

int CComboBox::AddString(LPCTSTR lpszString) {
    QComboBox* pCombo = ComboOf(m_hWnd);
    return pCombo ? ComboAddString(pCombo, ToQString(lpszString)) : CB_ERR;
}

int CComboBox::DeleteString(UINT nIndex) {
    QComboBox* pCombo = ComboOf(m_hWnd);
    // As in the list box, a negative number becomes a huge unsigned one and is refused.
    if (!pCombo || nIndex >= static_cast<UINT>(pCombo->count()))
        return CB_ERR;
    const QSignalBlocker blocker(pCombo);
    pCombo->removeItem(static_cast<int>(nIndex));
    return pCombo->count();
}

void CComboBox::ResetContent() {
    if (QComboBox* pCombo = ComboOf(m_hWnd)) {
        const QSignalBlocker blocker(pCombo);
        pCombo->clear();
    }
}

int CComboBox::GetCount() const {
    QComboBox* pCombo = ComboOf(m_hWnd);
    return pCombo ? pCombo->count() : CB_ERR;
}

int CComboBox::GetCurSel() const {
    QComboBox* pCombo = ComboOf(m_hWnd);
    return pCombo && pCombo->currentIndex() >= 0 ? pCombo->currentIndex() : CB_ERR;
}

int CComboBox::SetCurSel(int nSelect) {
    QComboBox* pCombo = ComboOf(m_hWnd);
    if (!pCombo)
        return CB_ERR;
    const QSignalBlocker blocker(pCombo);
    if (nSelect < 0 || nSelect >= pCombo->count()) {
        // Any index outside the list clears the selection, and CB_ERR is returned even when -1 was
        // passed on purpose.
        pCombo->setCurrentIndex(-1);
        return CB_ERR;
    }
    pCombo->setCurrentIndex(nSelect);
    return nSelect;
}

int CComboBox::GetLBText(int nIndex, CString& rString) const {
    QComboBox* pCombo = ComboOf(m_hWnd);
    if (!pCombo || nIndex < 0 || nIndex >= pCombo->count()) {
        rString.Empty();
        return CB_ERR;
    }
    rString = ToCString(pCombo->itemText(nIndex));
    return rString.GetLength();
}

// --- CStatic

IMPLEMENT_DYNAMIC(CStatic, CWnd)

// --- Data exchange

HWND CDataExchange::PrepareCtrl(int nIDC) {
    // Null without a dialog object, without a window or for an unknown ID. The exchange functions
    // then leave both the control and the variable as they were.
    return m_pDlgWnd ? HandleOf(ChildWidget(WidgetOf(m_pDlgWnd->m_hWnd), nIDC)) : nullptr;
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value) {
    QWidget* pControl = WidgetOf(pDX->PrepareEditCtrl(nIDC));
    if (!pControl)
        return;
    // The direction comes from UpdateData: TRUE reads the control into value. Writing goes through
    // SetControlText, which skips an equal text, so a refresh does not move the caret.
    if (pDX->m_bSaveAndValidate)
        value = ControlText(pControl);
    else
        SetControlText(pControl, value);
}

// Ties a member object to its control, in whichever direction the exchange runs. The first
// exchange attaches it and later ones return at once. From then on FromHandle and GetDlgItem
// return this object for the control.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    if (rControl.m_hWnd)
        return;
    if (HWND hWnd = pDX->PrepareCtrl(nIDC))
        rControl.Attach(hWnd);
}

void DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index) {
    QComboBox* pCombo = ComboOf(pDX->PrepareCtrl(nIDC));
    if (!pCombo)
        return;
    if (pDX->m_bSaveAndValidate) {
        // Qt gives -1 when nothing is selected, and that is what the variable receives.
        index = pCombo->currentIndex();
    } else {
        const QSignalBlocker blocker(pCombo);
        // An index outside the list, such as one saved when the list was longer, selects nothing.
        pCombo->setCurrentIndex(index >= 0 && index < pCombo->count() ? index : -1);
    }
}
