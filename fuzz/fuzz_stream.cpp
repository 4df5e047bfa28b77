// The input describes an archive stream of several objects: expression objects, value
// objects, null, strings, variable maps, and objects written again (back-references),
// also from inside a map. The stream is written, then read back through a file that cannot
// tell its length and answers in small pieces, as a pipe does. The reader follows the
// archive's ownership rule (each distinct pointer deleted once), so ASan sees any double
// free or leak. Read back whole, the objects must be what was written, sharing as they
// did, with a map refused exactly when it would take an object read elsewhere; read back
// with a few bytes changed, only CArchiveException may come out.
#include "ArchiveSupport.h"
#include "FuzzSupport.h"

#include "engine/ExpressionBase.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/File.h"
#include "platform/Map.h"
#include "values/Value.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

typedef CTypedPtrMap<CMapStringToOb, CString, CValue*> CVarMap;

enum Kind { kExpression, kValue, kNull, kAgain, kString, kMap, kKinds };

// One item of the stream as it was written.
struct Item {
    Kind kind = kNull;
    int nObject = -1;                   // the written object (kExpression, kValue, kAgain)
    std::string strText;                // the string, or the expression's stored text
    std::map<std::string, int> entries; // a map's names and objects (-1: null value)
    bool bRefused = false;              // a map that takes an object already in the stream
};

// A file of unknown length (a pipe): Read gives at most nPiece bytes at a time; the length,
// the position and seeking are not available.
class CPipeFile : public CMemFile {
public:
    CPipeFile(const std::vector<BYTE>& bytes, UINT nPiece)
        : CMemFile(bytes.data(), static_cast<UINT>(bytes.size())), m_nPiece(nPiece) {}
    UINT Read(void* lpBuf, UINT nCount) override {
        return CMemFile::Read(lpBuf, std::min(nCount, m_nPiece));
    }
    ULONGLONG GetLength() const override { throw CFileException(CFileException::badSeek); }
    ULONGLONG GetPosition() const override { throw CFileException(CFileException::badSeek); }
    ULONGLONG Seek(LONGLONG, UINT) override { throw CFileException(CFileException::badSeek); }

private:
    UINT m_nPiece;
};

// The writer's objects; index = the object's number in Item::nObject.
struct Written {
    std::vector<std::unique_ptr<CObject>> objects;
    std::set<int> inStream; // objects the archive has already met
};

CValue* NewValue(FuzzedDataProvider& input, CVarMap& map) {
    if (input.ConsumeBool()) {
        auto* pValue = new CNumericValue;
        pValue->SetNumber(input.ConsumeFloatingPoint<double>());
        return pValue;
    }
    auto* pFormula = new CExpressionBase(&map);
    pFormula->SetExpression(CString(input.ConsumeRandomLengthString(16)));
    auto* pValue = new CExpValue;
    pValue->SetData(pFormula);
    return pValue;
}

