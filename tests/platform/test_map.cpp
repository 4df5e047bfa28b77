/*
 * Tests the map from string keys to object pointers: its contents, the addresses of its entries,
 * its table size, its modification count and how it measures short keys. ExpectContents compares a
 * whole map with a std::map model, by walking it and by looking up each key, so tests that fill or
 * rebuild the table can end with it. The last test puts a key against an unreadable page, using
 * POSIX memory calls.
 */
#include "platform/Map.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

class CItem : public CObject {
public:
    explicit CItem(int n) : m_n(n) {}
    int m_n;
};

typedef CTypedPtrMap<CMapStringToOb, CString, CItem*> CItemMap;

// Walks the map and checks that it visits exactly the expected entries, once each.
void ExpectContents(const CItemMap& map, const std::map<std::string, CItem*>& expected) {
    // Visits are counted per key, so an entry reached twice shows as 2 and one the walk missed as
    // 0.
    std::map<std::string, int> visits;
    POSITION pos = map.GetStartPosition();
    while (pos) {
        CString key;
        CItem* value = nullptr;
        map.GetNextAssoc(pos, key, value);
        ++visits[key.str()];
        auto it = expected.find(key.str());
        // Fatal because it->second must not be read at end(); it returns from this helper only,
        // and the calling test goes on.
        ASSERT_NE(it, expected.end()) << "unexpected key " << key.str();
        EXPECT_EQ(value, it->second) << "value of " << key.str();
    }
    EXPECT_EQ(map.GetCount(), static_cast<INT_PTR>(expected.size()));
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(visits[key], 1) << "visits of " << key;
        CItem* found = nullptr;
        EXPECT_TRUE(map.Lookup(key.c_str(), found)) << key;
        EXPECT_EQ(found, value) << key;
    }
}

TEST(MapTest, InsertOverwriteRemoveAndNullEntries) {
    CItem a(1), b(2), c(3);
    CItemMap map;
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_EQ(map.GetStartPosition(), nullptr);
    map["x"] = &a;
    map.SetAt("y", &b);
    map["x"] = &c;
    // operator[] on an absent key inserts it with a null value, and that entry counts like the
    // others: z stays in the contents below.
    CItem*& slot = map["z"];
    EXPECT_EQ(slot, nullptr);
    ExpectContents(map, {{"x", &c}, {"y", &b}, {"z", nullptr}});

    EXPECT_TRUE(map.RemoveKey("y"));
    EXPECT_FALSE(map.RemoveKey("y"));
    EXPECT_FALSE(map.RemoveKey("nope"));
    ExpectContents(map, {{"x", &c}, {"z", nullptr}});
    // Starts at a known address to show that a failed Lookup leaves its output alone.
    CItem* found = &a;
    EXPECT_FALSE(map.Lookup("y", found));
    EXPECT_EQ(found, &a);

    // The items live on the stack, so the map must drop its pointers without deleting them; a is
    // inserted again below.
    map.RemoveAll();
    EXPECT_TRUE(map.IsEmpty());
    ExpectContents(map, {});
    map["again"] = &a;
    ExpectContents(map, {{"again", &a}});
}

TEST(MapTest, KeysCompareByteForByteUpToTheFirstNul) {
    CItem a(1), b(2), c(3);
    CItemMap map;
    map["X"] = &a;
    map["x"] = &b;
    map[""] = &c;
    // Six bytes with a NUL after the first: as a key this is just "x", so it finds b.
    CString withNul(std::string("x\0tail", 6));
    CItem* found = nullptr;
    EXPECT_TRUE(map.Lookup(withNul, found));
    EXPECT_EQ(found, &b);
    EXPECT_EQ(map.FindAssoc(static_cast<LPCTSTR>(nullptr)), map.FindAssoc(""));
    ExpectContents(map, {{"X", &a}, {"x", &b}, {"", &c}});
    LPCTSTR key = nullptr;
    EXPECT_TRUE(map.LookupKey("X", key));
    EXPECT_STREQ(key, "X");
}

