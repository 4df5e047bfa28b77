/*
 * Pins down the bytes that CArchive writes and the exception causes it reports. Most tests store
 * values in a memory file, compare the bytes with hand-written hex, then load those bytes and
 * compare the values. The small serial classes defined here supply the objects, and their shared
 * live count shows whether a failed read frees what it had created. Other tests load damaged or
 * shortened bytes and check the cause and that the target keeps its old value. The last ones watch
 * how the archive's buffer and its file work together.
 */
#include "ArchiveTestSupport.h"
#include "platform/ClassRegistry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Uses pointer and length, because a string built from the pointer alone would stop at the first
// embedded NUL.
std::string Text(const CString& s) {
    return std::string(s.GetString(), s.GetLength());
}

// A small serial class: a number, a name and a link to another object.
class CTestItem : public CObject {
    DECLARE_SERIAL(CTestItem)
public:
    // Counts the objects an archive creates while reading as well, so comparing the count before
    // and after a failed read reveals a leak.
    CTestItem() { ++s_nLive; }
    ~CTestItem() override { --s_nLive; }
    void Serialize(CArchive& ar) override {
        if (ar.IsStoring()) {
            ar << m_n << m_strName;
        } else {
            m_nSchemaSeen = ar.m_nObjectSchema;
            ar >> m_n >> m_strName;
        }
    }
    int m_n = 0;
    CString m_strName;
    UINT m_nSchemaSeen = 0;
    static int s_nLive;
};
int CTestItem::s_nLive = 0;
IMPLEMENT_SERIAL(CTestItem, CObject, 1)

class CDerivedItem : public CTestItem {
    DECLARE_SERIAL(CDerivedItem)
};
IMPLEMENT_SERIAL(CDerivedItem, CTestItem, 1)

// An object that holds two others, read through its Serialize.
class CHolder : public CObject {
    DECLARE_SERIAL(CHolder)
public:
    ~CHolder() override {
        delete m_pItem;
        delete m_pOther;
    }
    void Serialize(CArchive& ar) override {
        if (ar.IsStoring())
            ar << m_pItem << m_pOther;
        else
            ar >> m_pItem >> m_pOther;
    }
    CTestItem* m_pItem = nullptr;  // owned
    CTestItem* m_pOther = nullptr; // owned
};
IMPLEMENT_SERIAL(CHolder, CObject, 2)

// Registered, but without a creation function.
class CNotCreatable : public CObject {
    DECLARE_DYNAMIC(CNotCreatable)
};
// The initNotCreatable object that follows registers the class, so a lookup by name succeeds and
// the read fails at creation, not as an unknown class.
IMPLEMENT_DYNAMIC(CNotCreatable, CObject)
const AFX_CLASSINIT initNotCreatable(RUNTIME_CLASS(CNotCreatable));

// The pattern repeats after 251 bytes, not 256, so a block lost or doubled at a power-of-two size
// changes the content: position 256 holds 5, not 0.
Bytes StringBytes(std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<BYTE>(i % 251));
    return out;
}

TEST(ArchiveStringTest, LengthPrefixesAndRoundTrips) {
    struct Case {
        std::size_t length;
        const char* prefix;
    };
    // The length takes the smallest form that fits: one byte up to 254, FF and a WORD up to FFFD,
    // then FF FF FF and a DWORD. FFFE already needs the DWORD, because FF FE FF marks a wide
    // string. 70000 is 0x00011170, stored as 70 11 01 00.
    const Case cases[] = {
        {0, "00"},
        {1, "01"},
        {254, "FE"},
        {255, "FF FF 00"},
        {0xFFFD, "FF FD FF"},
        {0xFFFE, "FF FF FF FE FF 00 00"},
        {0xFFFF, "FF FF FF FF FF 00 00"},
        {70000, "FF FF FF 70 11 01 00"},
    };
    for (const Case& c : cases) {
        const Bytes content = StringBytes(c.length);
        const CString text(reinterpret_cast<const char*>(content.data()),
                           static_cast<int>(c.length));
        const Bytes written = Store([&](CArchive& ar) { ar << text; });
        const Bytes expected = Concat(FromHex(c.prefix), content);
        EXPECT_EQ(written, expected) << "length " << c.length << ": expected "
                                     << ToHex(expected, 12) << ", wrote " << ToHex(written, 12);
        // The old content gives the empty case a meaning: reading length 0 must clear the string.
        CString back("old");
        Load(written, [&](CArchive& ar) { ar >> back; });
        EXPECT_EQ(back, text) << "length " << c.length << " read back as length "
                              << back.GetLength();
    }
}

