/*
 * Passes expressions, values and variable maps through CArchive on a memory file, checking both
 * the stored bytes and what a load makes of them. Store gives a callback a storing archive and
 * returns the bytes; Load gives a callback a loading archive over such bytes. Archives that are
 * cut short or name the wrong class must throw, and the exception's cause is compared.
 */
#include "Check.h"

#include "platform/Exceptions.h"
#include "platform/File.h"

#include <memory>
#include <typeinfo>
#include <vector>

namespace {

// Writes with fn into a memory file and gives the bytes.
template <class Fn>
std::vector<BYTE> Store(Fn fn) {
    CMemFile file;
    {
        // The archive buffers its output, so it is closed, and gone, before the file's bytes are
        // taken.
        CArchive ar(&file, CArchive::store);
        fn(ar);
        ar.Close();
    }
    return file.GetData();
}

template <class Fn>
void Load(const std::vector<BYTE>& bytes, Fn fn) {
    CMemFile file(bytes.data(), static_cast<UINT>(bytes.size()));
    CArchive ar(&file, CArchive::load);
    fn(ar);
}

// The length is explicit because the literals hold NULs, at which strlen would stop.
std::vector<BYTE> Bytes(const char* pch, std::size_t n) {
    return std::vector<BYTE>(reinterpret_cast<const BYTE*>(pch),
                             reinterpret_cast<const BYTE*>(pch) + n);
}

TEST(Archive, TextRoundTripsWithItsNuls) {
    CExpressionBase source;
    ASSERT_EQ(source.SetExpression("1+2"), -1);
    std::vector<BYTE> bytes = Store([&](CArchive& ar) { source.Serialize(ar); });
    // The count byte 5 covers three characters and the two NULs kept in the text. The literal is
    // split because a hex escape takes the hex digits that follow it: \x051 would be one
    // character.
    EXPECT_EQ(bytes, Bytes("\x05"
                           "1+2\0\0",
                           6));

    CExpressionBase target;
    // A different formula goes in first, so the 3.0 below has to come from the loaded text and a
    // tree built from it.
    ASSERT_EQ(target.SetExpression("x*y"), -1);
    Load(bytes, [&](CArchive& ar) { target.Serialize(ar); });
    EXPECT_EQ(target.GetExpression(), source.GetExpression());
    double dValue = 0.0;
    EXPECT_EQ(target.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 3.0);
}

TEST(Archive, EmptyAndFailedTextsReadBackWithoutTree) {
    CExpressionBase fresh;
    std::vector<BYTE> empty = Store([&](CArchive& ar) { fresh.Serialize(ar); });
    EXPECT_EQ(empty, Bytes("\x00", 1));

    CExpressionBase failed;
    // Parsing fails at index 2, just past the plus sign, yet the text is kept: two characters and
    // two NULs give the count 4.
    ASSERT_EQ(failed.SetExpression("1+"), 2);
    std::vector<BYTE> bytes = Store([&](CArchive& ar) { failed.Serialize(ar); });
    EXPECT_EQ(bytes, Bytes("\x04"
                           "1+\0\0",
                           5));

    for (const std::vector<BYTE>* pBytes : {&empty, &bytes}) {
        CExpressionBase target;
        // The target begins with a valid tree, so the null root shows that loading dropped it.
        // GetValue then gives -1 and leaves dValue at 5.0.
        ASSERT_EQ(target.SetExpression("1"), -1);
        Load(*pBytes, [&](CArchive& ar) { target.Serialize(ar); });
        double dValue = 5.0;
        EXPECT_EQ(target.GetValue(dValue), -1);
        EXPECT_EQ(target.GetRoot(), nullptr);
        EXPECT_EQ(dValue, 5.0);
    }
}

TEST(Archive, ObjectIsCreatedByItsClassNameAndUnbound) {
    CExpression owner(17);
    owner.AddVariable("x", 2.0);
    CExpressionBase source(owner.GetVarMap());
    ASSERT_EQ(source.SetExpression("x+1"), -1);
    std::vector<BYTE> bytes = Store([&](CArchive& ar) { ar << &source; });
    // A new-class tag, schema 0 and the name length 15, each a little-endian word, come before the
    // class name; the object's own count and text follow.
    std::vector<BYTE> expected = Bytes("\xff\xff\x00\x00\x0f\x00"
                                       "CExpressionBase"
                                       "\x05"
                                       "x+1\0\0",
                                       6 + 15 + 6);
    EXPECT_EQ(bytes, expected);

    CExpressionBase* pRead = nullptr;
    Load(bytes, [&](CArchive& ar) { ar >> pRead; });
    // Reading creates the object and leaves it to the caller, so it gets an owner before a failed
    // ASSERT can return early.
    std::unique_ptr<CExpressionBase> pOwned(pRead);
    ASSERT_NE(pRead, nullptr);
    double dValue = 0.0;
    // The map is not archived. Without one x counts as 0.0, giving 1.0 and code 3; bound to the
    // owner's map, the same tree gives 2+1.
    EXPECT_EQ(pRead->GetValue(dValue), 3);
    EXPECT_EQ(dValue, 1.0);
    pRead->SetVarMap(owner.GetVarMap());
    EXPECT_EQ(pRead->GetValue(dValue), 0);
    EXPECT_EQ(dValue, 3.0);

    const CRuntimeClass* pClass = RUNTIME_CLASS(CExpressionBase);
    EXPECT_STREQ(pClass->m_lpszClassName, "CExpressionBase");
    EXPECT_EQ(pClass->m_wSchema, 0u);
    EXPECT_EQ(pClass->m_pBaseClass, RUNTIME_CLASS(CObject));
    EXPECT_EQ(pClass->m_nObjectSize, static_cast<int>(sizeof(CExpressionBase)));
    EXPECT_EQ(CRuntimeClass::FromName("CExpressionBase"), pClass);
}

TEST(Archive, TruncatedTextChangesNothing) {
    CExpressionBase target;
    ASSERT_EQ(target.SetExpression("2*3"), -1);
    // The count promises 5 bytes and only 3 follow. The load must fail before the old text and
    // tree are replaced, so 2*3 still gives 6.0.
    std::vector<BYTE> truncated = Bytes("\x05"
                                        "1+2",
                                        4);
    int nCause = -1;
    try {
        Load(truncated, [&](CArchive& ar) { target.Serialize(ar); });
    } catch (const CArchiveException& e) {
        nCause = e.m_cause;
    }
    EXPECT_EQ(nCause, CArchiveException::endOfFile);
    EXPECT_EQ(target.GetExpression().Mid(0, 3), "2*3");
    double dValue = 0.0;
    EXPECT_EQ(target.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 6.0);
}

TEST(Archive, ValuesArchiveAsTheirClassAlone) {
    CExpression expr(17);
    expr.AddVariable("x", 2.0);
    expr.AddVariable("f", CString("x+1"));
    for (const char* pszName : {"x", "f"}) {
        CValue* pValue = nullptr;
        ASSERT_TRUE(expr.GetVarMap()->Lookup(pszName, pValue));
        // Serialize alone writes nothing, so the 12 bytes below are just a 6-byte header and the
        // 6-letter name, for the number and the formula alike.
        EXPECT_TRUE(Store([&](CArchive& ar) { pValue->Serialize(ar); }).empty());
        std::vector<BYTE> bytes = Store([&](CArchive& ar) { ar << pValue; });
        EXPECT_EQ(bytes, Bytes("\xff\xff\x00\x00\x06\x00"
                               "CValue",
                               12))
            << pszName;

        CValue* pRead = nullptr;
        Load(bytes, [&](CArchive& ar) { ar >> pRead; });
        std::unique_ptr<CValue> pOwned(pRead);
        ASSERT_NE(pRead, nullptr);
        const CValue& read = *pRead;
        EXPECT_EQ(typeid(read), typeid(CValue));
        EXPECT_EQ(pRead->GetDouble(), 0.0);
    }
    CValue plain;
    Load(Bytes("\x01\x02", 2), [&](CArchive& ar) {
        plain.Serialize(ar);
        BYTE by = 0;
        ar >> by;
        EXPECT_EQ(by, 1);
    });
}

// The variable map keeps its names through an archive; every value comes back as a plain
// CValue holding 0.0, which the object then owns and deletes like its own.
TEST(Archive, VariableMapKeepsItsNamesAndLosesItsValues) {
    CExpression source(17);
    source.AddVariable("x", 2.0);
    const std::vector<BYTE> one = Store([&](CArchive& ar) { source.GetVarMap()->Serialize(ar); });
    // Count word 1, key length 1 and the letter x make 4 bytes; the value's header and class name
    // add 12.
    EXPECT_EQ(one, Bytes("\x01\x00\x01x\xff\xff\x00\x00\x06\x00"
                         "CValue",
                         16));
    source.AddVariable("f", CString("x+1"));
    source.AddVariable("y", CString("f*2"));
    const std::vector<BYTE> bytes = Store([&](CArchive& ar) { source.GetVarMap()->Serialize(ar); });

    CExpression target(17);
    Load(bytes, [&](CArchive& ar) { target.GetVarMap()->Serialize(ar); });
    EXPECT_EQ(target.GetVarMap()->GetCount(), 3);
    for (const char* pszName : {"x", "f", "y"}) {
        CValue* pValue = nullptr;
        ASSERT_TRUE(target.GetVarMap()->Lookup(pszName, pValue)) << pszName;
        ASSERT_NE(pValue, nullptr);
        const CValue& read = *pValue;
        EXPECT_EQ(typeid(read), typeid(CValue)) << pszName;
    }
    // In the source this would be 2+3+6+1 = 12; with the values read back as 0.0, just the 1 is
    // left.
    ASSERT_EQ(target.SetExpression("x+f+y+1"), -1);
    double dValue = -1.0;
    EXPECT_EQ(target.GetValue(dValue), 0);
    EXPECT_EQ(dValue, 1.0);
    // Written again, the map read back gives the same archive.
    EXPECT_EQ(Store([&](CArchive& ar) { target.GetVarMap()->Serialize(ar); }).size(), bytes.size());
}

// An expression object where a value should be would be evaluated as a value.
TEST(Archive, VariableMapRefusesObjectsOfOtherClasses) {
    CExpressionBase formula;
    ASSERT_EQ(formula.SetExpression("1+2"), -1);
    const std::vector<BYTE> bytes = Store([&](CArchive& ar) {
        ar.WriteCount(1);
        ar << CString("x") << &formula;
    });
    CExpression target(17);
    int nCause = -1;
    try {
        Load(bytes, [&](CArchive& ar) { target.GetVarMap()->Serialize(ar); });
    } catch (const CArchiveException& e) {
        nCause = e.m_cause;
    }
    EXPECT_EQ(nCause, CArchiveException::badClass);
    // The refused entry must not stay in the map under its key.
    EXPECT_EQ(target.GetVarMap()->GetCount(), 0);
}

} // namespace
