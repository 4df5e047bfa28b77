/*
 * Tests CString at its edges: NUL bytes inside the text, positions outside it, null pointers,
 * ASCII-only case changes, and lengths around the switch from inline to heap storage. Contents are
 * mostly compared as std::string through Bytes, which keeps embedded NULs that a C string
 * comparison would cut off. Tables of FindCase and EditCase hold the clamping rules, and the last
 * test runs the same operations on a CString and a std::string model.
 */
#include "platform/String.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Bytes(const CString& s) {
    return std::string(s.GetString(), s.GetLength());
}

TEST(CStringTest, KeepsNulBytesWithinItsLength) {
    CString s("ab");
    s = s + '\0';
    s += '\0';
    EXPECT_EQ(s.GetLength(), 4);
    EXPECT_EQ(Bytes(s), std::string("ab\0\0", 4));
    EXPECT_EQ(s.GetAt(2), '\0');
    EXPECT_EQ(s.GetAt(4), '\0');
    EXPECT_FALSE(s.IsEmpty());
    CString copy = s;
    EXPECT_EQ(copy, s);
    // The literal ends at its NUL with length 2, while copy has 4 bytes, so the two differ.
    EXPECT_FALSE(copy == "ab");
    EXPECT_EQ(CString("a\0b", 3).GetLength(), 3);
}

TEST(CStringTest, GetAtOutsideTheStringGivesNul) {
    CString s("xyz");
    EXPECT_EQ(s.GetAt(0), 'x');
    EXPECT_EQ(s.GetAt(2), 'z');
    EXPECT_EQ(s.GetAt(3), '\0');
    EXPECT_EQ(s.GetAt(-1), '\0');
    EXPECT_EQ(s.GetAt(100), '\0');
    EXPECT_EQ(CString().GetAt(0), '\0');
}

TEST(CStringTest, MakeUpperChangesOnlyAsciiLowercase) {
    // The escaped bytes are UTF-8 sequences, all above 0x7F, and must pass through unchanged. The
    // z after \xA9 is no hex digit, so it ends the escape and is a letter to convert.
    CString s("sin(30)+x_1 \xE6\xAD\xA3\xE5\xBC\xA6 \xC3\xA9z");
    s.MakeUpper();
    EXPECT_EQ(Bytes(s), "SIN(30)+X_1 \xE6\xAD\xA3\xE5\xBC\xA6 \xC3\xA9Z");
    // The signs are the ASCII neighbours of the letter ranges, such as @ before A and [ after Z,
    // and would show a range check that is off by one.
    CString t("AbC{}@[`");
    t.MakeLower();
    EXPECT_EQ(Bytes(t), "abc{}@[`");
}

struct FindCase {
    const char* text;
    const char* sub;
    int start;
    int expected;
};

TEST(CStringTest, FindClampsItsStart) {
    // A negative start counts as 0. An empty sub is found at the start itself, up to and including
    // the length: 6 gives 6 in a text of six characters, 7 gives -1.
    const FindCase cases[] = {
        {"abcabc", "bc", 0, 1},       {"abcabc", "bc", 2, 4}, {"abcabc", "bc", 5, -1},
        {"abcabc", "bc", -7, 1},      {"abcabc", "", 3, 3},   {"abcabc", "", 6, 6},
        {"abcabc", "", 7, -1},        {"abcabc", "x", 0, -1}, {"", "a", 0, -1},
        {"abcabc", "abcabcd", 0, -1},
    };
    for (const FindCase& c : cases)
        EXPECT_EQ(CString(c.text).Find(c.sub, c.start), c.expected)
            << "Find(\"" << c.sub << "\", " << c.start << ") in \"" << c.text << "\"";
    EXPECT_EQ(CString("a+b").Find('+'), 1);
    EXPECT_EQ(CString("a+b").Find('+', 2), -1);
    EXPECT_EQ(CString("a+b").Find('+', 99), -1);
    EXPECT_EQ(CString("a+b+").ReverseFind('+'), 3);
    // A null sub is never found, unlike an empty one.
    EXPECT_EQ(CString("ab").Find(static_cast<const char*>(nullptr)), -1);
}

