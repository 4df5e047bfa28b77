// The string map's own archiving, and what a reader must do with back-references.
#include "ArchiveTestSupport.h"

#include "platform/Map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

// A serial value with a number; counts the live objects so that tests see leaks and
// double deletion.
class CMapItem : public CObject {
    // Supplies the runtime class and creation function through which an archive makes items from
    // the class name.
    DECLARE_SERIAL(CMapItem)
public:
    CMapItem() { ++s_nLive; }
    explicit CMapItem(int n) : m_n(n) { ++s_nLive; }
    ~CMapItem() override { --s_nLive; }
    void Serialize(CArchive& ar) override {
        if (ar.IsStoring())
            ar << m_n;
        else
            ar >> m_n;
    }
    // Stored as four little-endian bytes, so 7 appears as 07 00 00 00.
    int m_n = 0;
    // Tests compare this with 0 rather than with an earlier value, so each one has to delete every
    // item it makes.
    static int s_nLive;
};
int CMapItem::s_nLive = 0;
// The 1 is the schema, written as 01 00 before the class name; a record with another number is
// refused.
IMPLEMENT_SERIAL(CMapItem, CObject, 1)

// Another serial class, not derived from CMapItem.
class COtherItem : public CObject {
    // Has no Serialize of its own, so its record carries the class and no data.
    DECLARE_SERIAL(COtherItem)
};
IMPLEMENT_SERIAL(COtherItem, CObject, 1)

typedef CTypedPtrMap<CMapStringToOb, CString, CMapItem*> CItemMap;

// The map's contents as names and numbers (-1 for a null value).
std::map<std::string, int> Contents(const CMapStringToOb& map) {
    // Sorted by name, so comparisons do not depend on the order in which the hash table yields
    // entries.
    std::map<std::string, int> out;
    CString key;
    CObject* pValue = nullptr;
    for (POSITION pos = map.GetStartPosition(); pos;) {
        map.GetNextAssoc(pos, key, pValue);
        // The cast is unchecked: call this only for maps whose non-null values are all CMapItem.
        out[key.str()] = pValue ? static_cast<CMapItem*>(pValue)->m_n : -1;
    }
    return out;
}

// Frees what the map points to, since the map does not own its values. Null values are harmless,
// but a value stored under two keys would be deleted twice.
void DeleteValues(CMapStringToOb& map) {
    CString key;
    CObject* pValue = nullptr;
    for (POSITION pos = map.GetStartPosition(); pos;) {
        map.GetNextAssoc(pos, key, pValue);
        delete pValue;
    }
    // Until this runs, the entries still hold pointers to deleted objects.
    map.RemoveAll();
}

// count, key "x", a new CMapItem (schema 1) holding 7
const char* const kOneEntry = "01 00 01 78 FF FF 01 00 08 00 43 4D 61 70 49 74 65 6D 07 00 00 00";

TEST(MapArchiveTest, RunTimeClassIsTheMapsOwn) {
    CMapStringToOb map;
    CItemMap typed;
    EXPECT_STREQ(map.GetRuntimeClass()->m_lpszClassName, "CMapStringToOb");
    // The typed wrapper has no runtime class of its own, so an archive records it under the base
    // map's name.
    EXPECT_EQ(typed.GetRuntimeClass(), RUNTIME_CLASS(CMapStringToOb));
    EXPECT_EQ(CRuntimeClass::FromName("CMapStringToOb"), RUNTIME_CLASS(CMapStringToOb));
    EXPECT_EQ(RUNTIME_CLASS(CMapStringToOb)->m_wSchema, 0u);
}