// Plans the stream from the input and writes it.
std::vector<BYTE> WriteStream(FuzzedDataProvider& input, Written& w, std::vector<Item>& items,
                              CVarMap& formulaMap) {
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    const int nItems = input.ConsumeIntegralInRange(1, 12);
    for (int i = 0; i < nItems; ++i) {
        Item item;
        item.kind = static_cast<Kind>(input.ConsumeIntegralInRange(0, kKinds - 1));
        if (item.kind == kAgain && w.inStream.empty())
            item.kind = kNull;
        switch (item.kind) {
        case kExpression: {
            auto pExpression = std::make_unique<CExpressionBase>();
            pExpression->SetExpression(CString(input.ConsumeRandomLengthString(24)));
            item.strText = pExpression->GetExpression().str();
            w.objects.push_back(std::move(pExpression));
            break;
        }
        case kValue:
            w.objects.emplace_back(NewValue(input, formulaMap));
            break;
        case kAgain: {
            auto it = w.inStream.begin();
            std::advance(it, input.ConsumeIntegralInRange<std::size_t>(0, w.inStream.size() - 1));
            item.nObject = *it;
            break;
        }
        case kString:
            item.strText = input.ConsumeRandomLengthString(24);
            ar << CString(item.strText);
            break;
        case kMap: {
            CVarMap map;
            const int nEntries = input.ConsumeIntegralInRange(0, 4);
            for (int e = 0; e < nEntries; ++e) {
                std::string name = input.ConsumeRandomLengthString(4);
                name = name.substr(0, name.find('\0'));
                int nObject = -1;
                if (input.ConsumeBool() && !w.objects.empty() && input.ConsumeBool()) {
                    // An object of the stream, or one of this map: read back, it is refused.
                    nObject = input.ConsumeIntegralInRange<int>(
                        0, static_cast<int>(w.objects.size()) - 1);
                    if (dynamic_cast<CValue*>(w.objects[nObject].get()) == nullptr)
                        nObject = -1;
                } else if (input.ConsumeBool()) {
                    w.objects.emplace_back(NewValue(input, formulaMap));
                    nObject = static_cast<int>(w.objects.size()) - 1;
                }
                map[name.c_str()] =
                    nObject < 0 ? nullptr : static_cast<CValue*>(w.objects[nObject].get());
                item.entries[name] = nObject;
            }
            std::set<int> seen;
            for (const auto& [name, nObject] : item.entries)
                if (nObject >= 0 && (w.inStream.contains(nObject) || !seen.insert(nObject).second))
                    item.bRefused = true;
            map.Serialize(ar);
            w.inStream.insert(seen.begin(), seen.end());
            break;
        }
        default:
            break;
        }
        if (item.kind == kExpression || item.kind == kValue) {
            item.nObject = static_cast<int>(w.objects.size()) - 1;
            ar.WriteObject(w.objects[item.nObject].get());
            w.inStream.insert(item.nObject);
        } else if (item.kind == kAgain) {
            ar.WriteObject(w.objects[item.nObject].get());
        } else if (item.kind == kNull) {
            ar.WriteObject(nullptr);
        }
        items.push_back(std::move(item));
    }
    ar.Close();
    return file.GetData();
}

// Adds the values of a map read as an object (a hostile stream can hold one anywhere) to
// what the reader owns, maps within maps too.
void OwnValues(CObject* pObject, std::set<CObject*>& owned) {
    ForEachMapValue(pObject, [&](CObject* pValue) {
        if (pValue != nullptr && owned.insert(pValue).second)
            OwnValues(pValue, owned);
    });
}

// What a reader got: every distinct object once, and for each written object the pointer
// it came back as.
struct Reading {
    std::set<CObject*> owned;
    std::map<int, CObject*> objects;
    std::map<CObject*, int> numbers; // the other way round
    ~Reading() {
        for (CObject* pObject : std::set<CObject*>(owned))
            OwnValues(pObject, owned);
        for (CObject* pObject : owned)
            delete pObject;
    }
};

// The same object must come back for the same written object, and a new one otherwise.
std::string Identity(Reading& r, int nObject, CObject* pObject) {
    if (r.objects.emplace(nObject, pObject).first->second != pObject)
        return "object " + std::to_string(nObject) + " came back as two objects";
    if (r.numbers.emplace(pObject, nObject).first->second != nObject)
        return "two written objects came back as one";
    return {};
}

