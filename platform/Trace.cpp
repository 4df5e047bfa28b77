/*
 * Turns a printf-style call into one trace line and hands it to the installed sink or, without
 * one, to standard error. AfxTraceWrite formats the text first and then picks the receiver. The
 * environment setting is read once at load; AfxSetTraceSink combines it with the presence of a
 * sink to set the flag that the trace macros test.
 */
#include "platform/Trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

namespace {

bool EnvironmentWantsTrace() {
    const char* psz = std::getenv("QUORVEL_TRACE");
    return psz && *psz && std::strcmp(psz, "0") != 0;
}

// Read once at load: the trace costs a flag test, never a getenv.
const bool g_bEnvironmentTrace = EnvironmentWantsTrace();

std::atomic<AFX_TRACE_SINK> g_pfnSink{nullptr};

// %Ts, the platform's string of its own character type, is %s for narrow strings.
std::string TranslateFormat(const char* pszFormat) {
    std::string out;
    for (const char* p = pszFormat; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == '%') {
            out += *p++;
            continue;
        }
        // Copies flags, width, precision and length modifiers unchanged, so "%-10Ts" becomes
        // "%-10s". A T that is not followed by s stays in the format.
        while (*p && std::strchr("-+ #0'123456789.*hlLqjzt", *p))
            out += *p++;
        if (*p == 'T' && p[1] == 's')
            ++p;
    }
    return out;
}

std::string FormatV(const char* pszFormat, va_list args) {
    const std::string format = TranslateFormat(pszFormat ? pszFormat : "");
    // The first vsnprintf uses up args, so a second pass for a long text needs its own copy.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format.c_str(), args);
    std::string text;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        // vsnprintf also writes a NUL: for n = 600 the buffer takes 601 bytes and is then cut back
        // to 600. A negative n, a formatting error, leaves the text empty.
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format.c_str(), copy);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(copy);
    return text;
}

// One write(2) a line under one lock, so lines of several threads never interleave.
void WriteToStandardError(LPCSTR lpszFile, int nLine, const std::string& text) {
    std::string line =
        std::string(lpszFile ? lpszFile : "") + "(" + std::to_string(nLine) + "): " + text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    // Never destroyed: modules trace their unload while the process's statics go away.
    static std::mutex& mutex = *new std::mutex;
    std::lock_guard lock(mutex);
    for (std::size_t nDone = 0; nDone < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + nDone, line.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        // A failed write drops the rest of the line; there is nowhere left to report it.
        if (n <= 0)
            return;
        nDone += static_cast<std::size_t>(n);
    }
}

} // namespace

CTraceCategory atlTraceGeneral = {"atlTraceGeneral"};

// Initialised after g_bEnvironmentTrace, which stands above it in the same file, so it sees the
// value read from the environment.
std::atomic<bool> g_bAfxTraceEnabled{g_bEnvironmentTrace};

AFX_TRACE_SINK AfxSetTraceSink(AFX_TRACE_SINK pfnSink) {
    AFX_TRACE_SINK pfnPrevious = g_pfnSink.exchange(pfnSink);
    // Removing the sink does not turn the trace off when the environment asked for it.
    g_bAfxTraceEnabled = pfnSink != nullptr || g_bEnvironmentTrace;
    return pfnPrevious;
}

void AfxTraceWrite(LPCSTR lpszFile, int nLine, const CTraceCategory& category, UINT nLevel,
                   LPCSTR lpszFormat, ...) {
    va_list args;
    va_start(args, lpszFormat);
    const std::string text = FormatV(lpszFormat, args);
    va_end(args);
    if (AFX_TRACE_SINK pfnSink = g_pfnSink.load())
        pfnSink(lpszFile, nLine, category, nLevel, text.c_str());
    else
        WriteToStandardError(lpszFile, nLine, text);
}
