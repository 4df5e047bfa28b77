#pragma once

#include "Types.h"

// The debug trace. Lines are written to standard error as "FILE(LINE): TEXT" only when the
// environment variable QUORVEL_TRACE is set to a value other than empty or "0", or when a
// host has installed its own sink; otherwise a trace costs one test of a flag. Formats are
// printf's, plus %Ts for a narrow string.
struct QUORVEL_PLATFORM_API CTraceCategory {
    LPCSTR m_lpszName;
};

extern QUORVEL_PLATFORM_API CTraceCategory atlTraceGeneral;
extern QUORVEL_PLATFORM_API bool g_bAfxTraceEnabled;

// A sink receives each trace line with its source file and line; text is the formatted
// message as given (a trailing line feed is kept).
typedef void (*AFX_TRACE_SINK)(LPCSTR lpszFile, int nLine, const CTraceCategory& category,
                               UINT nLevel, LPCSTR lpszText);
// Installs a sink (null restores the standard-error writer); returns the previous one.
QUORVEL_PLATFORM_API AFX_TRACE_SINK AfxSetTraceSink(AFX_TRACE_SINK pfnSink);

QUORVEL_PLATFORM_API void AfxTraceWrite(LPCSTR lpszFile, int nLine, const CTraceCategory& category,
                                        UINT nLevel, LPCSTR lpszFormat, ...);

#define ATLTRACE2(category, level, ...)                                                        \
    do {                                                                                       \
        if (g_bAfxTraceEnabled)                                                                \
            ::AfxTraceWrite(__FILE__, __LINE__, category, level, __VA_ARGS__);                 \
    } while (0)

#define TRACE(...) ATLTRACE2(atlTraceGeneral, 0, __VA_ARGS__)
