/*
 * Carries numbers, strings and objects between memory and a CFile as little-endian bytes, through
 * one buffer per archive. Storing calls end in Write, which collects bytes until the buffer is
 * full; loading calls end in Read, ReadExact or ReadBytes, which use up the buffer before asking
 * the file. Classes and objects take numbers from one sequence when first met, so that a later
 * mention is only an index. WriteClass and WriteObject must therefore take numbers at the same
 * points of the stream as ReadClass and ReadObject. Close flushes and lets go of the file, and
 * checked calls after it throw.
 */
#include "platform/Archive.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr WORD wNullTag = 0;
constexpr WORD wNewClassTag = 0xFFFF;
constexpr WORD wClassTag = 0x8000;
constexpr WORD wBigObjectTag = 0x7FFF;
constexpr DWORD dwBigClassTag = 0x80000000;
// The limit keeps bit 31 of an index clear, so an index cannot be mistaken for one marked with
// dwBigClassTag.
constexpr DWORD nMaxMapCount = 0x3FFFFFFE;
constexpr UINT nNotSerializable = 0xFFFF;
// Objects whose Serialize reads objects (a map of maps...) nest at most this deep, so that
// a hostile archive cannot exhaust the stack.
constexpr int nMaxObjectDepth = 256;

// What the file can still supply is not known (a pipe, say).
constexpr ULONGLONG nUnknownRemaining = std::numeric_limits<ULONGLONG>::max();

// Works for code points up to 0x10FFFF and encodes whatever it gets, so surrogates must be
// replaced beforehand. U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string Utf16LeToUtf8(const std::string& bytes) {
    // An odd last byte would be dropped here; operator>> asks for twice the character count, so it
    // passes an even number.
    const std::size_t nChars = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    std::string out;
    out.reserve(nChars);
    for (std::size_t i = 0; i < nChars; ++i) {
        std::uint32_t c = unit(i);
        // The test of i + 1 comes before unit(i + 1) is read, so a high surrogate in last place
        // does not read past the end.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < nChars && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step of i then
            // skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

} // namespace

// The archive's buffer and its numbering of classes and objects. A loading archive uses loadArray
// and a storing one storeMap.
struct CArchive::Impl {
    // Loading: the unread bytes are buffer[nCur, nMax). Storing: buffer[0, nCur) waits to
    // be written.
    std::vector<BYTE> buffer;
    std::size_t nCur = 0;
    std::size_t nMax = 0;

    // Classes and objects share one count of indexes; 0 is the null object.
    DWORD nMapCount = 1;
    // Keys are addresses and entries stay for the archive's life. An object must stay alive until
    // storing is done, or a new one at the same address would be written as a reference to the
    // old.
    std::unordered_map<const void*, DWORD> storeMap;
    // An entry describes either a class (pClass set) or an object (pObject set), never both. Index
    // checks rely on this to refuse a class tag that names an object, and the reverse.
    struct LoadEntry {
        CRuntimeClass* pClass;
        UINT nSchema;
        CObject* pObject;
    };
    // Entry 0 stands for null, so real indexes start at 1 and the array's size equals nMapCount
    // while loading.
    std::vector<LoadEntry> loadArray{LoadEntry{nullptr, 0, nullptr}};
    int nDepth = 0; // objects being read, one inside the other

    // Sizes outside 16 bytes to 1 MiB are moved to the nearer bound, so a zero or negative size
    // still gives a working buffer.
    explicit Impl(int nBufSize)
        : buffer(static_cast<std::size_t>(std::clamp(nBufSize, 16, 1 << 20))) {}
};

// The file is borrowed: it is never deleted here, and it must outlive the archive unless Close or
// Abort comes first.
CArchive::CArchive(CFile* pFile, UINT nMode, int nBufSize, void*)
    : m_pImpl(new Impl(nBufSize)), m_pFile(pFile), m_nMode(nMode) {}

CArchive::~CArchive() {
    if (m_pFile && !(m_nMode & bNoFlushOnDelete)) {
        try {
            Close();
        } catch (...) {
            // A destructor cannot report the failure; Close reports it to a caller that
            // wants to know.
        }
    }
    delete m_pImpl;
}

