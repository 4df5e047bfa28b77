/*
 * Fuzzes archive reading by a round trip. The entry point takes a mode from the first byte, reads
 * the rest into a Reading, checks the objects against the oracle, writes them, reads that output
 * into a second Reading and compares the two. Reading keeps the order of the items apart from
 * their ownership, because a back-reference can make one object appear several times. Checks
 * either return a description, empty when all is well, or hand it to Require, which aborts.
 */
#include "ArchiveSupport.h"
#include "FuzzSupport.h"

#include "../tests/oracle/Twin.h"
#include "engine/ExpressionBase.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/File.h"
#include "values/Value.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The first byte picks what the rest is read as: strings, expression objects or value
// objects through ReadObject, expression objects through their own Serialize, or objects
// of any class. A read may end in CArchiveException and in nothing else. Whatever was read
// is written again and read back: the second reading must equal the first, and writing it
// must give the same bytes.
namespace {

// kModes must stay last: it is the count that the first input byte is reduced by. kAnyObjects has
// no case of its own in ReadItem and takes the default branch.
enum Mode { kStrings, kExpressions, kValues, kSerialize, kAnyObjects, kModes };

// Bounds one reading. What a first reading kept is never more than this, so the same bound cannot
// cut the second reading short.
constexpr int kMaxItems = 16;

struct Reading {
    std::vector<CString> strings;
    std::vector<CObject*> objects; // in reading order, back-references repeated
    // Each distinct object once, so that it is deleted once however often the archive refers to
    // it.
    std::vector<std::unique_ptr<CObject>> owned;

    // A null is recorded in objects, where its position counts for the comparison, but is not
    // owned.
    void Keep(CObject* pObject) {
        objects.push_back(pObject);
        Own(pObject);
    }