TEST(MapArchiveTest, BytesOfAnEntryAndBack) {
    CItemMap map;
    map["x"] = new CMapItem(7);
    const Bytes bytes = Store([&](CArchive& ar) { map.Serialize(ar); });
    // After the count 01 00 comes the key as a length byte and its text, 01 78. FF FF announces a
    // new class, and 08 00 is the length of the name "CMapItem".
    EXPECT_EQ(ToHex(bytes), kOneEntry);
    // The map has to be empty before it is loaded again, because Serialize refuses to read into
    // one that holds entries.
    DeleteValues(map);

    Load(bytes, [&](CArchive& ar) { map.Serialize(ar); });
    EXPECT_EQ(Contents(map), (std::map<std::string, int>{{"x", 7}}));
    EXPECT_EQ(Store([&](CArchive& ar) { map.Serialize(ar); }), bytes);
    DeleteValues(map);
    EXPECT_EQ(CMapItem::s_nLive, 0);
}

TEST(MapArchiveTest, NamesAndValuesRoundTrip) {
    CItemMap source;
    // Covers keys differing only in case, the empty key, bytes above 0x7F, a null value (-1) and a
    // 300-byte key, whose length no longer fits in one byte.
    const std::map<std::string, int> expected{{"x", 1},      {"X", 2},
                                              {"", 3},       {"\xE5\x8F\x98\xE9\x87\x8F", 4},
                                              {"empty", -1}, {std::string(300, 'n'), 5}};
    for (const auto& [name, n] : expected)
        source[name.c_str()] = n < 0 ? nullptr : new CMapItem(n);
    const Bytes bytes = Store([&](CArchive& ar) { source.Serialize(ar); });
    // Only the count of 6 is compared; the order of the entries after it depends on the hash
    // table.
    EXPECT_EQ(ToHex(bytes, 2), "06 00 ...");

    CItemMap target;
    Load(bytes, [&](CArchive& ar) { target.Serialize(ar); });
    EXPECT_EQ(Contents(target), expected);
    // And back: what was read writes an archive that reads to the same map again.
    const Bytes again = Store([&](CArchive& ar) { target.Serialize(ar); });
    // The reread map may list its entries in another order, so sizes are compared here and
    // contents below.
    EXPECT_EQ(again.size(), bytes.size());
    CItemMap third;
    Load(again, [&](CArchive& ar) { third.Serialize(ar); });
    EXPECT_EQ(Contents(third), expected);
    // Loading creates new objects, so each map has five items of its own and all three need
    // emptying.
    for (CItemMap* pMap : {&source, &target, &third})
        DeleteValues(*pMap);
    EXPECT_EQ(CMapItem::s_nLive, 0);
}

TEST(MapArchiveTest, AMapIsAnObjectOfTheArchive) {
    CMapStringToOb map;
    map["a"] = new CMapItem(1);
    // Writes the map through its pointer, with class information in front, whereas
    // map.Serialize(ar) writes only the count and entries.
    const Bytes bytes = Store([&](CArchive& ar) { ar << &map; });
    DeleteValues(map);
    CObject* pRead = nullptr;
    Load(bytes, [&](CArchive& ar) { pRead = ar.ReadObject(RUNTIME_CLASS(CMapStringToOb)); });
    std::unique_ptr<CMapStringToOb> pMap(static_cast<CMapStringToOb*>(pRead));
    ASSERT_NE(pMap, nullptr);
    EXPECT_EQ(Contents(*pMap), (std::map<std::string, int>{{"a", 1}}));
    // The unique_ptr deletes the map but not its values, so they have to go first.
    DeleteValues(*pMap);
}

// One malformed archive as hex text, with the cause the exception must carry. The bytes are the
// body that map.Serialize reads: count, then key and value pairs. The class and the object each
// take an index, so after the first CMapItem the class is 1 and the item is 2.
struct HostileCase {
    const char* pszWhat;
    const char* pszHex;
    // One of the CArchiveException causes; comparing it shows that loading failed for the intended
    // reason and not at some earlier check.
    int nCause;
};