[[noreturn]] void CArchive::Fail(int nCause) const {
    throw CArchiveException(nCause, m_pFile ? m_pFile->GetFilePath().GetString() : nullptr);
}

// The file is tested before the mode because the mode survives Close; a closed archive thus
// reports genericException whichever way it was used.
void CArchive::CheckLoading() const {
    if (!m_pFile)
        Fail(CArchiveException::genericException);
    if (!IsLoading())
        Fail(CArchiveException::writeOnly);
}

void CArchive::CheckStoring() const {
    if (!m_pFile)
        Fail(CArchiveException::genericException);
    if (!IsStoring())
        Fail(CArchiveException::readOnly);
}

// Returns short only at the end of the file. With a 4096-byte buffer holding 100 unread bytes, a
// read of 5000 copies the 100, then asks the file directly for the other 4900.
UINT CArchive::Read(void* lpBuf, UINT nMax) {
    CheckLoading();
    Impl& d = *m_pImpl;
    auto* pOut = static_cast<BYTE*>(lpBuf);
    UINT nDone = 0;
    while (nDone < nMax) {
        if (d.nCur == d.nMax) {
            // Large reads go straight to the file; small ones refill the buffer. A file may
            // answer with fewer bytes than asked; only 0 is its end.
            if (nMax - nDone >= d.buffer.size()) {
                while (nDone < nMax) {
                    UINT n = m_pFile->Read(pOut + nDone, nMax - nDone);
                    if (n == 0)
                        break;
                    nDone += n;
                }
                return nDone;
            }
            d.nCur = 0;
            d.nMax = m_pFile->Read(d.buffer.data(), static_cast<UINT>(d.buffer.size()));
            if (d.nMax == 0)
                break;
        }
        std::size_t n = std::min<std::size_t>(nMax - nDone, d.nMax - d.nCur);
        std::memcpy(pOut + nDone, d.buffer.data() + d.nCur, n);
        d.nCur += n;
        nDone += static_cast<UINT>(n);
    }
    return nDone;
}

// The quick path needs all the bytes in the buffer. Otherwise Read does the work, and its check
// throws for a closed or storing archive. A short read may already have written part of lpBuf, so
// callers pass a temporary and not the final target.
void CArchive::ReadExact(void* lpBuf, UINT nCount) {
    Impl& d = *m_pImpl;
    if (IsLoading() && m_pFile && d.nMax - d.nCur >= nCount) {
        std::memcpy(lpBuf, d.buffer.data() + d.nCur, nCount);
        d.nCur += nCount;
        return;
    }
    if (Read(lpBuf, nCount) != nCount)
        Fail(CArchiveException::endOfFile);
}

// The file's position lies after the bytes read ahead, so the unread ones are added back: length
// 1000, position 600 and 50 unread give 450. The comparison keeps a position beyond the end from
// wrapping the unsigned difference.
ULONGLONG CArchive::Remaining() const {
    const Impl& d = *m_pImpl;
    try {
        ULONGLONG nLength = m_pFile->GetLength();
        ULONGLONG nPosition = m_pFile->GetPosition();
        return (d.nMax - d.nCur) + (nLength > nPosition ? nLength - nPosition : 0);
    } catch (const CFileException&) {
        return nUnknownRemaining;
    }
}

// Makes no mode check of its own; callers have already read a length through ReadValue, which
// does.
void CArchive::ReadBytes(std::string& out, ULONGLONG nCount) {
    const Impl& d = *m_pImpl;
    if (nCount <= d.nMax - d.nCur) {
        out.assign(reinterpret_cast<const char*>(d.buffer.data() + d.nCur),
                   static_cast<std::size_t>(nCount));
        m_pImpl->nCur += static_cast<std::size_t>(nCount);
        return;
    }
    // An unknown size is the largest value of the type, so no count exceeds it and the test below
    // lets it through to the chunked loop.
    ULONGLONG nRemaining = Remaining();
    if (nCount > nRemaining)
        Fail(CArchiveException::endOfFile);
    // A string longer than CString can hold.
    constexpr ULONGLONG nLimit = std::numeric_limits<int>::max();
    std::string bytes;
    if (nRemaining != nUnknownRemaining) {
        if (nCount > nLimit)
            Fail(CArchiveException::genericException);
        bytes.resize(static_cast<std::size_t>(nCount));
        ReadExact(bytes.data(), static_cast<UINT>(nCount));
    } else {
        // Without a known size, memory grows only with what has really been read, and the
        // end of the stream gives endOfFile as it would for a file.
        constexpr std::size_t nChunk = 1 << 16;
        // One byte more than the limit is enough to tell the cases apart: a stream that ends
        // sooner throws endOfFile from ReadExact, and one that goes on reaches the limit test
        // after the loop.
        const auto nWanted = static_cast<std::size_t>(std::min(nCount, nLimit + 1));
        while (bytes.size() < nWanted) {
            std::size_t nOld = bytes.size();
            std::size_t n = std::min(nChunk, nWanted - nOld);
            bytes.resize(nOld + n);
            ReadExact(bytes.data() + nOld, static_cast<UINT>(n));
        }
        if (nCount > nLimit)
            Fail(CArchiveException::genericException);
    }
    out = std::move(bytes);
}

