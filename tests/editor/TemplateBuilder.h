/*
 * Collects a dialog's size, style, font and controls, then serialises them into one byte vector.
 * Build writes the header and then the controls in the order Add received them; InitData needs no
 * builder and produces the separate list of initial texts. Both append through Word, DWord and
 * String, so the order of the calls is the binary layout and moving one shifts all later fields.
 */
#pragma once

#include "platform/Types.h"

#include <string>
#include <vector>

// Assembles dialog templates (DLGTEMPLATEEX) and dialog initialisation data in their
// little-endian binary layout, for tests that build dialogs without a module.
class TemplateBuilder {
public:
    // A control's position, style, ID and text; atom gives its window class by number, not by
    // name.
    struct Item {
        DWORD style;
        DWORD exStyle;
        short x, y, cx, cy;
        int nID;
        WORD atom;
        std::u16string text;
    };

    TemplateBuilder(DWORD style, short cx, short cy, std::u16string title, WORD nPointSize,
                    std::u16string typeface)
        : m_style(style), m_cx(cx), m_cy(cy), m_title(std::move(title)), m_nPointSize(nPointSize),
          m_typeface(std::move(typeface)) {}

    void Add(const Item& item) { m_items.push_back(item); }

    std::vector<BYTE> Build() const {
        std::vector<BYTE> out;
        Word(out, 1);
        Word(out, 0xFFFF);
        DWord(out, 0);
        DWord(out, 0);
        DWord(out, m_style);
        // The count field has 16 bits, so at most 65535 controls fit.
        Word(out, static_cast<WORD>(m_items.size()));
        for (short n : {short(0), short(0), m_cx, m_cy})
            Word(out, static_cast<WORD>(n));
        Word(out, 0); // menu
        Word(out, 0); // class
        String(out, m_title);
        Word(out, m_nPointSize);
        // Weight takes a word, italic flag and character set a byte each; a reader expects these
        // font fields when the style includes DS_SETFONT.
        Word(out, 400);
        out.push_back(0);
        out.push_back(1);
        String(out, m_typeface);
        for (const Item& item : m_items) {
            // Control records start on four-byte boundaries: at size 30, two zeros bring it to 32.
            while (out.size() % 4)
                out.push_back(0);
            DWord(out, 0);
            DWord(out, item.exStyle);
            DWord(out, item.style);
            for (short n : {item.x, item.y, item.cx, item.cy})
                Word(out, static_cast<WORD>(n));
            DWord(out, static_cast<DWORD>(item.nID));
            Word(out, 0xFFFF);
            Word(out, item.atom);
            String(out, item.text);
            Word(out, 0);
        }
        return out;
    }

    // Records {control id, message, byte count with NUL, UTF-8 text, NUL}, ended by zero.
    static std::vector<BYTE> InitData(WORD nID, WORD nMessage,
                                      const std::vector<std::string>& texts) {
        std::vector<BYTE> out;
        for (const std::string& text : texts) {
            Word(out, nID);
            Word(out, nMessage);
            DWord(out, static_cast<DWORD>(text.size() + 1));
            out.insert(out.end(), text.begin(), text.end());
            out.push_back(0);
        }
        // A zero ID ends the list, so nID must not be zero.
        Word(out, 0);
        return out;
    }

private:
    static void Word(std::vector<BYTE>& out, WORD w) {
        // Low byte first: 0x1234 becomes 34 12.
        out.push_back(static_cast<BYTE>(w & 0xFF));
        out.push_back(static_cast<BYTE>(w >> 8));
    }
    static void DWord(std::vector<BYTE>& out, DWORD d) {
        Word(out, static_cast<WORD>(d & 0xFFFF));
        Word(out, static_cast<WORD>(d >> 16));
    }
    static void String(std::vector<BYTE>& out, const std::u16string& text) {
        for (char16_t ch : text)
            Word(out, ch);
        Word(out, 0);
    }

    DWORD m_style;
    short m_cx, m_cy;
    std::u16string m_title;
    WORD m_nPointSize;
    std::u16string m_typeface;
    std::vector<Item> m_items;
};