// "0A" is the key "a"; FF FF 01 00 08 00 "CMapItem" a new CMapItem whose 32-bit number
// follows; 80 01 the class of index 1 again; 02 00 a back-reference to object 2.
const HostileCase kHostile[] = {
    {"a value under a second name",
     "02 00 01 61 FF FF 01 00 08 00 43 4D 61 70 49 74 65 6D 01 00 00 00 01 62 02 00",
     CArchiveException::badIndex},
    {"a key twice", "02 00 01 61 FF FF 01 00 08 00 43 4D 61 70 49 74 65 6D 01 00 00 00 01 61 00 00",
     CArchiveException::genericException},
    {"keys equal up to a NUL",
     "02 00 01 61 FF FF 01 00 08 00 43 4D 61 70 49 74 65 6D 01 00 00 00 03 61 00 62 00 00",
     CArchiveException::genericException},
    {"a class of another kind",
     "02 00 01 61 FF FF 01 00 08 00 43 4D 61 70 49 74 65 6D 01 00 00 00 "
     "01 62 FF FF 01 00 0A 00 43 4F 74 68 65 72 49 74 65 6D",
     CArchiveException::badClass},
    {"an unknown class", "01 00 01 61 FF FF 00 00 04 00 4E 6F 6E 65", CArchiveException::badClass},
    {"a wrong schema", "01 00 01 61 FF FF 07 00 08 00 43 4D 61 70 49 74 65 6D 01 00 00 00",
     CArchiveException::badSchema},
    {"more entries counted than held",
     "03 00 01 61 FF FF 01 00 08 00 43 4D 61 70 49 74 65 6D 01 00 00 00",
     CArchiveException::endOfFile},
    {"a count of 2^64-1", "FF FF FF FF FF FF FF FF FF FF FF FF 00 00",
     CArchiveException::endOfFile},
    {"a key longer than the archive", "01 00 FF FF FF FF FF FF 7F 61",
     CArchiveException::endOfFile},
};

TEST(MapArchiveTest, HostileArchivesThrowAndLeaveNothing) {
    for (const HostileCase& c : kHostile) {
        // A new map for each case, since one that kept entries would be refused for that alone.
        CItemMap map;
        EXPECT_EQ(LoadCause(FromHex(c.pszHex), [&](CArchive& ar) { map.Serialize(ar); }), c.nCause)
            << c.pszWhat;
        EXPECT_EQ(map.GetCount(), 0) << c.pszWhat;
        // Several cases fail after an item has been created. In "a key twice" the first value is
        // complete when the second "a" is met, so Serialize must delete it and drop its entry
        // before the exception leaves.
        EXPECT_EQ(CMapItem::s_nLive, 0) << c.pszWhat;
    }
}

TEST(MapArchiveTest, EveryCutPointThrowsEndOfFileAndLeavesNothing) {
    CItemMap source;
    // Keys "a" to "d", with a null under "c", so that the cuts fall inside class records,
    // back-references to the class, numbers and a null value.
    for (int i = 0; i < 4; ++i)
        source[std::string(1, static_cast<char>('a' + i)).c_str()] =
            i == 2 ? nullptr : new CMapItem(i);
    const Bytes bytes = Store([&](CArchive& ar) { source.Serialize(ar); });
    DeleteValues(source);
    // Runs from the empty archive to one byte short; the full length is left out because it would
    // load.
    for (std::size_t nCut = 0; nCut < bytes.size(); ++nCut) {
        CItemMap map;
        const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(nCut));
        EXPECT_EQ(LoadCause(cut, [&](CArchive& ar) { map.Serialize(ar); }),
                  CArchiveException::endOfFile)
            << nCut;
        EXPECT_EQ(map.GetCount(), 0) << nCut;
        EXPECT_EQ(CMapItem::s_nLive, 0) << nCut;
    }
}