void CArchive::Write(const void* lpBuf, UINT nMax) {
    CheckStoring();
    Impl& d = *m_pImpl;
    // Waiting bytes must reach the file before a direct write, or the stream would be out of
    // order. With 4000 of 4096 bytes used, a write of 200 flushes the 4000 and then starts the
    // buffer afresh.
    if (d.nCur + nMax > d.buffer.size()) {
        Flush();
        if (nMax >= d.buffer.size()) {
            m_pFile->Write(lpBuf, nMax);
            return;
        }
    }
    std::memcpy(d.buffer.data() + d.nCur, lpBuf, nMax);
    d.nCur += nMax;
}

// Does nothing on a closed archive, which lets Close be called twice.
void CArchive::Flush() {
    if (!m_pFile)
        return;
    Impl& d = *m_pImpl;
    if (IsStoring()) {
        if (d.nCur > 0) {
            UINT n = static_cast<UINT>(d.nCur);
            // Cleared before the write, so if the file throws, the destructor's later Close does
            // not write the same bytes a second time.
            d.nCur = 0;
            m_pFile->Write(d.buffer.data(), n);
        }
    } else if (d.nMax > d.nCur) {
        // If 4096 bytes were read ahead and 96 used, the file moves back by 4000, to where the
        // archive's reader really stands.
        auto nUnread = static_cast<LONGLONG>(d.nMax - d.nCur);
        d.nCur = d.nMax = 0;
        try {
            m_pFile->Seek(-nUnread, CFile::current);
        } catch (const CFileException&) {
            // A stream that cannot seek keeps its position after the bytes read ahead.
        }
    }
}

// If Flush throws, the file pointer stays set and the destructor will call Close again. The CFile
// itself is not closed.
void CArchive::Close() {
    Flush();
    m_pFile = nullptr;
}

// Drops waiting bytes without writing them and unread bytes without seeking, so a loaded file
// stays where the read-ahead left it.
void CArchive::Abort() {
    m_pImpl->nCur = m_pImpl->nMax = 0;
    m_pFile = nullptr;
}

namespace {

// Shifting makes the byte order independent of the machine: the WORD 0x1234 becomes 34 12. T must
// be unsigned.
template <class T>
void PutLittleEndian(BYTE* p, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<BYTE>(value >> (8 * i));
}

// Each byte is widened to T before the shift; as an int, the upper bytes of a 64-bit value could
// not be shifted into place.
template <class T>
T GetLittleEndian(const BYTE* p) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value = static_cast<T>(value | (static_cast<T>(p[i]) << (8 * i)));
    return value;
}

} // namespace

template <class T>
void CArchive::WriteValue(T value) {
    BYTE bytes[sizeof(T)];
    PutLittleEndian(bytes, value);
    Write(bytes, sizeof(T));
}

template <class T>
T CArchive::ReadValue() {
    CheckLoading();
    BYTE bytes[sizeof(T)];
    ReadExact(bytes, sizeof(T));
    return GetLittleEndian<T>(bytes);
}

CArchive& CArchive::operator<<(BYTE by) {
    WriteValue(by);
    return *this;
}

CArchive& CArchive::operator<<(WORD w) {
    WriteValue(w);
    return *this;
}

CArchive& CArchive::operator<<(DWORD dw) {
    WriteValue(dw);
    return *this;
}

