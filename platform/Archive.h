#pragma once

#include "platform/File.h"
#include "platform/Object.h"
#include "platform/String.h"

// CArchive: reads or writes values and objects in the platform's archive byte layout
// (little-endian; strings with a 1, 3 or 7 byte length prefix; objects with class records
// and back-references). Archive contents are untrusted: reading past the end throws
// CArchiveException(endOfFile) and leaves the target unchanged; a length prefix is checked
// against what the file can still supply before anything is allocated; unknown or
// unsuitable classes throw badClass, schema mismatches badSchema, undefined indexes badIndex.
// Writing to a loading archive throws readOnly, reading from a storing one writeOnly, and
// any use after Close or Abort genericException. Storing a class that is not serialisable
// (schema 0xFFFF) throws badClass, since no archive could read it back.
//
// The archive buffers what it reads and writes (lpBuf is not used; the archive keeps its
// own buffer of nBufSize bytes). Flush and Close write out a storing archive's buffer, and
// give a loading archive's unread bytes back to the file by seeking. The destructor closes
// the archive unless bNoFlushOnDelete is set; call Close to see the errors of that last
// write, which the destructor cannot throw.
class QUORVEL_PLATFORM_API CArchive {
public:
    enum Mode { store = 0, load = 1, bNoFlushOnDelete = 2, bNoByteSwap = 4 };

    CArchive(CFile* pFile, UINT nMode, int nBufSize = 4096, void* lpBuf = nullptr);
    ~CArchive();
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    BOOL IsLoading() const { return (m_nMode & load) ? TRUE : FALSE; }
    BOOL IsStoring() const { return (m_nMode & load) ? FALSE : TRUE; }
    CFile* GetFile() const { return m_pFile; }

    // Read returns the number of bytes read, fewer at the end of the file.
    UINT Read(void* lpBuf, UINT nMax);
    void Write(const void* lpBuf, UINT nMax);
    void Flush();
    void Close();
    void Abort();

    // Reads an object written by WriteObject: null, a new object of a class derived from
    // pClass (when pClass is given), or a back-reference to an object read before from this
    // archive. A new object whose Serialize throws is deleted before the exception passes
    // on. Objects read inside the Serialize of others nest at most 256 deep; a deeper one
    // throws genericException.
    //
    // Ownership: the caller owns each new object, and a back-reference gives the very
    // pointer that an earlier ReadObject gave (WriteObject writes an object met a second
    // time as such a reference, and a crafted archive can hold one anywhere). So two calls
    // may return the same object: a caller that deletes what it reads must delete each
    // distinct pointer once (collect them, or use ReadNewObject), or it frees one object
    // twice.
    CObject* ReadObject(const CRuntimeClass* pClass);
    // ReadObject that refuses a back-reference with badIndex: the object given is null or
    // new, so the caller is its only owner.
    CObject* ReadNewObject(const CRuntimeClass* pClass);
    void WriteObject(const CObject* pOb);
    CRuntimeClass* ReadClass(const CRuntimeClass* pClassRefRequested = nullptr,
                             UINT* pSchema = nullptr, DWORD* pObTag = nullptr);
    void WriteClass(const CRuntimeClass* pClassRef);

    // A count as collections write it: 16 bits below 0xFFFF, else 0xFFFF and 32 bits (and
    // reading also takes 0xFFFFFFFF followed by 64 bits).
    void WriteCount(ULONGLONG nCount);
    ULONGLONG ReadCount();

    CArchive& operator<<(BYTE by);
    CArchive& operator<<(WORD w);
    CArchive& operator<<(DWORD dw);
    CArchive& operator<<(int i);
    CArchive& operator<<(double d);
    CArchive& operator>>(BYTE& by);
    CArchive& operator>>(WORD& w);
    CArchive& operator>>(DWORD& dw);
    CArchive& operator>>(int& i);
    CArchive& operator>>(double& d);

    friend QUORVEL_PLATFORM_API CArchive& operator<<(CArchive& ar, const CString& str);
    friend QUORVEL_PLATFORM_API CArchive& operator>>(CArchive& ar, CString& str);
    friend QUORVEL_PLATFORM_API CArchive& operator<<(CArchive& ar, const CObject* pOb);
    friend QUORVEL_PLATFORM_API CArchive& operator>>(CArchive& ar, CObject*& pOb);

    // The schema of the object being read, for its Serialize.
    UINT m_nObjectSchema = 0xFFFFFFFF;

private:
    [[noreturn]] void Fail(int nCause) const;
    void CheckLoading() const;
    void CheckStoring() const;
    void CheckCount() const;
    // Reads exactly nCount bytes or throws endOfFile.
    void ReadExact(void* lpBuf, UINT nCount);
    // The bytes the file can still supply, counting those read ahead into the buffer.
    ULONGLONG Remaining() const;
    // Reads nCount bytes into out, refusing a count larger than Remaining() before
    // allocating; out is assigned only after the whole read.
    void ReadBytes(std::string& out, ULONGLONG nCount);
    ULONGLONG ReadStringLength(bool& bWide);
    void WriteIndex(DWORD nIndex, bool bClass);
    template <class T>
    void WriteValue(T value);
    template <class T>
    T ReadValue();

    struct Impl;
    Impl* m_pImpl; // owned
    CFile* m_pFile;
    UINT m_nMode;
};
