/*
 * Decodes a binary dialog template and the list of initial control data into plain records. Both
 * parsers take the fields in layout order from a Reader, whose first read past the end sets a
 * lasting failure flag. They can therefore read several fields in a row and test the flag only
 * before keeping an item or record. Texts are copied, so they do not point into the input block.
 */
#include "platform/DialogTemplate.h"

namespace {

// A little-endian reader over a bounded block; once a read runs past the end it stays
// failed and gives zeros.
class Reader {
public:
    // A null block counts as empty, so the first read fails instead of following the pointer.
    Reader(const BYTE* pData, DWORD nSize) : m_pData(pData), m_nSize(pData ? nSize : 0) {}

    bool Ok() const { return m_bOk; }
    DWORD Offset() const { return m_nPos; }

    bool Need(DWORD n) {
        // m_nPos moves only after a successful check and never passes m_nSize, so the subtraction
        // cannot wrap, whereas adding a large n to the position could.
        if (!m_bOk || m_nSize - m_nPos < n)
            m_bOk = false;
        return m_bOk;
    }
    BYTE Byte() { return Need(1) ? m_pData[m_nPos++] : 0; }
    WORD Word() {
        if (!Need(2))
            return 0;
        const WORD w = static_cast<WORD>(m_pData[m_nPos] | (m_pData[m_nPos + 1] << 8));
        m_nPos += 2;
        return w;
    }
    DWORD DWord() {
        const DWORD lo = Word();
        const DWORD hi = Word();
        return lo | (hi << 16);
    }
    short Short() { return static_cast<short>(Word()); }
    void Skip(DWORD n) {
        if (Need(n))
            m_nPos += n;
    }
    // Alignment counts from the start of the block, not from the memory address: offset 18 skips 2
    // bytes, offset 20 none.
    void AlignTo4() { Skip((4 - m_nPos % 4) % 4); }

    // A NUL-terminated UTF-16LE string.
    QString String() {
        QString str;
        for (WORD ch = Word(); m_bOk && ch != 0; ch = Word())
            str.append(QChar(ch));
        return str;
    }
    // A string or an ordinal (0xFFFF and a 16-bit number); 0 alone is neither.
    QString StringOrOrdinal(int* pnOrdinal = nullptr) {
        if (pnOrdinal)
            *pnOrdinal = -1;
        if (!Need(2))
            return QString();
        // Looks at the word without moving on, because unless it is 0xFFFF it is already the
        // string's first character or its terminator.
        const WORD first = static_cast<WORD>(m_pData[m_nPos] | (m_pData[m_nPos + 1] << 8));
        if (first == 0xFFFF) {
            Word();
            const WORD ordinal = Word();
            if (pnOrdinal)
                *pnOrdinal = ordinal;
            return QString();
        }
        return String();
    }

private:
    const BYTE* m_pData;
    DWORD m_nSize;
    DWORD m_nPos = 0;
    bool m_bOk = true;
};

DialogItem::Kind KindOfAtom(int nAtom) {
    switch (nAtom) {
    case 0x0080:
        return DialogItem::Button;
    case 0x0081:
        return DialogItem::Edit;
    case 0x0082:
        return DialogItem::Static;
    case 0x0083:
        return DialogItem::ListBox;
    case 0x0085:
        return DialogItem::ComboBox;
    default:
        return DialogItem::Other;
    }
}

// Window class names ignore case, so the comparison does too.
DialogItem::Kind KindOfName(const QString& name) {
    static const struct {
        const char* pszName;
        DialogItem::Kind kind;
    } names[] = {{"Button", DialogItem::Button},
                 {"Edit", DialogItem::Edit},
                 {"Static", DialogItem::Static},
                 {"ListBox", DialogItem::ListBox},
                 {"ComboBox", DialogItem::ComboBox}};
    for (const auto& entry : names)
        if (name.compare(QLatin1String(entry.pszName), Qt::CaseInsensitive) == 0)
            return entry.kind;
    return DialogItem::Other;
}

} // namespace