CArchive& CArchive::operator<<(int i) {
    WriteValue(static_cast<DWORD>(i));
    return *this;
}

// The bit pattern is stored as a 64-bit integer, so 1.0 is written as 0x3FF0000000000000 with its
// 3F byte last, and loading restores the exact value.
CArchive& CArchive::operator<<(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    WriteValue(bits);
    return *this;
}

CArchive& CArchive::operator>>(BYTE& by) {
    by = ReadValue<BYTE>();
    return *this;
}

CArchive& CArchive::operator>>(WORD& w) {
    w = ReadValue<WORD>();
    return *this;
}

CArchive& CArchive::operator>>(DWORD& dw) {
    dw = ReadValue<DWORD>();
    return *this;
}

CArchive& CArchive::operator>>(int& i) {
    i = static_cast<int>(ReadValue<DWORD>());
    return *this;
}

CArchive& CArchive::operator>>(double& d) {
    std::uint64_t bits = ReadValue<std::uint64_t>();
    std::memcpy(&d, &bits, sizeof d);
    return *this;
}

// Length 254 is written as FE, 255 as FF FF 00, and 65534 as FF FF FF FE FF 00 00. The middle form
// stops before 0xFFFE because ReadStringLength takes that word for the wide marker.
CArchive& operator<<(CArchive& ar, const CString& str) {
    auto n = static_cast<DWORD>(str.GetLength());
    if (n < 0xFF) {
        ar << static_cast<BYTE>(n);
    } else if (n < 0xFFFE) {
        ar << static_cast<BYTE>(0xFF) << static_cast<WORD>(n);
    } else {
        ar << static_cast<BYTE>(0xFF) << static_cast<WORD>(0xFFFF) << n;
    }
    ar.Write(str.GetString(), n);
    return ar;
}

// Each all-ones value passes on to the next larger field. The bytes FF FE FF 03 announce a wide
// string of 3 characters, so the result counts characters and not bytes when bWide is set.
ULONGLONG CArchive::ReadStringLength(bool& bWide) {
    bWide = false;
    BYTE bLen = ReadValue<BYTE>();
    if (bLen < 0xFF)
        return bLen;
    WORD wLen = ReadValue<WORD>();
    if (wLen == 0xFFFE) {
        // The marker of a string of 16-bit characters; its length follows.
        bWide = true;
        bLen = ReadValue<BYTE>();
        if (bLen < 0xFF)
            return bLen;
        wLen = ReadValue<WORD>();
    }
    if (wLen < 0xFFFF)
        return wLen;
    DWORD dwLen = ReadValue<DWORD>();
    if (dwLen < 0xFFFFFFFF)
        return dwLen;
    return ReadValue<ULONGLONG>();
}

CArchive& operator>>(CArchive& ar, CString& str) {
    bool bWide;
    ULONGLONG nLength = ar.ReadStringLength(bWide);
    std::string bytes;
    if (bWide) {
        // Without this test the doubling could wrap to a small number that ReadBytes would accept.
        if (nLength > std::numeric_limits<ULONGLONG>::max() / 2)
            ar.Fail(CArchiveException::endOfFile);
        ar.ReadBytes(bytes, nLength * 2);
        str = CString(Utf16LeToUtf8(bytes));
    } else {
        ar.ReadBytes(bytes, nLength);
        str = CString(std::move(bytes));
    }
    return ar;
}

// Must run before an index is taken, both storing and loading, so that both sides stop at the same
// count.
void CArchive::CheckCount() const {
    if (m_pImpl->nMapCount >= nMaxMapCount)
        Fail(CArchiveException::badIndex);
}

// Index 5 is written as 0x8005 for a class and 0x0005 for an object. From 0x7FFF on the long form
// is needed: that value is the marker itself, and with the class bit it would read as
// wNewClassTag.
void CArchive::WriteIndex(DWORD nIndex, bool bClass) {
    if (nIndex < wBigObjectTag) {
        *this << static_cast<WORD>(bClass ? (wClassTag | nIndex) : nIndex);
    } else {
        *this << wBigObjectTag << (bClass ? (dwBigClassTag | nIndex) : nIndex);
    }
}