// One row for Insert, Mid or Delete; the Insert table leaves count at 0 and does not use it.
struct EditCase {
    const char* text;
    int index;
    int count;
    const char* expected;
};

TEST(CStringTest, InsertClampsItsPosition) {
    // The position is clamped to 0 up to the length, so -5 inserts in front and 99 appends.
    const EditCase cases[] = {
        {"sin()", 4, 0, "sin(x)"}, {"ab", 0, 0, "xab"},  {"ab", 2, 0, "abx"},
        {"ab", 99, 0, "abx"},      {"ab", -5, 0, "xab"}, {"", 0, 0, "x"},
    };
    for (const EditCase& c : cases) {
        CString s(c.text);
        int n = s.Insert(c.index, "x");
        EXPECT_EQ(Bytes(s), c.expected) << "Insert(" << c.index << ") into \"" << c.text << "\"";
        EXPECT_EQ(n, s.GetLength());
    }
    CString s("ab");
    s.Insert(1, '\0');
    EXPECT_EQ(Bytes(s), std::string("a\0b", 3));
    s.Insert(1, static_cast<const char*>(nullptr));
    EXPECT_EQ(s.GetLength(), 3);
}

TEST(CStringTest, MidLeftRightAndDeleteClamp) {
    // A negative index becomes 0 without shortening the count: -2 with 3 gives "abc", not "a". A
    // count past the end stops there, and a negative count gives nothing.
    const EditCase mids[] = {
        {"abcdef", 2, 3, "cde"},    {"abcdef", 4, 10, "ef"}, {"abcdef", -2, 3, "abc"},
        {"abcdef", 6, 1, ""},       {"abcdef", 9, 1, ""},    {"abcdef", 1, -1, ""},
        {"abcdef", 0, 6, "abcdef"},
    };
    for (const EditCase& c : mids)
        EXPECT_EQ(Bytes(CString(c.text).Mid(c.index, c.count)), c.expected)
            << "Mid(" << c.index << ", " << c.count << ") of \"" << c.text << "\"";
    EXPECT_EQ(Bytes(CString("abcdef").Mid(3)), "def");
    EXPECT_EQ(Bytes(CString("abcdef").Mid(-3)), "abcdef");
    EXPECT_EQ(Bytes(CString("abcdef").Mid(7)), "");
    EXPECT_EQ(Bytes(CString(std::string("a\0bc", 4)).Mid(1, 2)), std::string("\0b", 2));
    EXPECT_EQ(Bytes(CString("abc").Left(2)), "ab");
    EXPECT_EQ(Bytes(CString("abc").Left(9)), "abc");
    EXPECT_EQ(Bytes(CString("abc").Right(2)), "bc");
    EXPECT_EQ(Bytes(CString("abc").Right(-1)), "");

    const EditCase deletes[] = {
        {"abcdef", 1, 2, "adef"},   {"abcdef", 4, 9, "abcd"},   {"abcdef", 6, 1, "abcdef"},
        {"abcdef", -1, 1, "bcdef"}, {"abcdef", 2, 0, "abcdef"},
    };
    for (const EditCase& c : deletes) {
        CString s(c.text);
        s.Delete(c.index, c.count);
        EXPECT_EQ(Bytes(s), c.expected)
            << "Delete(" << c.index << ", " << c.count << ") of \"" << c.text << "\"";
    }
}

TEST(CStringTest, ConcatenationWithANulCharacter) {
    CString s = CString("1+") + '\0';
    EXPECT_EQ(s.GetLength(), 3);
    s = s + '\0';
    EXPECT_EQ(Bytes(s), std::string("1+\0\0", 4));
    EXPECT_EQ(Bytes('x' + CString("y")), "xy");
    EXPECT_EQ(Bytes("a" + CString("b") + "c"), "abc");
    EXPECT_EQ(Bytes(CString("a") + CString(std::string("\0z", 2))), std::string("a\0z", 3));
}

