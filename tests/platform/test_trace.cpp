/*
 * Checks the trace output along its two routes: to a sink set with AfxSetTraceSink, or to standard
 * error as "file(line): text". The macros do nothing while g_bAfxTraceEnabled is false; setting a
 * sink turns it on, and removing the sink brings back the state chosen at load. RecordingSink
 * gathers calls in g_received, and StderrCapture redirects the real file descriptor, so output is
 * seen however it is written. The TraceTest cases need tracing to be off at start.
 */
#include "platform/Trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// One call of the sink. The texts are copied, so they do not depend on the caller's buffers; the
// category is kept as an address to check its identity.
struct Received {
    std::string file;
    int line;
    const CTraceCategory* category;
    UINT level;
    std::string text;
};
// Global because the sink is a plain function and cannot carry state. It has no lock, so record
// from one thread only.
std::vector<Received> g_received;

void RecordingSink(LPCSTR lpszFile, int nLine, const CTraceCategory& category, UINT nLevel,
                   LPCSTR lpszText) {
    g_received.push_back({lpszFile, nLine, &category, nLevel, lpszText});
}

// Sends standard error to a temporary file while it lives, and gives what was written.
class StderrCapture {
public:
    StderrCapture() {
        // Text still buffered from before must go to the real standard error, not into the
        // capture.
        std::fflush(stderr);
        m_file = std::tmpfile();
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture() {
        Restore();
        std::fclose(m_file);
    }
    // Ends the capture before reading, so later output goes to the real standard error again.
    std::string Text() {
        Restore();
        std::string out;
        // The redirected descriptor shares its position with m_file, so after the writes it stands
        // at the end.
        std::rewind(m_file);
        for (int c; (c = std::fgetc(m_file)) != EOF;)
            out += static_cast<char>(c);
        return out;
    }

private:
    // Runs from both Text and the destructor; setting m_saved to -1 makes the second call do
    // nothing.
    void Restore() {
        if (m_saved >= 0) {
            // Must come before the switch back, or buffered text would miss the file.
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    std::FILE* m_file;
    int m_saved;
};

TEST(TraceTest, OffByDefaultAndPrintsNothing) {
    ASSERT_FALSE(g_bAfxTraceEnabled) << "run with QUORVEL_TRACE unset or empty";
    StderrCapture capture;
    TRACE("should not appear %d\n", 1);
    ATLTRACE2(atlTraceGeneral, 0, "nor this\n");
    EXPECT_EQ(capture.Text(), "");
}

TEST(TraceTest, SinkReceivesTheFormattedText) {
    g_received.clear();
    EXPECT_EQ(AfxSetTraceSink(RecordingSink), nullptr);
    EXPECT_TRUE(g_bAfxTraceEnabled);
    // The TRACE call has to stay on the very next line for this number to be right.
    const int nLine = __LINE__ + 1;
    TRACE("Quorvel.DLL Initializing!\n");
    // %Ts formats a string like %s, while in "100%%Ts" the doubled percent sign is consumed first
    // and leaves "%Ts" as text. 2.25 is exact in binary and rounds to the even digit, giving "
    // 2.2" in width 5.
    ATLTRACE2(atlTraceGeneral, 2, "%Ts=%d, %s, %5.1f, 100%%Ts", "x", 42, "plain", 2.25);
    TRACE("%-4Ts|%.2Ts|", "ab", "wxyz");
    EXPECT_EQ(AfxSetTraceSink(nullptr), RecordingSink);
    EXPECT_FALSE(g_bAfxTraceEnabled);
    TRACE("after removal\n");

    // The fourth call came after the sink was removed and must not be here. Fatal, because the
    // entries are indexed below.
    ASSERT_EQ(g_received.size(), 3u);
    EXPECT_EQ(g_received[0].text, "Quorvel.DLL Initializing!\n");
    EXPECT_EQ(g_received[0].file, __FILE__);
    EXPECT_EQ(g_received[0].line, nLine);
    EXPECT_EQ(g_received[0].category, &atlTraceGeneral);
    EXPECT_EQ(g_received[0].level, 0u);
    EXPECT_EQ(g_received[1].text, "x=42, plain,   2.2, 100%Ts");
    EXPECT_EQ(g_received[1].level, 2u);
    EXPECT_EQ(g_received[2].text, "ab  |wx|");
}

TEST(TraceTest, StandardErrorLinesAreFileLineText) {
    StderrCapture capture;
    AfxTraceWrite("dllmain.cpp", 12, atlTraceGeneral, 0, "Quorvel.DLL Terminating!\n");
    // A missing line feed is added, whereas the line above already ends in one and does not get a
    // second.
    AfxTraceWrite("a.cpp", 3, atlTraceGeneral, 0, "no line feed %Ts", "here");
    AfxTraceWrite("b.cpp", 4, atlTraceGeneral, 0, "%s", std::string(2000, 'L').c_str());
    EXPECT_EQ(capture.Text(), "dllmain.cpp(12): Quorvel.DLL Terminating!\n"
                              "a.cpp(3): no line feed here\n"
                              "b.cpp(4): " +
                                  std::string(2000, 'L') + "\n");
}

TEST(TraceTest, LinesFromSeveralThreadsStayWhole) {
    StderrCapture capture;
    const int nThreads = 8, nLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t)
        threads.emplace_back([t] {
            // The thread number is also passed as the line number, so the prefix of a line can be
            // checked against its text.
            for (int i = 0; i < nLines; ++i)
                AfxTraceWrite("t.cpp", t, atlTraceGeneral, 0, "thread %d line %d %s\n", t, i,
                              std::string(100, static_cast<char>('a' + t)).c_str());
        });
    // All writers must finish before Text puts standard error back.
    for (std::thread& thread : threads)
        thread.join();
    std::istringstream lines(capture.Text());
    std::set<std::pair<int, int>> seen;
    for (std::string line; std::getline(lines, line);) {
        int nFileLine = -1, nThread = -2, nIndex = -1, nPrefix = 0;
        // The %n does not count towards the 3 conversions; it stores where the run of 100 letters
        // begins.
        ASSERT_EQ(std::sscanf(line.c_str(), "t.cpp(%d): thread %d line %d %n", &nFileLine, &nThread,
                              &nIndex, &nPrefix),
                  3)
            << line;
        EXPECT_EQ(nFileLine, nThread) << line;
        EXPECT_EQ(line.substr(static_cast<std::size_t>(nPrefix)),
                  std::string(100, static_cast<char>('a' + nThread)))
            << line;
        seen.insert({nThread, nIndex});
    }
    // 8 threads with 200 lines each give 1600 distinct pairs; a lost line would make the set
    // smaller.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(nThreads * nLines));
}

// Run by CTest with QUORVEL_TRACE set to a value and QUORVEL_TEST_EXPECT_TRACE saying
// whether that value turns the trace on.
TEST(TraceEnvironmentTest, FlagFollowsQuorvelTraceAtLoad) {
    const char* expect = std::getenv("QUORVEL_TEST_EXPECT_TRACE");
    if (!expect)
        GTEST_SKIP() << "QUORVEL_TEST_EXPECT_TRACE is not set";
    const bool expected = std::string(expect) == "1";
    EXPECT_EQ(g_bAfxTraceEnabled, expected);
    AfxSetTraceSink(RecordingSink);
    EXPECT_TRUE(g_bAfxTraceEnabled);
    AfxSetTraceSink(nullptr);
    // Removing the sink returns to the value from the environment, which may be true, rather than
    // simply turning the trace off.
    EXPECT_EQ(g_bAfxTraceEnabled, expected);
}

} // namespace