// A class met before is written as its index. A new one gets a record of tag, schema, name length
// and name without terminator, then takes the next index.
void CArchive::WriteClass(const CRuntimeClass* pClassRef) {
    CheckStoring();
    if (!pClassRef || pClassRef->m_wSchema == nNotSerializable || !pClassRef->m_lpszClassName)
        Fail(CArchiveException::badClass);
    Impl& d = *m_pImpl;
    if (auto it = d.storeMap.find(pClassRef); it != d.storeMap.end()) {
        WriteIndex(it->second, true);
        return;
    }
    std::size_t nName = std::strlen(pClassRef->m_lpszClassName);
    if (nName > 0xFFFF)
        Fail(CArchiveException::badClass);
    CheckCount();
    *this << wNewClassTag << static_cast<WORD>(pClassRef->m_wSchema) << static_cast<WORD>(nName);
    Write(pClassRef->m_lpszClassName, static_cast<UINT>(nName));
    d.storeMap[pClassRef] = d.nMapCount++;
}

// On a fresh archive the first object's class takes index 1 and the object 2; a second object of
// that class then starts with 0x8001 and takes the next free index.
void CArchive::WriteObject(const CObject* pOb) {
    CheckStoring();
    Impl& d = *m_pImpl;
    if (!pOb) {
        *this << wNullTag;
        return;
    }
    if (auto it = d.storeMap.find(pOb); it != d.storeMap.end()) {
        WriteIndex(it->second, false);
        return;
    }
    WriteClass(pOb->GetRuntimeClass());
    CheckCount();
    // Entered before Serialize, so that an object which leads back to itself is written as a
    // reference and the recursion ends.
    d.storeMap[pOb] = d.nMapCount++;
    const_cast<CObject*>(pOb)->Serialize(*this);
}

CRuntimeClass* CArchive::ReadClass(const CRuntimeClass* pClassRefRequested, UINT* pSchema,
                                   DWORD* pObTag) {
    CheckLoading();
    Impl& d = *m_pImpl;
    WORD wTag = ReadValue<WORD>();
    // Folds short and long tags into one form with the class flag in bit 31: 0x8005 becomes
    // 0x80000005. wNewClassTag would fold into an ordinary-looking index, so the tests below look
    // at wTag for it.
    DWORD obTag = wTag == wBigObjectTag
                      ? ReadValue<DWORD>()
                      : ((static_cast<DWORD>(wTag & wClassTag) << 16) | (wTag & ~wClassTag));
    if (wTag != wNewClassTag && !(obTag & dwBigClassTag)) {
        // An object tag: null or a back-reference, for ReadObject to resolve.
        if (!pObTag)
            Fail(CArchiveException::badIndex);
        *pObTag = obTag;
        return nullptr;
    }
    CRuntimeClass* pClassRef;
    UINT nSchema;
    if (wTag == wNewClassTag) {
        nSchema = ReadValue<WORD>();
        WORD nName = ReadValue<WORD>();
        std::string name;
        ReadBytes(name, nName);
        // FromName gets a C string, so a name with a NUL inside would be cut and could match a
        // different, shorter class name.
        if (name.find('\0') != std::string::npos)
            Fail(CArchiveException::badClass);
        pClassRef = CRuntimeClass::FromName(name.c_str());
        if (!pClassRef)
            Fail(CArchiveException::badClass);
        // Compared as 16 bits because that is how WriteClass stores the schema.
        if (static_cast<WORD>(pClassRef->m_wSchema) != nSchema)
            Fail(CArchiveException::badSchema);
        CheckCount();
        d.loadArray.push_back({pClassRef, nSchema, nullptr});
        ++d.nMapCount;
    } else {
        DWORD nIndex = obTag & ~dwBigClassTag;
        if (nIndex == 0 || nIndex >= d.loadArray.size() || !d.loadArray[nIndex].pClass)
            Fail(CArchiveException::badIndex);
        pClassRef = d.loadArray[nIndex].pClass;
        nSchema = d.loadArray[nIndex].nSchema;
    }
    if (pClassRefRequested && !pClassRef->IsDerivedFrom(pClassRefRequested))
        Fail(CArchiveException::badClass);
    if (pSchema)
        *pSchema = nSchema;
    if (pObTag)
        *pObTag = obTag;
    return pClassRef;
}