TEST(MapTest, EntriesStayAtTheirAddressesAndSlotsAreRecycled) {
    CItemMap map(3);
    const CMapStringToOb::CAssoc* first = map.FindAssoc("k0");
    EXPECT_EQ(first, nullptr);
    map["k0"] = nullptr;
    first = map.FindAssoc("k0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->key, "k0");
    // Together with k0 these 999 keys make 1000 entries, and k0 must not move while they are
    // added.
    for (int i = 1; i < 1000; ++i)
        map[CString(std::to_string(i).c_str())] = nullptr;
    EXPECT_EQ(map.FindAssoc("k0"), first);
    for (int round = 0; round < 3; ++round) {
        for (int i = 1; i < 1000; ++i)
            EXPECT_TRUE(map.RemoveKey(std::to_string(i).c_str()));
        for (int i = 1; i < 1000; ++i)
            map[std::to_string(i).c_str()] = nullptr;
    }
    EXPECT_EQ(map.GetCount(), 1000);
    EXPECT_EQ(map.FindAssoc("k0"), first);
}

TEST(MapTest, InitHashTableOnAFilledMapKeepsEveryEntry) {
    // Filled completely before any address is taken, because a growing vector moves its items and
    // would leave dangling pointers in the map.
    std::vector<CItem> items;
    for (int i = 0; i < 50; ++i)
        items.emplace_back(i);
    CItemMap map;
    std::map<std::string, CItem*> expected;
    for (int i = 0; i < 50; ++i) {
        std::string key = "v" + std::to_string(i);
        map[key.c_str()] = &items[i];
        expected[key] = &items[i];
    }
    const CMapStringToOb::CAssoc* entry = map.FindAssoc("v7");
    // Size 1 puts all 50 entries in one bucket, 0 is raised to 1, and 7 still forces shared
    // buckets. Each pass rebuilds the table left by the one before.
    for (UINT size : {1u, 0u, 7u, 1000u}) {
        map.InitHashTable(size);
        EXPECT_EQ(map.GetHashTableSize(), size == 0 ? 1u : size);
        ExpectContents(map, expected);
        // The rebuild has to relink the existing entries; copies would have other addresses.
        EXPECT_EQ(map.FindAssoc("v7"), entry);
    }
}

TEST(MapTest, HashTableSizeAndLazyAllocation) {
    CItemMap map;
    EXPECT_EQ(map.GetHashTableSize(), 17u);
    // FALSE asks for no table yet, but the new size is reported at once. The insert below must
    // work from that state and keep 101.
    map.InitHashTable(0, FALSE);
    EXPECT_EQ(map.GetHashTableSize(), 1u);
    map.InitHashTable(101, FALSE);
    EXPECT_EQ(map.GetHashTableSize(), 101u);
    map["a"] = nullptr;
    EXPECT_EQ(map.GetHashTableSize(), 101u);
    EXPECT_NE(map.FindAssoc("a"), nullptr);
}

TEST(MapTest, ModificationCountFollowsEveryChangeAndEveryWritableReference) {
    CItem a(1), b(2);
    CItemMap map;
    ULONGLONG n = map.GetModificationCount();
    EXPECT_EQ(n, 1u);
    struct Step {
        const char* what;
        std::function<void()> action;
        bool bumps;
    };
    // The order matters, as each step acts on the map the earlier ones left: y can be removed once
    // and is then absent.
    const Step steps[] = {
        {"insert x", [&] { map["x"] = &a; }, true},
        {"overwrite x by operator[]", [&] { map["x"] = &b; }, true},
        {"overwrite x by SetAt", [&] { map.SetAt("x", &a); }, true},
        {"read x by operator[], which could write", [&] { (void)map["x"]; }, true},
        {"lookup",
         [&] {
             CItem* p;
             map.Lookup("x", p);
         },
         false},
        {"insert y by SetAt", [&] { map.SetAt("y", nullptr); }, true},
        {"remove y", [&] { map.RemoveKey("y"); }, true},
        {"remove absent y", [&] { map.RemoveKey("y"); }, false},
        {"InitHashTable", [&] { map.InitHashTable(31); }, true},
        {"RemoveAll", [&] { map.RemoveAll(); }, true},
        {"RemoveAll on an empty map", [&] { map.RemoveAll(); }, false},
        {"InitHashTable on an empty map", [&] { map.InitHashTable(5, FALSE); }, true},
    };
    for (const Step& step : steps) {
        step.action();
        ULONGLONG now = map.GetModificationCount();
        EXPECT_EQ(now != n, step.bumps) << step.what << ": count went from " << n << " to " << now;
        n = now;
    }
}

TEST(MapTest, GrowsByItselfAndBumpsTheCount) {
    CItemMap map;
    std::map<std::string, CItem*> expected;
    ULONGLONG n = map.GetModificationCount();
    for (int i = 0; i < 100000; ++i) {
        std::string key = "name" + std::to_string(i);
        map[key.c_str()] = nullptr;
        expected[key] = nullptr;
    }
    EXPECT_GE(map.GetHashTableSize(), 100000u / 2);
    // Strictly more than one bump per insert, since growing the table has to count as well.
    EXPECT_GT(map.GetModificationCount(), n + 100000);
    ExpectContents(map, expected);
}

// A short key is measured in the aligned blocks around it: every length at every place in a
// block gives strlen's answer, or kLongKey beyond 16 bytes, and a key that ends at the end of a
// page with no readable page after it is measured and found without a fault.
TEST(MapTest, ShortKeysAreMeasuredAsStrlenDoesUpToTheEndOfAPage) {
    alignas(16) char buffer[96];
    for (std::size_t nOffset = 0; nOffset < 16; ++nOffset)
        for (std::size_t nLength = 0; nLength <= 40; ++nLength) {
            // Refilled for each case so that the NUL set next is the only one; an old one could
            // end the key early.
            std::memset(buffer, 'k', sizeof buffer);
            buffer[nOffset + nLength] = '\0';
            const std::size_t nGot = CMapStringToOb::ShortKeyLength(buffer + nOffset);
            EXPECT_EQ(nGot, nLength <= 16 ? nLength : CMapStringToOb::kLongKey)
                << nLength << " bytes at offset " << nOffset;
        }
    const auto nPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* pMapping =
        mmap(nullptr, 2 * nPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pMapping, MAP_FAILED);
    char* pPage = static_cast<char*>(pMapping);
    ASSERT_EQ(mprotect(pPage + nPage, nPage, PROT_NONE), 0);
    CMapStringToOb map;
    map["velocity"] = nullptr;
    // Eight characters and the NUL take the last 9 bytes of the readable page. With 4096-byte
    // pages the key starts at 4087, inside the 16-byte block 4080 to 4095, so that block ends with
    // the page.
    char* pKey = pPage + nPage - 9;
    std::memcpy(pKey, "velocity", 9);
    EXPECT_EQ(CMapStringToOb::ShortKeyLength(pKey), 8u);
    // Not null at the start, so the null checked below must have come from Lookup.
    CObject* pValue = &map;
    EXPECT_TRUE(map.Lookup(pKey, pValue));
    EXPECT_EQ(pValue, nullptr);
    munmap(pMapping, 2 * nPage);
}

} // namespace
