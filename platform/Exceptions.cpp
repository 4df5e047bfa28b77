/*
 * Turns error causes into readable messages for archive and file exceptions. Each GetErrorMessage
 * picks a fixed sentence by its cause, puts the file name in front when there is one, and hands
 * the result to one shared routine that fits it into the caller's buffer. File errors may also
 * carry an errno value, whose system text is appended. A separate table maps errno values to
 * causes, so code that makes system calls can throw without choosing a cause itself.
 */
#include "platform/Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

IMPLEMENT_DYNAMIC(CException, CObject)
IMPLEMENT_DYNAMIC(CArchiveException, CException)
IMPLEMENT_DYNAMIC(CFileException, CException)

namespace {

// Copies text into the caller's buffer, cut at a character boundary when it does not fit.
BOOL CopyMessage(const CString& text, LPTSTR lpszError, UINT nMaxError, PUINT pnHelpContext) {
    // Cleared before the buffer is checked, so the caller gets a defined value even when the
    // result is FALSE.
    if (pnHelpContext)
        *pnHelpContext = 0;
    // A size of zero must stop here, since nMaxError - 1 below would wrap to a huge count.
    if (!lpszError || nMaxError == 0)
        return FALSE;
    // One byte of the buffer is kept back for the NUL.
    std::size_t n = std::min(static_cast<std::size_t>(text.GetLength()),
                             static_cast<std::size_t>(nMaxError) - 1);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until the first
    // byte left out starts one. With "abé" (4 bytes) and nMaxError 4, n starts at 3, byte 3 is a
    // continuation, n becomes 2 and "ab" is copied.
    if (n < static_cast<std::size_t>(text.GetLength()))
        while (n > 0 &&
               (static_cast<unsigned char>(text.GetAt(static_cast<int>(n))) & 0xC0) == 0x80)
            --n;
    std::memcpy(lpszError, text.GetString(), n);
    lpszError[n] = '\0';
    return TRUE;
}

CString WithName(const CString& strName, const char* pszText) {
    return strName.IsEmpty() ? CString(pszText) : strName + ": " + pszText;
}

} // namespace

// The base class has no text of its own; it blanks the buffer so that a caller who ignores the
// FALSE still reads an empty string.
BOOL CException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, PUINT pnHelpContext) const {
    if (pnHelpContext)
        *pnHelpContext = 0;
    if (lpszError && nMaxError > 0)
        *lpszError = '\0';
    return FALSE;
}

CArchiveException::CArchiveException(int cause, LPCTSTR lpszArchiveName)
    : m_cause(cause), m_strFileName(lpszArchiveName) {}

BOOL CArchiveException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                                        PUINT pnHelpContext) const {
    // Indexed by m_cause, so the order must follow the enum in the header: badIndex is 5 and
    // selects the sixth text. A new cause needs its text at the same place.
    static const char* const texts[] = {
        "No error occurred while accessing the archive.",
        "An unexpected error occurred while accessing the archive.",
        "Tried to write to an archive opened for loading.",
        "Unexpected end of the archive.",
        "Tried to read from an archive opened for storing.",
        "The archive refers to an object or class it has not defined.",
        "The archive holds an object of an unknown or unexpected class.",
        "The archive holds an object of an unsupported version.",
    };
    // m_cause is a public int and can hold any value; one outside the enum, such as -1 or 8, gets
    // the general text instead of reading past the table.
    const char* pszText = (m_cause >= 0 && m_cause <= badSchema) ? texts[m_cause] : texts[1];
    return CopyMessage(WithName(m_strFileName, pszText), lpszError, nMaxError, pnHelpContext);
}

CFileException::CFileException(int cause, LONG lOsError, LPCTSTR lpszFileName)
    : m_cause(cause), m_lOsError(lOsError), m_strFileName(lpszFileName) {}

// Several errno values share one cause, so the mapping cannot be reversed; the exact number
// survives only if the thrower also stores it in m_lOsError.
int CFileException::OsErrorToException(LONG lOsError) {
    switch (lOsError) {
    case 0:
        return none;
    case ENOENT:
        return fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
        return badPath;
    case EMFILE:
    case ENFILE:
        return tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:
        return accessDenied;
    case EBADF:
        return invalidFile;
    case ESPIPE:
        return badSeek;
    case EIO:
        return hardIO;
    case ETXTBSY:
    case EBUSY:
        return sharingViolation;
    case ENOLCK:
    case EDEADLK:
        return lockViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return diskFull;
    default:
        return genericException;
    }
}

BOOL CFileException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, PUINT pnHelpContext) const {
    // Same rule as for the archive texts: one entry for each enum value, in enum order, from none
    // (0) to endOfFile (14).
    static const char* const texts[] = {
        "No error occurred.",
        "An unexpected error occurred.",
        "The file was not found.",
        "The path is not valid.",
        "Too many files are open.",
        "Access to the file was denied.",
        "The file handle is not valid.",
        "The current directory cannot be removed.",
        "The directory is full.",
        "The position in the file cannot be set.",
        "A hardware error occurred while accessing the file.",
        "The file is in use by another process.",
        "A locked region of the file was accessed.",
        "The disk is full.",
        "The end of the file was reached unexpectedly.",
    };
    const char* pszText = (m_cause >= 0 && m_cause <= endOfFile) ? texts[m_cause] : texts[1];
    CString text = WithName(m_strFileName, pszText);
    // Zero and the default of -1 mean there is no system error to describe. With ENOENT and the
    // name a.dat the result reads "a.dat: The file was not found. (No such file or directory)".
    if (m_lOsError > 0) {
        CString detail;
        detail.Format(" (%s)", std::strerror(static_cast<int>(m_lOsError)));
        text += detail;
    }
    return CopyMessage(text, lpszError, nMaxError, pnHelpContext);
}