// An object handed out before the map is the reader's: the map may not take it as well.
TEST(MapArchiveTest, AValueReadBeforeTheMapIsRefused) {
    // A standalone item holding 5 takes class index 1 and object index 2. Then comes a map body
    // with one entry, "a", whose value 02 00 refers back to that item.
    const Bytes bytes = FromHex("FF FF 01 00 08 00 43 4D 61 70 49 74 65 6D 05 00 00 00 "
                                "01 00 01 61 02 00");
    CItemMap map;
    std::unique_ptr<CObject> pFirst;
    EXPECT_EQ(LoadCause(bytes,
                        [&](CArchive& ar) {
                            // Ownership passes to pFirst at once, so the item is still freed when
                            // the next call throws.
                            pFirst.reset(ar.ReadObject(nullptr));
                            map.Serialize(ar);
                        }),
              CArchiveException::badIndex);
    EXPECT_EQ(map.GetCount(), 0);
    // If the map had deleted the item while cleaning up, this would be a second deletion. The
    // count is checked only after this release.
    pFirst.reset();
    EXPECT_EQ(CMapItem::s_nLive, 0);
}

TEST(MapArchiveTest, ReadingIntoAMapThatHoldsEntriesIsRefused) {
    CItemMap map;
    map["keep"] = nullptr;
    EXPECT_EQ(LoadCause(FromHex(kOneEntry), [&](CArchive& ar) { map.Serialize(ar); }),
              CArchiveException::genericException);
    // The refusal leaves the earlier entry as it was; -1 stands for its null value.
    EXPECT_EQ(Contents(map), (std::map<std::string, int>{{"keep", -1}}));
    EXPECT_EQ(CMapItem::s_nLive, 0);
}

TEST(MapArchiveTest, ATypedMapReadsOnlyItsValueClass) {
    // Writes by hand the layout of a map with one entry, which yields a COtherItem value that a
    // CItemMap could not hold.
    const Bytes other = Store([&](CArchive& ar) {
        COtherItem item;
        ar.WriteCount(1);
        ar << CString("a") << &item;
    });
    CItemMap typed;
    EXPECT_EQ(LoadCause(other, [&](CArchive& ar) { typed.Serialize(ar); }),
              CArchiveException::badClass);
    EXPECT_EQ(typed.GetCount(), 0);
    // The same bytes load into the untyped map, which shows that the value class and not the
    // layout caused the refusal.
    CMapStringToOb untyped;
    Load(other, [&](CArchive& ar) { untyped.Serialize(ar); });
    CObject* pValue = nullptr;
    // Fatal on failure, because pValue is dereferenced next.
    ASSERT_TRUE(untyped.Lookup("a", pValue));
    EXPECT_EQ(pValue->GetRuntimeClass(), RUNTIME_CLASS(COtherItem));
    delete pValue;
}

// Maps whose values are maps, n deep, written as one object; the innermost holds an item.
Bytes NestedMaps(int n) {
    // Owns the maps; their destructors leave the values alone, so an inner map is not deleted a
    // second time by the one around it.
    std::vector<std::unique_ptr<CMapStringToOb>> maps;
    for (int i = 0; i < n; ++i)
        maps.push_back(std::make_unique<CMapStringToOb>());
    // May live on the stack, since the archive is written before the function returns and no map
    // deletes it.
    CMapItem item(1);
    for (int i = 0; i < n; ++i)
        maps[i]->SetAt("m", i + 1 < n ? static_cast<CObject*>(maps[i + 1].get()) : &item);
    return Store([&](CArchive& ar) { ar << maps[0].get(); });
}

// Deletes a map read as an object, with the maps and items it holds.
void DeleteTree(CObject* pObject) {
    // A null pointer or a plain item fails the cast and goes straight to the delete below.
    if (auto* pMap = dynamic_cast<CMapStringToOb*>(pObject)) {
        CString key;
        CObject* pValue = nullptr;
        for (POSITION pos = pMap->GetStartPosition(); pos;) {
            pMap->GetNextAssoc(pos, key, pValue);
            // pos has already moved on, and the walk does not look at the deleted value again. The
            // recursion goes as deep as the maps nest.
            DeleteTree(pValue);
        }
    }
    delete pObject;
}

