#pragma once

// What the targets that run the quorvel tool in process need around its standard streams.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

// A file in memory holding bytes, or receiving them.
inline int MemoryFile(const std::string& bytes) {
    const int fd = ::memfd_create("tool", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// Everything a memory file holds.
inline std::string ReadBack(int fd) {
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// The sanitizers' call, weak: the ordinary tests replay the corpora without them.
extern "C" [[gnu::weak]] void __sanitizer_set_report_fd(void* fd);

// The process's standard streams while the tool runs in it: input given, output and errors
// caught, and the real ones back afterwards. Sanitizer reports keep going to the real standard
// error meanwhile.
class ToolStreams {
public:
    explicit ToolStreams(const std::string& input)
        : m_in(MemoryFile(input)), m_out(MemoryFile("")), m_err(MemoryFile("")) {
        static const int nRealErr = SaveRealStreams();
        (void)nRealErr;
        ::dup2(m_in, STDIN_FILENO);
        ::dup2(m_out, STDOUT_FILENO);
        ::dup2(m_err, STDERR_FILENO);
        std::clearerr(stdin);
    }
    ~ToolStreams() {
        for (int fd : {m_in, m_out, m_err})
            ::close(fd);
    }
    ToolStreams(const ToolStreams&) = delete;
    ToolStreams& operator=(const ToolStreams&) = delete;

    // Puts the real streams back; out and err receive what the tool wrote.
    void Finish(std::string& out, std::string& err) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(RealOut(), STDOUT_FILENO);
        ::dup2(RealErr(), STDERR_FILENO);
        out = ReadBack(m_out);
        err = ReadBack(m_err);
    }

private:
    static int& RealOut() {
        static int fd = -1;
        return fd;
    }
    static int& RealErr() {
        static int fd = -1;
        return fd;
    }
    static int SaveRealStreams() {
        RealOut() = ::dup(STDOUT_FILENO);
        RealErr() = ::dup(STDERR_FILENO);
        if (__sanitizer_set_report_fd != nullptr)
            __sanitizer_set_report_fd(
                reinterpret_cast<void*>(static_cast<std::intptr_t>(RealErr())));
        return RealErr();
    }

    int m_in;
    int m_out;
    int m_err;
};