std::string ReadMap(CArchive& ar, const Item& item, Reading& r, bool bExact) {
    CVarMap map;
    try {
        map.Serialize(ar);
    } catch (const CArchiveException& e) {
        if (map.GetCount() != 0)
            return "a refused map kept entries";
        if (bExact && !(item.bRefused && e.m_cause == CArchiveException::badIndex))
            return "a map was refused with cause " + std::to_string(e.m_cause);
        throw;
    }
    if (bExact && item.bRefused)
        return "a map that takes an object read elsewhere was read";
    CString key;
    CValue* pValue = nullptr;
    std::map<std::string, int> names;
    for (POSITION pos = map.GetStartPosition(); pos;) {
        map.GetNextAssoc(pos, key, pValue);
        r.owned.insert(pValue);
        names[key.str()] = 0;
        if (bExact && pValue != nullptr && pValue->GetDouble() != 0.0)
            return "a value read back holds a number";
    }
    r.owned.erase(nullptr);
    if (!bExact)
        return {};
    if (names.size() != item.entries.size())
        return "a map came back with other names";
    for (const auto& [name, nObject] : item.entries) {
        CValue* pRead = nullptr;
        if (!map.Lookup(name.c_str(), pRead) || (pRead == nullptr) != (nObject < 0))
            return "a map lost a name or changed a null value";
        if (nObject >= 0)
            if (std::string fault = Identity(r, nObject, pRead); !fault.empty())
                return fault;
    }
    return {};
}

// Reads an object through T's extraction; exact, it must be there and pass the check.
template <class T, class Check>
std::string ReadTyped(CArchive& ar, const Item& item, Reading& r, bool bExact, Check check) {
    T* pObject = nullptr;
    ar >> pObject;
    if (pObject == nullptr) {
        return bExact ? "an object came back as null" : "";
    }
    r.owned.insert(pObject);
    if (!bExact)
        return {};
    if (!check(*pObject))
        return std::string(pObject->GetRuntimeClass()->m_lpszClassName) +
               " object came back changed";
    return Identity(r, item.nObject, pObject);
}

// Reads the items back; bExact: the stream is as written and must read so.
std::string ReadItem(CArchive& ar, const Item& item, Reading& r, bool bExact) {
    switch (item.kind) {
    case kExpression:
        return ReadTyped<CExpressionBase>(ar, item, r, bExact, [&](CExpressionBase& read) {
            return read.GetExpression().str() == item.strText;
        });
    case kValue:
        return ReadTyped<CValue>(ar, item, r, bExact,
                                 [](CValue& read) { return read.GetDouble() == 0.0; });
    case kNull:
    case kAgain: {
        CObject* pObject = ar.ReadObject(nullptr);
        r.owned.insert(pObject);
        r.owned.erase(nullptr);
        if (!bExact)
            return {};
        if (item.kind == kNull)
            return pObject == nullptr ? "" : "null came back as an object";
        if (!r.objects.contains(item.nObject) || r.objects[item.nObject] != pObject)
            return "a back-reference gave another object";
        return {};
    }
    case kString: {
        CString str;
        ar >> str;
        return !bExact || str.str() == item.strText ? "" : "a string came back changed";
    }
    default:
        return ReadMap(ar, item, r, bExact);
    }
}

std::string ReadStream(const std::vector<BYTE>& bytes, const std::vector<Item>& items, UINT nPiece,
                       bool bExact) {
    CPipeFile file(bytes, nPiece);
    CArchive ar(&file, CArchive::load);
    Reading r;
    for (const Item& item : items) {
        try {
            if (std::string fault = ReadItem(ar, item, r, bExact); !fault.empty())
                return fault;
        } catch (const CArchiveException&) {
            // After a refused map the stream is no longer in step with the items.
            return {};
        }
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto nPiece = input.ConsumeIntegralInRange<UINT>(1, 64);
    CVarMap formulaMap;
    Written written;
    std::vector<Item> items;
    std::vector<BYTE> bytes = WriteStream(input, written, items, formulaMap);
    Require(ReadStream(bytes, items, nPiece, true));
    // Changed bytes: a hostile stream, read by the same reader.
    for (int i = 0; i < 4 && !bytes.empty() && input.remaining_bytes() > 0; ++i)
        bytes[input.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1)] =
            input.ConsumeIntegral<BYTE>();
    if (input.ConsumeBool() && !bytes.empty())
        bytes.resize(input.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1));
    Require(ReadStream(bytes, items, nPiece, false));
    return 0;
}
