#pragma once

#include "platform/Exceptions.h"
#include "platform/String.h"

#include <vector>

// CFile: a binary file on a POSIX file descriptor (opened close-on-exec). Open returns FALSE
// on failure (and fills *pError); the constructor that opens throws CFileException; Read at
// the end returns 0; Read, Write, Seek, GetPosition, GetLength, SetLength, Flush and Close
// failures throw CFileException, also on a file that is not open. modeCreate truncates an
// existing file unless modeNoTruncate is given. The destructor closes the file and never
// throws.
class QUORVEL_PLATFORM_API CFile : public CObject {
    DECLARE_DYNAMIC(CFile)
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareDenyNone = 0x0040,
        modeNoTruncate = 0x2000,
        modeCreate = 0x1000,
        typeBinary = 0x8000
    };
    enum SeekPosition : UINT { begin = 0, current = 1, end = 2 };

    CFile();
    CFile(LPCTSTR lpszFileName, UINT nOpenFlags);
    ~CFile() override;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    virtual BOOL Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException* pError = nullptr);
    virtual UINT Read(void* lpBuf, UINT nCount);
    virtual void Write(const void* lpBuf, UINT nCount);
    virtual ULONGLONG Seek(LONGLONG lOff, UINT nFrom);
    ULONGLONG SeekToEnd() { return Seek(0, end); }
    void SeekToBegin() { Seek(0, begin); }
    virtual ULONGLONG GetPosition() const;
    virtual ULONGLONG GetLength() const;
    virtual void SetLength(ULONGLONG dwNewLen);
    virtual void Flush();
    virtual void Close();
    virtual void Abort();
    CString GetFilePath() const { return m_strFileName; }

protected:
    int m_fd = -1;
    CString m_strFileName;
};

// CMemFile: a file in memory that grows as it is written. Writing after a seek beyond the
// end fills the gap with zeros; a seek before the start throws CFileException(badSeek).
// Open on a name returns FALSE (a memory file has no name); Close and Abort empty it. The
// memory grows geometrically, so nGrowBytes is accepted and not needed.
class QUORVEL_PLATFORM_API CMemFile : public CFile {
    DECLARE_DYNAMIC(CMemFile)
public:
    explicit CMemFile(UINT nGrowBytes = 1024);
    // A file over a copy of the given bytes, positioned at the start.
    CMemFile(const BYTE* lpBuffer, UINT nBufferSize, UINT nGrowBytes = 0);
    ~CMemFile() override;

    BOOL Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException* pError = nullptr) override;
    UINT Read(void* lpBuf, UINT nCount) override;
    void Write(const void* lpBuf, UINT nCount) override;
    ULONGLONG Seek(LONGLONG lOff, UINT nFrom) override;
    ULONGLONG GetPosition() const override;
    ULONGLONG GetLength() const override;
    void SetLength(ULONGLONG dwNewLen) override;
    void Flush() override;
    void Close() override;
    void Abort() override;

    // Replaces the contents by a copy of the given bytes, positioned at the start.
    void Attach(const BYTE* lpBuffer, UINT nBufferSize, UINT nGrowBytes = 0);
    // The current contents.
    const std::vector<BYTE>& GetData() const { return m_data; }

private:
    std::vector<BYTE> m_data;
    std::size_t m_nPosition = 0;
};