TEST(CStringTest, ComparisonsAndNullPointers) {
    CString s(static_cast<const char*>(nullptr));
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_TRUE(s == static_cast<const char*>(nullptr));
    EXPECT_TRUE(CString("abc") == "abc");
    EXPECT_TRUE(CString("abc") < CString("abd"));
    EXPECT_TRUE(CString("abc") > "ab");
    // The result is exactly -1, 0 or 1, not just a value of that sign.
    EXPECT_EQ(CString("abc").Compare("abd"), -1);
    EXPECT_EQ(CString("abc").Compare("abc"), 0);
    EXPECT_EQ(CString("SIN").CompareNoCase("sin"), 0);
    EXPECT_EQ(CString("sin").CompareNoCase("SIM"), 1);
    EXPECT_EQ(CString("si").CompareNoCase("SIN"), -1);
}

TEST(CStringTest, FormatReplaceAndTrim) {
    CString s;
    s.Format("%s=%d (%.2f)", "x", 42, 2.5);
    EXPECT_EQ(Bytes(s), "x=42 (2.50)");
    s.Format("%s", std::string(1000, 'q').c_str());
    EXPECT_EQ(s.GetLength(), 1000);
    CString r("a+b+c");
    EXPECT_EQ(r.Replace("+", "--"), 2);
    EXPECT_EQ(Bytes(r), "a--b--c");
    // An empty search text matches nowhere, so nothing is replaced and the count is 0.
    EXPECT_EQ(r.Replace("", "x"), 0);
    CString t(" \t x y \r\n");
    EXPECT_EQ(Bytes(t.Trim()), "x y");
    EXPECT_EQ(Bytes(CString('z', 3)), "zzz");
    EXPECT_EQ(CString('z', -1).GetLength(), 0);
}

// Short strings live in the object and long ones on the heap: every operation across that
// boundary, and with its argument inside the string itself, gives what std::string gives.
TEST(CStringTest, LengthsAroundTheInlineBufferBehaveAlike) {
    for (std::size_t n : {0, 1, 7, 8, 14, 15, 16, 17, 31, 100}) {
        std::string model;
        // Every third byte is a NUL; for n = 7 the model is a, b, NUL, d, e, NUL, g.
        for (std::size_t i = 0; i < n; ++i)
            model += static_cast<char>(i % 3 == 2 ? '\0' : 'a' + i % 26);
        const CString original(model);
        SCOPED_TRACE(n);
        CString copy(original);
        EXPECT_EQ(Bytes(copy), model);
        EXPECT_EQ(copy.GetString()[n], '\0');
        CString moved(std::move(copy));
        EXPECT_EQ(Bytes(moved), model);
        // Read after the move on purpose: CString promises an empty source here, which std::string
        // does not.
        EXPECT_TRUE(copy.IsEmpty());
        for (std::size_t m : {0, 5, 15, 16, 40}) {
            CString other(std::string(m, 'z'));
            other = original;
            EXPECT_EQ(Bytes(other), model);
            other = std::move(moved);
            EXPECT_EQ(Bytes(other), model);
            // The move above may have emptied moved, so it is filled again for the next m.
            moved = other;
        }
        CString doubled(original);
        // Source and target are the same object, so growing must not release the old bytes before
        // they are copied.
        doubled += doubled;
        EXPECT_EQ(Bytes(doubled), model + model);
        CString tail(original);
        tail = tail.GetString() + (n > 0 ? 1 : 0); // up to the first NUL after byte 0
        EXPECT_EQ(Bytes(tail), std::string(model.c_str() + (n > 0 ? 1 : 0)));
        CString grown;
        for (char ch : model)
            grown += ch;
        EXPECT_EQ(grown, original);
        // Goes from 2n bytes to n and back: for n = 8 that is 16, 8 and 16 again.
        CString shrunk(original + original);
        EXPECT_EQ(Bytes(shrunk.Left(static_cast<int>(n))), model);
        shrunk.Delete(0, static_cast<int>(n));
        EXPECT_EQ(Bytes(shrunk), model);
        shrunk.Insert(0, original);
        EXPECT_EQ(Bytes(shrunk), model + model);
        if (n > 0) {
            CString changed(original);
            // Writing to the copy must not reach original, so the two may not share changed bytes.
            changed.SetAt(static_cast<int>(n - 1), '!');
            EXPECT_EQ(changed.GetAt(static_cast<int>(n - 1)), '!');
            EXPECT_EQ(Bytes(original), model);
        }
    }
}

} // namespace