TEST(ArchiveStringTest, KeepsNulCharacters) {
    const CString text(std::string("1+2\0\0", 5));
    const Bytes written = Store([&](CArchive& ar) { ar << text; });
    EXPECT_EQ(written, FromHex("05 31 2B 32 00 00"));
    CString back;
    Load(written, [&](CArchive& ar) { ar >> back; });
    EXPECT_EQ(Text(back), Text(text));
}

TEST(ArchiveStringTest, WideStringsBecomeUtf8) {
    struct Case {
        const char* hex;
        std::string expected;
    };
    // After FF FE FF the length counts 16-bit units, not bytes, with the same escapes to WORD and
    // DWORD as a narrow string. 3D D8 00 DE is the surrogate pair D83D DE00, so U+1F600, or F0 9F
    // 98 80 in UTF-8. Each surrogate without a partner becomes EF BF BD. The literal before "A" is
    // split because the hex escape would otherwise take in the A.
    const Case cases[] = {
        {"FF FE FF 00", ""},
        {"FF FE FF 02 41 00 42 00", "AB"},
        {"FF FE FF 02 63 6B 26 5F", "\xE6\xAD\xA3\xE5\xBC\xA6"},
        {"FF FE FF 03 31 00 00 00 00 00", std::string("1\0\0", 3)},
        {"FF FE FF 01 E9 00", "\xC3\xA9"},
        {"FF FE FF 02 3D D8 00 DE", "\xF0\x9F\x98\x80"},
        {"FF FE FF 02 3D D8 41 00", "\xEF\xBF\xBD"
                                    "A"},
        {"FF FE FF 01 00 DE", "\xEF\xBF\xBD"},
        {"FF FE FF 02 00 DE 3D D8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"FF FE FF FF 02 00 78 00 79 00", "xy"},
        {"FF FE FF FF FF FF 01 00 00 00 7A 00", "z"},
    };
    for (const Case& c : cases) {
        CString back("old");
        int cause = LoadCause(FromHex(c.hex), [&](CArchive& ar) { ar >> back; });
        EXPECT_EQ(cause, -1) << c.hex;
        EXPECT_EQ(Text(back), c.expected) << c.hex;
    }
}

TEST(ArchiveValueTest, NumbersAreLittleEndian) {
    // The static type of each operand sets its width, hence the casts. 0x1234 becomes 34 12, and
    // -0.0 differs from 0.0 only in its last byte, 80.
    const Bytes written = Store([](CArchive& ar) {
        ar << static_cast<BYTE>(0xAB) << static_cast<WORD>(0x1234) << static_cast<DWORD>(0x89ABCDEF)
           << -2 << static_cast<LONG>(7) << 1.0 << -0.0;
    });
    EXPECT_EQ(ToHex(written), "AB 34 12 EF CD AB 89 FE FF FF FF 07 00 00 00 "
                              "00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 80");
    BYTE by = 0;
    WORD w = 0;
    DWORD dw = 0;
    int i = 0;
    LONG l = 0;
    double d1 = 0, d2 = 0;
    Load(written, [&](CArchive& ar) { ar >> by >> w >> dw >> i >> l >> d1 >> d2; });
    EXPECT_EQ(by, 0xAB);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(dw, 0x89ABCDEFu);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(l, 7);
    EXPECT_EQ(d1, 1.0);
    // -0.0 compares equal to 0.0, so the sign bit needs its own test.
    EXPECT_TRUE(d2 == 0.0 && std::signbit(d2));
}

TEST(ArchiveObjectTest, NewClassesBackReferencesAndNull) {
    CTestItem a, b;
    a.m_n = 5;
    a.m_strName = "a";
    b.m_n = 6;
    // A new class is written as FF FF, schema, name length and name, then the object's data
    // follows. Classes and objects share one index count. Null is index 0, the second a is just
    // its index 2, and b names its known class as 01 80, index 1 with the top bit set.
    const Bytes written = Store(
        [&](CArchive& ar) { ar << &a << static_cast<const CObject*>(nullptr) << &a << &b << &b; });
    // Class CTestItem is index 1, a is 2, b is 3.
    const Bytes expected = FromHex("FF FF 01 00 09 00 43 54 65 73 74 49 74 65 6D 05 00 00 00 01 61"
                                   "00 00"
                                   "02 00"
                                   "01 80 06 00 00 00 00"
                                   "03 00");
    EXPECT_EQ(written, expected) << "expected " << ToHex(expected) << "\nwrote    "
                                 << ToHex(written);
    // p2 starts non-null, so reading the null has to overwrite it.
    CTestItem *p1 = nullptr, *p2 = &a, *p3 = nullptr, *p4 = nullptr, *p5 = nullptr;
    Load(written, [&](CArchive& ar) { ar >> p1 >> p2 >> p3 >> p4 >> p5; });
    // Only p1 and p4 are new objects; p3 and p5 repeat them and must not be owned again. Ownership
    // comes before the assertions, because a failed ASSERT returns at once.
    std::unique_ptr<CTestItem> own1(p1), own4(p4);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p4, nullptr);
    EXPECT_EQ(p1->m_n, 5);
    EXPECT_EQ(p1->m_strName, "a");
    EXPECT_EQ(p1->m_nSchemaSeen, 1u);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(p3, p1);
    EXPECT_EQ(p4->m_n, 6);
    EXPECT_EQ(p5, p4);
    EXPECT_NE(p1, p4);
}