    // Takes an object once; a map read as an object gives its values to its reader too.
    void Own(CObject* pObject) {
        // Besides preventing a double delete, this search ends the recursion when maps contain
        // themselves or each other.
        for (const auto& p : owned)
            if (p.get() == pObject)
                return;
        if (pObject == nullptr)
            return;
        // The object has to be in owned before its values are visited; otherwise a map that holds
        // itself would recurse without end.
        owned.emplace_back(pObject);
        ForEachMapValue(pObject, [this](CObject* pValue) { Own(pValue); });
    }
};

// A formula that parses, so the object has both a text and a tree to lose if a failed Serialize
// touches it.
const CString kBefore("1+2");

// A text stored by SetExpression, with its two NULs.
CString Stored(const CString& text) {
    return text + '\0' + '\0';
}

// Parses the object's text again with the oracle. Both must agree on whether there is a tree; the
// stop position is compared only when there is none.
std::string CheckExpression(const CExpressionBase& expression) {
    const std::string& text = expression.GetExpression().str();
    const oracle::Formula formula(text);
    if ((expression.GetRoot() != nullptr) != formula.HasTree() ||
        (!formula.HasTree() && expression.GetPos() != formula.ParseResult()))
        return "text \"" + oracle::Escape(text) + "\" read back with stop position " +
               std::to_string(expression.GetPos()) + ", the oracle parses it to " +
               std::to_string(formula.ParseResult());
    return {};
}

// Reads one object through the extraction operator of class T, which must give a T or null.
template <class T>
void ReadTyped(CArchive& ar, Reading& out, const char* pszClass) {
    T* pTyped = nullptr;
    ar >> pTyped;
    // The detour through CObject* makes the dynamic_cast below examine the object's real class. A
    // cast from T* to T* would be accepted without looking.
    CObject* pObject = pTyped;
    Require(pObject == nullptr || dynamic_cast<T*>(pObject) != nullptr
                ? ""
                : std::string("ReadObject gave an object of another class than ") + pszClass);
    out.Keep(pObject);
}

// Reads one item and lets CArchiveException pass on to Read, after checking where possible that
// the failed read left its target as it was.
void ReadItem(Mode mode, CArchive& ar, Reading& out) {
    switch (mode) {
    case kStrings: {
        CString str("unchanged");
        try {
            ar >> str;
        } catch (const CArchiveException&) {
            Require(str == "unchanged" ? "" : "a failed string read changed its target");
            throw;
        }
        out.strings.push_back(str);
        break;
    }
    case kExpressions:
        ReadTyped<CExpressionBase>(ar, out, "CExpressionBase");
        break;
    case kValues:
        ReadTyped<CValue>(ar, out, "CValue");
        break;
    case kSerialize: {
        // The unique_ptr frees the object when Serialize throws; after a success, release hands it
        // over to the Reading.
        auto pExpression = std::make_unique<CExpressionBase>();
        pExpression->SetExpression(kBefore);
        try {
            pExpression->Serialize(ar);
        } catch (const CArchiveException&) {
            Require(pExpression->GetExpression() == Stored(kBefore) &&
                            pExpression->GetRoot() != nullptr
                        ? ""
                        : "a failed Serialize changed the object");
            throw;
        }
        out.Keep(pExpression.release());
        break;
    }
    default:
        out.Keep(ar.ReadObject(nullptr));
        break;
    }
}

// Reads until the archive throws or kMaxItems is reached. Items completed before the exception
// stay in out and are checked like any others; an exception of another type escapes and ends the
// run.
void Read(Mode mode, const BYTE* data, std::size_t size, Reading& out) {
    CMemFile file(data, static_cast<UINT>(size));
    CArchive ar(&file, CArchive::load);
    try {
        for (int i = 0; i < kMaxItems; ++i)
            ReadItem(mode, ar, out);
    } catch (const CArchiveException&) {
    }
}

// A mode fills either strings or objects, so the two loops never mix kinds in one archive. In
// kSerialize mode the objects come from make_unique, so none is null when Serialize is called on
// it.
std::vector<BYTE> Write(Mode mode, const Reading& reading) {
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    for (const CString& str : reading.strings)
        ar << str;
    for (CObject* pObject : reading.objects) {
        if (mode == kSerialize)
            pObject->Serialize(ar);
        else
            ar.WriteObject(pObject);
    }
    // Closing flushes what the archive still buffers, so it must come before the file's bytes are
    // taken.
    ar.Close();
    return file.GetData();
}

// The position of the first occurrence of each object, so that back-references compare.
std::vector<std::size_t> Identities(const Reading& reading) {
    std::vector<std::size_t> ids;
    for (std::size_t i = 0; i < reading.objects.size(); ++i) {
        // Needs no bound: the search stops at i at the latest, where the object meets itself.
        std::size_t j = 0;
        while (reading.objects[j] != reading.objects[i])
            ++j;
        ids.push_back(j);
    }
    return ids;
}

std::string Compare(const Reading& a, const Reading& b) {
    if (a.strings != b.strings)
        return "strings read back differ";
    // Equal sizes are also what lets the loop below index both readings with one i.
    if (a.objects.size() != b.objects.size() || Identities(a) != Identities(b))
        return "objects read back differ in number or identity";
    for (std::size_t i = 0; i < a.objects.size(); ++i) {
        const CObject* pA = a.objects[i];
        const CObject* pB = b.objects[i];
        if ((pA == nullptr) != (pB == nullptr))
            return "a null object read back as an object, or the other way round";
        if (pA == nullptr)
            continue;
        if (pA->GetRuntimeClass() != pB->GetRuntimeClass())
            return "object " + std::to_string(i) + " read back as another class";
        const auto* pExprA = dynamic_cast<const CExpressionBase*>(pA);
        const auto* pExprB = dynamic_cast<const CExpressionBase*>(pB);
        // The runtime classes already match here, so testing pExprA is enough for both pointers.
        if (pExprA != nullptr &&
            (pExprA->GetExpression() != pExprB->GetExpression() ||
             (pExprA->GetRoot() == nullptr) != (pExprB->GetRoot() == nullptr) ||
             pExprA->GetPos() != pExprB->GetPos()))
            return "expression " + std::to_string(i) + " read back differs";
    }
    return {};
}

// Evaluates each expression and compares it with the oracle. A null, or an object of another
// class, passes through both casts and is skipped.
std::string CheckObjects(const Reading& reading) {
    for (CObject* pObject : reading.objects) {
        if (auto* pExpression = dynamic_cast<CExpressionBase*>(pObject)) {
            Require(CheckExpression(*pExpression));
            // Read objects are bound to no map: names are unresolved.
            const oracle::Outcome expected =
                oracle::Formula(pExpression->GetExpression().str()).Evaluate(nullptr);
            oracle::Outcome actual{0, 0.0};
            actual.nCode = pExpression->GetValue(actual.dValue);
            // With code -1 only the codes are compared, not the values.
            if (actual.nCode != expected.nCode ||
                (expected.nCode != -1 && !oracle::SameValue(actual.dValue, expected.dValue)))
                return "read expression \"" + oracle::Escape(pExpression->GetExpression().str()) +
                       "\": GetValue expected " + oracle::Describe(expected) + ", got " +
                       oracle::Describe(actual);
        } else if (auto* pValue = dynamic_cast<CValue*>(pObject)) {
            // A NaN fails this test too, since it compares unequal to 0.0, while a negative zero
            // passes.
            if (pValue->GetDouble() != 0.0)
                return "a value read from an archive holds a number";
        }
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // A first byte of 7 gives 7 % 5 = 2, which is kValues.
    const auto mode = static_cast<Mode>(data[0] % kModes);
    Reading first;
    Read(mode, data + 1, size - 1, first);
    // Runs on the first reading only, before it is written. The last check therefore compares
    // bytes from evaluated objects with bytes from objects that were never evaluated.
    Require(CheckObjects(first));
    const std::vector<BYTE> written = Write(mode, first);
    Reading second;
    Read(mode, written.data(), written.size(), second);
    Require(Compare(first, second));
    Require(Write(mode, second) == written ? "" : "writing what was read back gives other bytes");
    return 0;
}