bool ParseDialogTemplate(const BYTE* pData, DWORD nSize, DialogTemplate& dlg) {
    // Clears results of an earlier call; after a failure dlg holds what was read up to then.
    dlg = DialogTemplate();
    Reader in(pData, nSize);
    // The extended form opens with the words 1 and 0xFFFF. It puts the extended style before the
    // style, the reverse of the plain form, for the dialog and for each item.
    const bool bExtended =
        nSize >= 4 && pData[0] == 1 && pData[1] == 0 && pData[2] == 0xFF && pData[3] == 0xFF;
    if (bExtended) {
        in.Skip(4);
        in.DWord(); // help id
        dlg.exStyle = in.DWord();
        dlg.style = in.DWord();
    } else {
        dlg.style = in.DWord();
        dlg.exStyle = in.DWord();
    }
    const int nItems = in.Word();
    dlg.x = in.Short();
    dlg.y = in.Short();
    dlg.cx = in.Short();
    dlg.cy = in.Short();
    in.StringOrOrdinal(); // menu
    in.StringOrOrdinal(); // window class
    dlg.title = in.String();
    // The font fields are present only with this bit; reading them without it would shift
    // everything after.
    if (dlg.style & 0x40) { // DS_SETFONT
        dlg.nPointSize = in.Word();
        if (bExtended) {
            dlg.nWeight = in.Word();
            dlg.bItalic = in.Byte() != 0;
            in.Byte(); // character set
        }
        dlg.typeface = in.String();
    }
    for (int i = 0; i < nItems && in.Ok(); ++i) {
        // Items start on a 4-byte boundary, while the strings and creation data before them may
        // end elsewhere.
        in.AlignTo4();
        DialogItem item;
        if (bExtended) {
            in.DWord(); // help id
            item.exStyle = in.DWord();
            item.style = in.DWord();
        } else {
            item.style = in.DWord();
            item.exStyle = in.DWord();
        }
        item.x = in.Short();
        item.y = in.Short();
        item.cx = in.Short();
        item.cy = in.Short();
        // The 16-bit id is sign-extended, so 0xFFFF gives -1, just as 0xFFFFFFFF does in the
        // extended form.
        item.nID = bExtended ? static_cast<int>(in.DWord()) : static_cast<short>(in.Word());
        int nAtom = -1;
        const QString className = in.StringOrOrdinal(&nAtom);
        item.kind = nAtom >= 0 ? KindOfAtom(nAtom) : KindOfName(className);
        item.text = in.StringOrOrdinal();
        in.Skip(in.Word()); // creation data
        // An item cut off by the end of the block is left out; complete ones before it stay.
        if (in.Ok())
            dlg.items.push_back(item);
    }
    return in.Ok();
}

// Stops at a zero id or at the first incomplete record, and returns the complete records before it
// without reporting an error.
std::vector<DialogInitRecord> ParseDialogInit(const BYTE* pData, DWORD nSize) {
    std::vector<DialogInitRecord> records;
    Reader in(pData, nSize);
    for (;;) {
        const WORD nID = in.Word();
        if (!in.Ok() || nID == 0)
            break;
        DialogInitRecord record{static_cast<short>(nID), in.Word(), QByteArray()};
        const DWORD nLength = in.DWord();
        // The whole length must lie inside the block before a pointer to the text is used.
        if (!in.Need(nLength))
            break;
        const char* pText = reinterpret_cast<const char*>(pData + in.Offset());
        // The text ends at the first NUL, if there is one: a length of 4 holding "One" and its NUL
        // gives 3 characters, while the Skip below still passes all 4 bytes.
        record.text = QByteArray(pText, static_cast<qsizetype>(qstrnlen(pText, nLength)));
        in.Skip(nLength);
        records.push_back(record);
    }
    return records;
}