TEST(ArchiveObjectTest, ObjectsInsideObjectsShareTheIndexCount) {
    CHolder holder;
    holder.m_pItem = new CDerivedItem;
    holder.m_pItem->m_n = 9;
    // The holder takes its index before its Serialize runs, so the nested class gets 3. The final
    // 04 00 is the item written again from outside the holder, and the 00 00 before it is the null
    // m_pOther.
    const Bytes written = Store([&](CArchive& ar) { ar << &holder << holder.m_pItem; });
    // CHolder 1, the holder 2, CDerivedItem 3, the item 4.
    EXPECT_EQ(ToHex(written), "FF FF 02 00 07 00 43 48 6F 6C 64 65 72 "
                              "FF FF 01 00 0C 00 43 44 65 72 69 76 65 64 49 74 65 6D "
                              "09 00 00 00 00 00 00 04 00");
    CObject* pRead = nullptr;
    CObject* pItem = nullptr;
    Load(written, [&](CArchive& ar) {
        pRead = ar.ReadObject(RUNTIME_CLASS(CHolder));
        pItem = ar.ReadObject(RUNTIME_CLASS(CTestItem));
    });
    // Owning the holder is enough, since its destructor deletes the item that pItem also points
    // to.
    std::unique_ptr<CObject> own(pRead);
    ASSERT_NE(pRead, nullptr);
    auto* pHolder = static_cast<CHolder*>(pRead);
    ASSERT_NE(pHolder->m_pItem, nullptr);
    EXPECT_EQ(pHolder->m_pItem->GetRuntimeClass(), RUNTIME_CLASS(CDerivedItem));
    EXPECT_EQ(pHolder->m_pItem->m_n, 9);
    EXPECT_EQ(pItem, pHolder->m_pItem);
}