CObject* CArchive::ReadObject(const CRuntimeClass* pClassRefRequested) {
    CheckLoading();
    Impl& d = *m_pImpl;
    UINT nSchema = 0;
    DWORD obTag = 0;
    CRuntimeClass* pClassRef = ReadClass(pClassRefRequested, &nSchema, &obTag);
    if (!pClassRef) {
        if (obTag == wNullTag)
            return nullptr;
        // Refuses indexes not yet given, indexes of classes, and objects dropped after a failed
        // Serialize.
        if (obTag >= d.loadArray.size() || !d.loadArray[obTag].pObject)
            Fail(CArchiveException::badIndex);
        CObject* pOb = d.loadArray[obTag].pObject;
        // ReadClass returns early for an object tag without testing the requested class, so the
        // test is made here on the object itself.
        if (pClassRefRequested && !pOb->IsKindOf(pClassRefRequested))
            Fail(CArchiveException::badClass);
        return pOb;
    }
    if (!pClassRef->m_pfnCreateObject)
        Fail(CArchiveException::badClass);
    if (d.nDepth >= nMaxObjectDepth)
        Fail(CArchiveException::genericException);
    // Holds the object until release at the end, so any exception in between deletes it.
    std::unique_ptr<CObject> pOb(pClassRef->CreateObject());
    if (!pOb)
        Fail(CArchiveException::badClass);
    CheckCount();
    // The index is taken before Serialize so that what the object reads may refer to it.
    const std::size_t nIndex = d.loadArray.size();
    d.loadArray.push_back({nullptr, 0, pOb.get()});
    ++d.nMapCount;
    // Objects read inside this one set their own schema, so the outer value must be put back for
    // the rest of the outer Serialize.
    const UINT nSavedSchema = m_nObjectSchema;
    m_nObjectSchema = nSchema;
    ++d.nDepth;
    try {
        pOb->Serialize(*this);
    } catch (...) {
        // The object and whatever it read are gone: later back-references to them must
        // not find dangling pointers.
        --d.nDepth;
        m_nObjectSchema = nSavedSchema;
        // Entries are emptied but not removed: the indexes already taken keep their meaning, and
        // class entries stay usable.
        for (std::size_t i = nIndex; i < d.loadArray.size(); ++i)
            d.loadArray[i].pObject = nullptr;
        throw;
    }
    --d.nDepth;
    m_nObjectSchema = nSavedSchema;
    return pOb.release();
}

CObject* CArchive::ReadNewObject(const CRuntimeClass* pClassRefRequested) {
    CheckLoading();
    // A new object takes an index; a back-reference takes none.
    const std::size_t nBefore = m_pImpl->loadArray.size();
    CObject* pOb = ReadObject(pClassRefRequested);
    // The object is not deleted before the throw, since it belongs to whoever received it first.
    if (pOb != nullptr && m_pImpl->loadArray.size() == nBefore)
        Fail(CArchiveException::badIndex);
    return pOb;
}

// 65535 no longer fits the short form and is written as FF FF FF FF 00 00.
void CArchive::WriteCount(ULONGLONG nCount) {
    if (nCount < 0xFFFF) {
        *this << static_cast<WORD>(nCount);
        return;
    }
    *this << static_cast<WORD>(0xFFFF);
    if (nCount < 0xFFFFFFFF) {
        *this << static_cast<DWORD>(nCount);
        return;
    }
    *this << static_cast<DWORD>(0xFFFFFFFF);
    WriteValue(nCount);
}

// The count is returned as stored and not compared with Remaining(), so a caller must bound it
// before allocating by it.
ULONGLONG CArchive::ReadCount() {
    WORD wCount = ReadValue<WORD>();
    if (wCount != 0xFFFF)
        return wCount;
    DWORD dwCount = ReadValue<DWORD>();
    if (dwCount != 0xFFFFFFFF)
        return dwCount;
    return ReadValue<ULONGLONG>();
}

CArchive& operator<<(CArchive& ar, const CObject* pOb) {
    ar.WriteObject(pOb);
    return ar;
}

// Accepts an object of any class and may give a back-reference; pOb changes only if the read
// succeeds.
CArchive& operator>>(CArchive& ar, CObject*& pOb) {
    pOb = ar.ReadObject(nullptr);
    return ar;
}