TEST(MapArchiveTest, ObjectsNestAtMostTwoHundredFiftySixDeep) {
    CObject* pRead = nullptr;
    // 255 maps and the innermost item make 256 nested objects, the deepest that is accepted.
    Load(NestedMaps(255), [&](CArchive& ar) { pRead = ar.ReadObject(nullptr); });
    ASSERT_NE(pRead, nullptr);
    DeleteTree(pRead);
    EXPECT_EQ(CMapItem::s_nLive, 0);
    // One map more puts the item at depth 257, and the read fails.
    EXPECT_EQ(LoadCause(NestedMaps(256), [&](CArchive& ar) { ar.ReadObject(nullptr); }),
              CArchiveException::genericException);
    EXPECT_EQ(CMapItem::s_nLive, 0);
}

TEST(ArchiveCountTest, CountsUseSixteenThirtyTwoOrSixtyFourBits) {
    // Each width reserves its largest value as the sign that a wider number follows. So 0xFFFE
    // still takes two bytes, while 0xFFFF needs FF FF and then 32 bits. 0x100000000 is written as
    // both escapes followed by 64 bits.
    const struct {
        ULONGLONG nCount;
        const char* pszHex;
    } cases[] = {
        {0, "00 00"},
        {0xFFFE, "FE FF"},
        {0xFFFF, "FF FF FF FF 00 00"},
        {0xFFFFFFFE, "FF FF FE FF FF FF"},
        {0x100000000ull, "FF FF FF FF FF FF 00 00 00 00 01 00 00 00"},
    };
    for (const auto& c : cases) {
        const Bytes bytes = Store([&](CArchive& ar) { ar.WriteCount(c.nCount); });
        EXPECT_EQ(ToHex(bytes), c.pszHex);
        ULONGLONG nRead = 0;
        Load(bytes, [&](CArchive& ar) { nRead = ar.ReadCount(); });
        EXPECT_EQ(nRead, c.nCount);
    }
}

// A record followed by a back-reference to it: ReadObject gives the same pointer twice. A
// reader that deletes each distinct pointer once frees everything exactly once, and
// ReadNewObject refuses the second.
TEST(ArchiveBackReferenceTest, TheSameObjectComesBackAndIsDeletedOnce) {
    // The item's class gets index 1 and the item index 2, so the closing 02 00 names the item just
    // read.
    const Bytes bytes = FromHex("FF FF 01 00 08 00 43 4D 61 70 49 74 65 6D 05 00 00 00 02 00");
    // A set keeps one copy of a repeated pointer, which is what makes the deletion loop run once
    // here.
    std::set<CObject*> owned;
    CObject* pFirst = nullptr;
    CObject* pSecond = nullptr;
    Load(bytes, [&](CArchive& ar) {
        pFirst = ar.ReadObject(RUNTIME_CLASS(CMapItem));
        pSecond = ar.ReadObject(RUNTIME_CLASS(CMapItem));
    });
    EXPECT_EQ(pFirst, pSecond);
    owned.insert(pFirst);
    owned.insert(pSecond);
    EXPECT_EQ(owned.size(), 1u);
    for (CObject* pObject : owned)
        delete pObject;
    EXPECT_EQ(CMapItem::s_nLive, 0);

    std::unique_ptr<CObject> pNew;
    EXPECT_EQ(LoadCause(bytes,
                        [&](CArchive& ar) {
                            pNew.reset(ar.ReadNewObject(RUNTIME_CLASS(CMapItem)));
                            // Throws on the back-reference, so there is no result to keep; the
                            // first item is already held by pNew.
                            ar.ReadNewObject(RUNTIME_CLASS(CMapItem));
                        }),
              CArchiveException::badIndex);
    pNew.reset();
    EXPECT_EQ(CMapItem::s_nLive, 0);
}

} // namespace
