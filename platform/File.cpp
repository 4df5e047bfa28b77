/*
 * Implements binary file access twice behind one interface: over a POSIX descriptor and over a
 * byte vector in memory. The descriptor version wraps each system call, retries interrupted ones
 * where that is sound, and turns errno into a CFileException carrying the file name. Its state is
 * the descriptor, -1 while nothing is open, and the name. The memory version keeps a vector and a
 * position that may lie beyond the end; reads there give nothing, and a write first extends the
 * vector.
 */
#include "platform/File.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

IMPLEMENT_DYNAMIC(CFile, CObject)
IMPLEMENT_DYNAMIC(CMemFile, CFile)

namespace {

[[noreturn]] void ThrowOsError(int nError, const CString& strFileName) {
    throw CFileException(CFileException::OsErrorToException(nError), nError, strFileName);
}

// Only the access bits and the two creation flags have an effect; shareDenyNone and typeBinary are
// accepted and ignored.
int OpenFlagsFor(UINT nOpenFlags) {
    int flags = O_CLOEXEC;
    // The access mode sits in the two lowest bits; modeRead is 0 and so takes the default branch.
    switch (nOpenFlags & 3) {
    case CFile::modeWrite:
        flags |= O_WRONLY;
        break;
    case CFile::modeReadWrite:
        flags |= O_RDWR;
        break;
    default:
        flags |= O_RDONLY;
        break;
    }
    if (nOpenFlags & CFile::modeCreate) {
        flags |= O_CREAT;
        // modeNoTruncate matters only together with modeCreate; without modeCreate an existing
        // file is not truncated anyway.
        if (!(nOpenFlags & CFile::modeNoTruncate))
            flags |= O_TRUNC;
    }
    return flags;
}

} // namespace

CFile::CFile() = default;

CFile::CFile(LPCTSTR lpszFileName, UINT nOpenFlags) {
    // The destructor does not run when this constructor throws, which leaks nothing because Open
    // stores a descriptor only on success.
    CFileException error;
    if (!Open(lpszFileName, nOpenFlags, &error))
        throw error;
}

// A close error is dropped here because a destructor must not throw; call Close first to learn of
// it.
CFile::~CFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

BOOL CFile::Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException* pError) {
    // A file already open is given up first, so after a failed Open the object holds no file at
    // all, not the earlier one.
    Abort();
    auto fail = [&](int nError) {
        if (pError)
            *pError =
                CFileException(CFileException::OsErrorToException(nError), nError, lpszFileName);
        return FALSE;
    };
    // No system call was made, so the error carries -1 and its message gets no system text.
    if (!lpszFileName || !*lpszFileName) {
        if (pError)
            *pError = CFileException(CFileException::badPath, -1, lpszFileName);
        return FALSE;
    }
    int fd;
    // A signal can interrupt open before it finishes, in which case it is tried again. The mode
    // 0666 is reduced by the process's umask when a file is created.
    do
        fd = ::open(lpszFileName, OpenFlagsFor(nOpenFlags), 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(errno);
    // A directory opens for reading on POSIX, but it is not a file.
    struct stat st;
    // m_fd is not set yet, so the descriptor has to be closed here or it would leak. EISDIR is
    // reported as accessDenied.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(EISDIR);
    }
    m_fd = fd;
    m_strFileName = lpszFileName;
    return TRUE;
}

// One read call may deliver less than asked, for instance from a pipe, so the loop goes on until
// nCount bytes are in or the end is reached. With 60 bytes left and nCount 100, the first call
// gives 60, the second 0, and 60 is returned.
UINT CFile::Read(void* lpBuf, UINT nCount) {
    auto* p = static_cast<char*>(lpBuf);
    UINT nDone = 0;
    while (nDone < nCount) {
        ssize_t n = ::read(m_fd, p + nDone, nCount - nDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowOsError(errno, m_strFileName);
        }
        if (n == 0)
            break;
        nDone += static_cast<UINT>(n);
    }
    return nDone;
}

// Partial writes are continued from where they stopped, so a normal return means all nCount bytes
// were accepted. After an exception part of the data may already be in the file.
void CFile::Write(const void* lpBuf, UINT nCount) {
    const auto* p = static_cast<const char*>(lpBuf);
    UINT nDone = 0;
    while (nDone < nCount) {
        ssize_t n = ::write(m_fd, p + nDone, nCount - nDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowOsError(errno, m_strFileName);
        }
        // Without progress the loop would never end, so a zero result is treated as a full disk.
        if (n == 0)
            ThrowOsError(ENOSPC, m_strFileName);
        nDone += static_cast<UINT>(n);
    }
}

ULONGLONG CFile::Seek(LONGLONG lOff, UINT nFrom) {
    // A value of nFrom other than current or end counts from the beginning.
    int whence = nFrom == current ? SEEK_CUR : nFrom == end ? SEEK_END : SEEK_SET;
    off_t n = ::lseek(m_fd, static_cast<off_t>(lOff), whence);
    // The cause is chosen here because OsErrorToException would turn the EINVAL of a negative
    // target into badPath.
    if (n < 0) {
        int nError = errno;
        throw CFileException(nError == EBADF ? CFileException::invalidFile
                                             : CFileException::badSeek,
                             nError, m_strFileName);
    }
    return static_cast<ULONGLONG>(n);
}