TEST(ArchiveObjectTest, IndexesAbove7FFEUseThirtyTwoBits) {
    // Enough items to pass 0x7FFE, the last index with a 16-bit form; FF 7F announces a 32-bit
    // one. The last item is 0x8001, so its back-reference is FF 7F 01 80 00 00. A class reference
    // sets the top bit of the DWORD: class 0x8002 becomes FF 7F 02 80 00 80.
    const std::size_t nItems = 0x8000;
    std::vector<CTestItem> items(nItems);
    CDerivedItem d1, d2;
    const Bytes written = Store([&](CArchive& ar) {
        for (const CTestItem& item : items)
            ar << &item;
        ar << &items.back() << &d1 << &d2;
    });
    // Class 1, items 2..0x8001; CDerivedItem 0x8002, d1 0x8003, d2 0x8004.
    const Bytes tail =
        FromHex("FF 7F 01 80 00 00"
                "FF FF 01 00 0C 00 43 44 65 72 69 76 65 64 49 74 65 6D 00 00 00 00 00"
                "FF 7F 02 80 00 80 00 00 00 00 00");
    ASSERT_GT(written.size(), tail.size());
    const Bytes end(written.end() - static_cast<long>(tail.size()), written.end());
    EXPECT_EQ(end, tail) << "expected " << ToHex(tail) << "\nwrote    " << ToHex(end);

    std::vector<std::unique_ptr<CObject>> owned;
    CObject* pBack = nullptr;
    CObject* pD2 = nullptr;
    Load(written, [&](CArchive& ar) {
        for (std::size_t i = 0; i < nItems; ++i)
            owned.emplace_back(ar.ReadObject(RUNTIME_CLASS(CTestItem)));
        pBack = ar.ReadObject(nullptr);
        owned.emplace_back(ar.ReadObject(nullptr));
        pD2 = ar.ReadObject(RUNTIME_CLASS(CDerivedItem));
        owned.emplace_back(pD2);
    });
    EXPECT_EQ(pBack, owned[nItems - 1].get());
    ASSERT_NE(pD2, nullptr);
    EXPECT_EQ(pD2->GetRuntimeClass(), RUNTIME_CLASS(CDerivedItem));
}

TEST(ArchiveObjectTest, BadClassSchemaAndIndex) {
    const std::string item = "09 00 43 54 65 73 74 49 74 65 6D"; // "CTestItem"
    const std::string holder = "07 00 43 48 6F 6C 64 65 72";     // "CHolder"
    const std::string notCreatable = "0D 00 43 4E 6F 74 43 72 65 61 74 61 62 6C 65";
    const std::string goodItem = "FF FF 01 00 " + item + " 00 00 00 00 00";
    struct Case {
        const char* what;
        std::string hex;
        int nLeading; // good objects read before the one that fails
        const CRuntimeClass* required;
        int cause;
    };
    // An object reference is a plain index and a class reference has the top bit set, so 05 80
    // asks for class 5. goodItem defines class 1 and object 2; after it, 01 00 names a class where
    // an object is due and 02 80 the reverse, both badIndex. An entry of the right kind but an
    // unwanted type gives badClass.
    const Case cases[] = {
        {"unknown class", "FF FF 01 00 05 00 43 4E 6F 6E 65", 0, nullptr,
         CArchiveException::badClass},
        {"empty class name", "FF FF 01 00 00 00", 0, nullptr, CArchiveException::badClass},
        {"NUL in class name", "FF FF 01 00 03 00 43 00 41", 0, nullptr,
         CArchiveException::badClass},
        {"not derived", "FF FF 02 00 " + holder + " 00 00 00 00", 0, RUNTIME_CLASS(CTestItem),
         CArchiveException::badClass},
        {"no creation function", "FF FF FF FF " + notCreatable, 0, nullptr,
         CArchiveException::badClass},
        {"schema", "FF FF 02 00 " + item + " 00 00 00 00 00", 0, nullptr,
         CArchiveException::badSchema},
        {"undefined object", "01 00", 0, nullptr, CArchiveException::badIndex},
        {"undefined big object", "FF 7F 00 00 01 00", 0, nullptr, CArchiveException::badIndex},
        {"undefined class", "05 80", 0, nullptr, CArchiveException::badIndex},
        {"class index 0", "00 80", 0, nullptr, CArchiveException::badIndex},
        {"undefined big class", "FF 7F 05 00 00 80", 0, nullptr, CArchiveException::badIndex},
        {"class used as object", goodItem + " 01 00", 1, nullptr, CArchiveException::badIndex},
        {"object used as class", goodItem + " 02 80", 1, nullptr, CArchiveException::badIndex},
        {"back-reference of the wrong class", goodItem + " 02 00", 1, RUNTIME_CLASS(CDerivedItem),
         CArchiveException::badClass},
        {"known class not derived", goodItem + " 01 80 00 00 00 00 00", 1, RUNTIME_CLASS(CHolder),
         CArchiveException::badClass},
    };
    const int nLiveBefore = CTestItem::s_nLive;
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<CObject>> owned;
        int cause = LoadCause(FromHex(c.hex), [&](CArchive& ar) {
            for (int i = 0; i < c.nLeading; ++i)
                owned.emplace_back(ar.ReadObject(nullptr));
            // When ReadObject throws, emplace_back is not reached, so the size check below shows
            // that the failure came at this read and not at a leading one.
            owned.emplace_back(ar.ReadObject(c.required));
        });
        EXPECT_EQ(cause, c.cause) << c.what << ": " << c.hex;
        EXPECT_EQ(owned.size(), static_cast<std::size_t>(c.nLeading)) << c.what;
    }
    EXPECT_EQ(CTestItem::s_nLive, nLiveBefore);
}

