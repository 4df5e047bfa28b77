/*
 * Redirects trace output into one shared, mutex-guarded list while an object lives, then puts the
 * previous sink back. The list is static and outlives the object, so lines nobody takes wait for
 * the next Take, whichever capture collected them. Captures that overlap must end in reverse
 * order, or a stale sink is restored.
 */
#pragma once

#include <quorvel/platform.h>

#include <mutex>
#include <string>
#include <vector>

// Collects the platform's trace lines while it lives, as "FILE-NAME(LINE): TEXT" with the
// directory left out and the text as traced, line feed included.
class TraceCapture {
public:
    TraceCapture() { m_pfnPrevious = AfxSetTraceSink(&Sink); }
    ~TraceCapture() { AfxSetTraceSink(m_pfnPrevious); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    static std::vector<std::string> Take() {
        std::vector<std::string> lines;
        std::lock_guard lock(Mutex());
        lines.swap(Lines());
        return lines;
    }

private:
    static void Sink(LPCSTR lpszFile, int nLine, const CTraceCategory& category, UINT nLevel,
                     LPCSTR lpszText) {
        std::string strFile = lpszFile ? lpszFile : "";
        // Without a slash find_last_of gives npos, and npos + 1 is 0, so nothing is erased.
        strFile.erase(0, strFile.find_last_of('/') + 1);
        std::string line = strFile + "(" + std::to_string(nLine) + "): " + lpszText;
        if (&category != &atlTraceGeneral || nLevel != 0)
            line = "[other category or level] " + line;
        std::lock_guard lock(Mutex());
        Lines().push_back(line);
    }
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }

    AFX_TRACE_SINK m_pfnPrevious;
};