ULONGLONG CFile::GetPosition() const {
    // Moving by zero from the current place reports the offset without changing it.
    off_t n = ::lseek(m_fd, 0, SEEK_CUR);
    if (n < 0)
        ThrowOsError(errno, m_strFileName);
    return static_cast<ULONGLONG>(n);
}

ULONGLONG CFile::GetLength() const {
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        ThrowOsError(errno, m_strFileName);
    return static_cast<ULONGLONG>(st.st_size);
}

void CFile::SetLength(ULONGLONG dwNewLen) {
    // Checked before the cast, as off_t is signed and a larger value could turn negative.
    if (dwNewLen > static_cast<ULONGLONG>(std::numeric_limits<off_t>::max()))
        ThrowOsError(EFBIG, m_strFileName);
    int n;
    do
        n = ::ftruncate(m_fd, static_cast<off_t>(dwNewLen));
    while (n != 0 && errno == EINTR);
    if (n != 0)
        ThrowOsError(errno, m_strFileName);
}

void CFile::Flush() {
    // Pipes, terminals and some file systems cannot be synchronised; for them there is
    // nothing to flush, as every Write went straight to the descriptor.
    if (::fdatasync(m_fd) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
        ThrowOsError(errno, m_strFileName);
}

void CFile::Close() {
    if (m_fd < 0)
        return;
    // m_fd is cleared before close, so a failure cannot lead the destructor to close the same
    // number again, when it may already belong to another file. The name stays until close
    // succeeds because the exception needs it.
    int fd = m_fd;
    m_fd = -1;
    // Linux releases the descriptor even when close reports EINTR, so it is not retried.
    if (::close(fd) != 0 && errno != EINTR)
        ThrowOsError(errno, m_strFileName);
    m_strFileName.Empty();
}

void CFile::Abort() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_strFileName.Empty();
}

CMemFile::CMemFile(UINT) {}

CMemFile::CMemFile(const BYTE* lpBuffer, UINT nBufferSize, UINT nGrowBytes) {
    Attach(lpBuffer, nBufferSize, nGrowBytes);
}

CMemFile::~CMemFile() = default;

// The current contents and position are left as they are.
BOOL CMemFile::Open(LPCTSTR lpszFileName, UINT, CFileException* pError) {
    if (pError)
        *pError = CFileException(CFileException::invalidFile, -1, lpszFileName);
    return FALSE;
}

UINT CMemFile::Read(void* lpBuf, UINT nCount) {
    // A seek may have left the position past the end, where the subtraction below would wrap.
    if (m_nPosition >= m_data.size())
        return 0;
    std::size_t n = std::min<std::size_t>(nCount, m_data.size() - m_nPosition);
    std::memcpy(lpBuf, m_data.data() + m_nPosition, n);
    m_nPosition += n;
    return static_cast<UINT>(n);
}

void CMemFile::Write(const void* lpBuf, UINT nCount) {
    if (nCount == 0)
        return;
    // Written as a subtraction so that the test itself cannot overflow.
    if (m_nPosition > m_data.max_size() - nCount)
        throw CFileException(CFileException::diskFull, ENOSPC);
    // With 4 bytes held and the position at 10, writing 2 bytes resizes to 12 and leaves bytes 4
    // to 9 zero. Growth can move the storage, so pointers into GetData() do not survive it.
    if (m_nPosition + nCount > m_data.size())
        m_data.resize(m_nPosition + nCount);
    std::memcpy(m_data.data() + m_nPosition, lpBuf, nCount);
    m_nPosition += nCount;
}

ULONGLONG CMemFile::Seek(LONGLONG lOff, UINT nFrom) {
    LONGLONG nBase = nFrom == current ? static_cast<LONGLONG>(m_nPosition)
                     : nFrom == end   ? static_cast<LONGLONG>(m_data.size())
                                      : 0;
    // The base is never negative, so a negative offset cannot overflow the sum and only a positive
    // one needs the limit test. With 10 bytes, Seek(-3, end) gives 7 and Seek(-11, end) throws,
    // leaving the position alone.
    if ((lOff < 0 && nBase + lOff < 0) ||
        (lOff > 0 && lOff > std::numeric_limits<LONGLONG>::max() - nBase))
        throw CFileException(CFileException::badSeek, EINVAL);
    m_nPosition = static_cast<std::size_t>(nBase + lOff);
    return m_nPosition;
}

ULONGLONG CMemFile::GetPosition() const {
    return m_nPosition;
}

ULONGLONG CMemFile::GetLength() const {
    return m_data.size();
}

void CMemFile::SetLength(ULONGLONG dwNewLen) {
    m_data.resize(static_cast<std::size_t>(dwNewLen));
    // Shortening pulls the position back to the new end, unlike CFile, where ftruncate leaves the
    // offset in place.
    if (m_nPosition > m_data.size())
        m_nPosition = m_data.size();
}

void CMemFile::Flush() {}

void CMemFile::Close() {
    // Swapping with an empty vector releases the memory, which clear() would keep as capacity.
    std::vector<BYTE>().swap(m_data);
    m_nPosition = 0;
}

void CMemFile::Abort() {
    Close();
}

void CMemFile::Attach(const BYTE* lpBuffer, UINT nBufferSize, UINT) {
    // A null buffer gives an empty file whatever nBufferSize says.
    if (lpBuffer)
        m_data.assign(lpBuffer, lpBuffer + nBufferSize);
    else
        m_data.clear();
    m_nPosition = 0;
}
