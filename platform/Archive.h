#pragma once

#include "File.h"
#include "Object.h"
#include "String.h"

#include <map>
#include <vector>

// CArchive: reads or writes values and objects in the platform's archive byte layout
// (little-endian; strings with a 1, 3 or 7 byte length prefix; objects with class records
// and back-references). Archive contents are untrusted: reading past the end throws
// CArchiveException(endOfFile) and leaves the target unchanged; a length prefix is checked
// against what the file can still supply before anything is allocated; unknown or
// unsuitable classes throw badClass, schema mismatches badSchema, undefined indexes badIndex.
class QUORVEL_PLATFORM_API CArchive {
public:
    enum Mode { store = 0, load = 1, bNoFlushOnDelete = 2, bNoByteSwap = 4 };

    CArchive(CFile* pFile, UINT nMode, int nBufSize = 4096, void* lpBuf = nullptr);
    ~CArchive();

    BOOL IsLoading() const { return (m_nMode & load) ? TRUE : FALSE; }
    BOOL IsStoring() const { return (m_nMode & load) ? FALSE : TRUE; }
    CFile* GetFile() const { return m_pFile; }

    // Read returns the number of bytes read, fewer at the end of the file.
    UINT Read(void* lpBuf, UINT nMax);
    void Write(const void* lpBuf, UINT nMax);
    void Flush();
    void Close();
    void Abort();

    CObject* ReadObject(const CRuntimeClass* pClass);
    void WriteObject(const CObject* pOb);
    CRuntimeClass* ReadClass(const CRuntimeClass* pClassRefRequested = nullptr,
                             UINT* pSchema = nullptr, DWORD* pObTag = nullptr);
    void WriteClass(const CRuntimeClass* pClassRef);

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
    struct Impl;
    Impl* m_pImpl; // owned
    CFile* m_pFile;
    UINT m_nMode;
};