TEST(ArchiveObjectTest, AnObjectWhoseSerializeFailsIsDeleted) {
    CTestItem item;
    item.m_strName = "name";
    const Bytes written = Store([&](CArchive& ar) { ar << &item; });
    const int nLiveBefore = CTestItem::s_nLive;
    // The archive has 15 bytes of class header and 9 of object data. Cuts from 15 on therefore
    // fail inside Serialize, when the new object already exists and has to be deleted again.
    for (std::size_t cut = 0; cut < written.size(); ++cut) {
        const Bytes prefix(written.begin(), written.begin() + static_cast<long>(cut));
        CObject* p = &item;
        int cause = LoadCause(prefix, [&](CArchive& ar) { ar >> p; });
        EXPECT_EQ(cause, CArchiveException::endOfFile) << "cut at " << cut;
        EXPECT_EQ(p, &item) << "cut at " << cut;
        EXPECT_EQ(CTestItem::s_nLive, nLiveBefore) << "cut at " << cut;
    }
}

TEST(ArchiveObjectTest, AFailedNestedReadLeavesNoDanglingBackReference) {
    // The holder reads its item, then fails on its second object; the holder and the item
    // are deleted, and a later back-reference to the item (index 4) is an undefined index.
    CHolder holder;
    holder.m_pItem = new CTestItem;
    Bytes written = Store([&](CArchive& ar) { ar << &holder; });
    ASSERT_EQ(ToHex(Bytes(written.end() - 2, written.end())), "00 00");
    written.resize(written.size() - 2);
    // 01 80 refers to class 1, CHolder, which is not a CTestItem, so reading m_pOther fails with
    // badClass. 04 00 is left over as the next object to read.
    written = Concat(written, FromHex("01 80 04 00"));
    const int nLiveBefore = CTestItem::s_nLive;
    Load(written, [&](CArchive& ar) {
        // The failed read has consumed 01 80, so the second call on the same archive starts at 04
        // 00.
        EXPECT_EQ(CauseOf([&] { ar.ReadObject(nullptr); }), CArchiveException::badClass);
        EXPECT_EQ(CauseOf([&] { ar.ReadObject(nullptr); }), CArchiveException::badIndex);
    });
    EXPECT_EQ(CTestItem::s_nLive, nLiveBefore);
}

