#pragma once

#include "platform/Types.h"

#include <atomic>

// The debug trace. Lines are written to standard error as "FILE(LINE): TEXT" only when the
// environment variable QUORVEL_TRACE is set to a value other than empty or "0" when the
// platform library is loaded, or while a host has installed its own sink; otherwise a trace
// costs one test of a flag. Formats are printf's, plus %Ts for a narrow string. Lines from
// several threads are written whole, one at a time.
struct QUORVEL_PLATFORM_API CTraceCategory {
    LPCSTR m_lpszName;
};

extern QUORVEL_PLATFORM_API CTraceCategory atlTraceGeneral;
extern QUORVEL_PLATFORM_API std::atomic<bool> g_bAfxTraceEnabled;

// A sink receives each trace line with its source file and line; text is the formatted
// message as given (a trailing line feed is kept).
typedef void (*AFX_TRACE_SINK)(LPCSTR lpszFile, int nLine, const CTraceCategory& category,
                               UINT nLevel, LPCSTR lpszText);
// Installs a sink, which turns the trace on; null restores the standard-error writer and
// the setting of QUORVEL_TRACE. Returns the previous sink (null for the standard-error
// writer).
QUORVEL_PLATFORM_API AFX_TRACE_SINK AfxSetTraceSink(AFX_TRACE_SINK pfnSink);

// Formats and writes one line, whatever g_bAfxTraceEnabled says; the macros test it first.
// The standard-error writer adds a line feed to a text that does not end with one.
QUORVEL_PLATFORM_API void AfxTraceWrite(LPCSTR lpszFile, int nLine, const CTraceCategory& category,
                                        UINT nLevel, LPCSTR lpszFormat, ...);

#define ATLTRACE2(category, level, ...)                                                            \
    do {                                                                                           \
        if (g_bAfxTraceEnabled.load(std::memory_order_relaxed))                                    \
            ::AfxTraceWrite(__FILE__, __LINE__, category, level, __VA_ARGS__);                     \
    } while (0)

#define TRACE(...) ATLTRACE2(atlTraceGeneral, 0, __VA_ARGS__)
