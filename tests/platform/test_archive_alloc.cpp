// Reading a huge length prefix from a tiny archive must fail before anything of that size
// is allocated. This executable replaces the global allocation functions to see the
// largest request made while an archive is read.
#include "ArchiveTestSupport.h"

#include "../ReplacedAllocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<std::size_t> g_nLargest{0};

} // namespace

void* allocation::Allocate(std::size_t n) {
    std::size_t nLargest = g_nLargest.load();
    while (n > nLargest && !g_nLargest.compare_exchange_weak(nLargest, n)) {
    }
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void allocation::Release(void* p) noexcept {
    std::free(p);
}

namespace {

const char* const kHugePrefixes[] = {
    "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 41 42",
    "FF FF FF FE FF FF FF 41 42",
    "FF FF FF 00 00 00 10 41 42",
    "FF FE FF FF FF FF FE FF FF 7F 41 00",
};

TEST(ArchiveAllocationTest, HugeLengthPrefixAllocatesNothingLarge) {
    for (const char* hex : kHugePrefixes) {
        const Bytes bytes = FromHex(hex);
        CMemFile file(bytes.data(), static_cast<UINT>(bytes.size()));
        CArchive ar(&file, CArchive::load);
        CString s("keep");
        g_nLargest = 0;
        EXPECT_EQ(CauseOf([&] { ar >> s; }), CArchiveException::endOfFile) << hex;
        EXPECT_LT(g_nLargest.load(), 64u * 1024) << hex;
        EXPECT_EQ(s, "keep") << hex;
    }
}

// A pipe cannot tell its length: memory grows only with what arrives, then the end of the
// stream is the end of the archive.
TEST(ArchiveAllocationTest, HugeLengthPrefixFromAPipe) {
    for (const char* hex : kHugePrefixes) {
        const Bytes bytes = FromHex(hex);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds[1]);
        CFile file;
        ASSERT_TRUE(
            file.Open(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), CFile::modeRead));
        ::close(fds[0]);
        CString s("keep");
        g_nLargest = 0;
        {
            CArchive ar(&file, CArchive::load);
            EXPECT_EQ(CauseOf([&] { ar >> s; }), CArchiveException::endOfFile) << hex;
        }
        EXPECT_LE(g_nLargest.load(), 256u * 1024) << hex;
        EXPECT_EQ(s, "keep") << hex;
    }
}

// A prefix of 2^31-1 bytes followed by 4 MiB: the string grows with the bytes that arrive
// (a single block at most twice their size), and the end of the stream is endOfFile.
TEST(ArchiveAllocationTest, LyingPrefixCostsOnlyWhatThePipeDelivers) {
    constexpr std::size_t nDelivered = 4u << 20;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([fd = fds[1]] {
        Bytes bytes = FromHex("FF FF FF FF FF FF 7F");
        bytes.resize(bytes.size() + nDelivered, 'a');
        for (std::size_t nDone = 0; nDone < bytes.size();) {
            ssize_t n = ::write(fd, bytes.data() + nDone, bytes.size() - nDone);
            if (n <= 0)
                break;
            nDone += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    CFile file;
    ASSERT_TRUE(file.Open(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), CFile::modeRead));
    ::close(fds[0]);
    CString s("keep");
    g_nLargest = 0;
    {
        CArchive ar(&file, CArchive::load);
        EXPECT_EQ(CauseOf([&] { ar >> s; }), CArchiveException::endOfFile);
    }
    writer.join();
    EXPECT_GE(g_nLargest.load(), nDelivered / 2);
    EXPECT_LE(g_nLargest.load(), 2 * nDelivered + (64u << 10));
    EXPECT_EQ(s, "keep");
}

} // namespace
