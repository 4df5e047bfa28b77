#pragma once

#include "platform/Types.h"

#include <vector>

#include <QByteArray>
#include <QString>

// Reading dialog templates and dialog initialisation data, as the window layer builds
// dialogs from them. Both readers check every length against the bytes given and reject a
// truncated or malformed block as a whole.

// One control of a template. Rectangles are in dialog units.
struct DialogItem {
    enum Kind { Button, Edit, Static, ListBox, ComboBox, Other };
    Kind kind = Other;
    DWORD style = 0;
    DWORD exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    int nID = 0;
    QString text;
};

struct DialogTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    QString title;
    int nPointSize = 0;
    int nWeight = 400;
    bool bItalic = false;
    QString typeface;
    std::vector<DialogItem> items;
};

// Reads an extended template (DLGTEMPLATEEX) or a classic one (DLGTEMPLATE); false when
// the bytes are not a whole template.
bool ParseDialogTemplate(const BYTE* pData, DWORD nSize, DialogTemplate& dlg);

struct DialogInitRecord {
    int nID;
    WORD nMessage;
    QByteArray text; // without its NUL
};

// The records of a dialog initialisation block, up to its terminating zero; records after
// a malformed one are dropped.
std::vector<DialogInitRecord> ParseDialogInit(const BYTE* pData, DWORD nSize);