// Every prefix of a complete archive throws endOfFile, and the value being read keeps what
// it held.
TEST(ArchiveTruncationTest, EveryCutPointThrowsEndOfFileAndChangesNothing) {
    CTestItem item;
    item.m_n = 3;
    item.m_strName = CString('q', 300);
    const CString longText('z', 300);
    const Bytes written = Store([&](CArchive& ar) {
        ar << CString("sin(30)+x") << static_cast<WORD>(7) << 2.5 << longText << &item << &item
           << static_cast<BYTE>(1);
    });
    Bytes wide = FromHex("FF FE FF 02 63 6B 26 5F");
    const Bytes all = Concat(written, wide);
    for (std::size_t cut = 0; cut < all.size(); ++cut) {
        const Bytes prefix(all.begin(), all.begin() + static_cast<long>(cut));
        CString s1("s1"), s2("s2"), s3("s3");
        WORD w = 99;
        double d = 99;
        // &item is a marker that no read can produce; a pointer still equal to it was not
        // assigned.
        CObject *p1 = &item, *p2 = &item;
        BYTE by = 99;
        // Counts the finished reads, which tells the checks below which variables must have
        // changed.
        int step = 0;
        int cause = LoadCause(prefix, [&](CArchive& ar) {
            ar >> s1;
            ++step;
            ar >> w;
            ++step;
            ar >> d;
            ++step;
            ar >> s2;
            ++step;
            ar >> p1;
            ++step;
            ar >> p2;
            ++step;
            ar >> by;
            ++step;
            ar >> s3;
            ++step;
        });
        ASSERT_EQ(cause, CArchiveException::endOfFile) << "cut at " << cut;
        EXPECT_EQ(s1, step > 0 ? "sin(30)+x" : "s1") << "cut at " << cut;
        EXPECT_EQ(w, step > 1 ? 7 : 99) << "cut at " << cut;
        EXPECT_EQ(d, step > 2 ? 2.5 : 99) << "cut at " << cut;
        EXPECT_EQ(s2, step > 3 ? longText : CString("s2")) << "cut at " << cut;
        // p1 is now a heap object that the test must delete. p2 is a back-reference to the same
        // object, so one delete serves for both.
        if (step > 4) {
            EXPECT_NE(p1, &item);
            EXPECT_EQ(p2, step > 5 ? p1 : &item) << "cut at " << cut;
            delete p1;
        } else {
            EXPECT_EQ(p1, &item) << "cut at " << cut;
            EXPECT_EQ(p2, &item) << "cut at " << cut;
        }
        EXPECT_EQ(by, step > 6 ? 1 : 99) << "cut at " << cut;
        EXPECT_EQ(s3, "s3") << "cut at " << cut;
    }
}

TEST(ArchiveTruncationTest, CutsInALongStringWithASevenBytePrefix) {
    const CString text('w', 70000);
    const Bytes written = Store([&](CArchive& ar) { ar << text; });
    // The archive has 7 + 70000 = 70007 bytes: cuts 0 to 6 fall in the prefix, 7 leaves no
    // content, and 70006 lacks only the last byte.
    for (std::size_t cut : {0, 1, 2, 3, 4, 5, 6, 7, 8, 4096, 4103, 35000, 70006}) {
        const Bytes prefix(written.begin(), written.begin() + static_cast<long>(cut));
        CString s("keep");
        EXPECT_EQ(LoadCause(prefix, [&](CArchive& ar) { ar >> s; }), CArchiveException::endOfFile)
            << "cut at " << cut;
        EXPECT_EQ(s, "keep") << "cut at " << cut;
    }
}

TEST(ArchiveTruncationTest, HugeLengthPrefixesAreRefused) {
    // Each row promises more content than follows. In the third, seven FF bytes lead to a 64-bit
    // length of 2^32, which would turn into 0 and read as an empty string if cut to 32 bits. FF 00
    // 01 41 promises 256 bytes and delivers one.
    const char* const cases[] = {
        "FF FF FF FE FF FF FF 41",
        "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 41",
        "FF FF FF FF FF FF FF 00 00 00 00 01 00 00 00",
        "FF FE FF FF FF FF FE FF FF FF 41 00",
        "FF FE FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 41 00",
        "FF FE FF 02 41 00",
        "FF 00 01 41",
    };
    for (const char* hex : cases) {
        CString s("keep");
        EXPECT_EQ(LoadCause(FromHex(hex), [&](CArchive& ar) { ar >> s; }),
                  CArchiveException::endOfFile)
            << hex;
        EXPECT_EQ(s, "keep") << hex;
    }
}

TEST(ArchiveModeTest, WrongDirectionAndUseAfterClose) {
    CMemFile file;
    CArchive store(&file, CArchive::store);
    BYTE by = 0;
    CNotCreatable notSerial;
    EXPECT_EQ(CauseOf([&] { store >> by; }), CArchiveException::writeOnly);
    EXPECT_EQ(CauseOf([&] { store.ReadObject(nullptr); }), CArchiveException::writeOnly);
    EXPECT_EQ(CauseOf([&] { store << &notSerial; }), CArchiveException::badClass);
    store.Close();
    EXPECT_EQ(store.GetFile(), nullptr);
    EXPECT_EQ(CauseOf([&] { store << 1; }), CArchiveException::genericException);
    EXPECT_EQ(LoadCause(FromHex("00"), [&](CArchive& ar) { ar << by; }),
              CArchiveException::readOnly);
    EXPECT_EQ(LoadCause(FromHex("00"), [&](CArchive& ar) { ar.WriteObject(nullptr); }),
              CArchiveException::readOnly);
}

TEST(ArchiveBufferTest, CloseGivesUnreadBytesBackToTheFile) {
    const Bytes written = Store([](CArchive& ar) { ar << CString("first") << CString("second"); });
    CMemFile file(written.data(), static_cast<UINT>(written.size()));
    CString first;
    {
        CArchive ar(&file, CArchive::load);
        ar >> first;
    }
    EXPECT_EQ(first, "first");
    // The archive may have buffered all 13 bytes, but closing it moves the file back to the first
    // unread one: one prefix byte plus five characters. The second archive relies on this.
    EXPECT_EQ(file.GetPosition(), 6u);
    CString second;
    CArchive ar(&file, CArchive::load);
    ar >> second;
    EXPECT_EQ(second, "second");
}

// A file that answers every read with at most one byte, as a pipe or socket may.
class CTrickleFile : public CMemFile {
public:
    using CMemFile::CMemFile;
    UINT Read(void* lpBuf, UINT nCount) override { return CMemFile::Read(lpBuf, nCount ? 1 : 0); }
};

TEST(ArchiveBufferTest, ShortReadsOfTheFileAreNotItsEnd) {
    const CString text('s', 70000);
    const Bytes written = Store([&](CArchive& ar) { ar << text << CString("tail"); });
    CTrickleFile file(written.data(), static_cast<UINT>(written.size()));
    CArchive ar(&file, CArchive::load);
    CString first, second;
    // The archive has to repeat short reads until it has the bytes it needs; only a read of 0 is
    // the end.
    ar >> first >> second;
    EXPECT_EQ(first, text);
    EXPECT_EQ(second, "tail");
}

TEST(ArchiveBufferTest, DestructorOfAStoringArchiveFlushes) {
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        ar << CString("abc");
        // The string is still in the archive's buffer; the file receives it when the destructor
        // runs.
        EXPECT_TRUE(file.GetData().empty());
    }
    EXPECT_EQ(file.GetData(), FromHex("03 61 62 63"));
    CMemFile kept;
    {
        // With this flag the destructor drops what is still buffered, so only an explicit Close
        // would keep it.
        CArchive ar(&kept, CArchive::store | CArchive::bNoFlushOnDelete);
        ar << CString("abc");
    }
    EXPECT_TRUE(kept.GetData().empty());
}

} // namespace
