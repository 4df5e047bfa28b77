/*
 * Checks CFile against real files in a temporary directory, CMemFile in memory, and the messages
 * of the exception classes. The FileTest fixture gives each test a directory of its own, and tests
 * build their paths with Path, so they do not see each other's files. Contents written through one
 * file object are often read back through another, which shows what really reached the disk.
 */
#include "ArchiveTestSupport.h"
#include "platform/File.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A fresh directory for the files of one test, removed afterwards.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quorvel-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    std::string m_dir;
};

class CProbeFile : public CFile {
public:
    int Descriptor() const { return m_fd; }
};

std::string ReadAll(CFile& file) {
    std::string out;
    // The small buffer makes longer files take several reads: 11 bytes arrive as 7 and 4, and the
    // 0 after them ends the loop. Reading starts at the current position, so callers seek first.
    char buffer[7];
    for (UINT n; (n = file.Read(buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    return out;
}

TEST_F(FileTest, WriteSeekReadAndLength) {
    const std::string path = Path("data.bin");
    {
        CFile file(path.c_str(), CFile::modeCreate | CFile::modeReadWrite);
        file.Write("hello world", 11);
        EXPECT_EQ(file.GetLength(), 11u);
        EXPECT_EQ(file.GetPosition(), 11u);
        // Five back from length 11 is position 6, where "world" starts.
        EXPECT_EQ(file.Seek(-5, CFile::end), 6u);
        EXPECT_EQ(ReadAll(file), "world");
        file.SeekToBegin();
        EXPECT_EQ(ReadAll(file), "hello world");
        char c;
        EXPECT_EQ(file.Read(&c, 1), 0u);
        file.SetLength(5);
        EXPECT_EQ(file.GetLength(), 5u);
        EXPECT_EQ(file.GetFilePath(), path.c_str());
        file.Flush();
        file.Close();
    }
    CFile reader;
    ASSERT_TRUE(reader.Open(path.c_str(), CFile::modeRead));
    EXPECT_EQ(ReadAll(reader), "hello");
}

TEST_F(FileTest, CreateTruncatesUnlessNoTruncate) {
    const std::string path = Path("t.txt");
    // The temporary is destroyed at the end of the statement, which closes the file before it is
    // opened again.
    CFile(path.c_str(), CFile::modeCreate | CFile::modeWrite).Write("abcdef", 6);
    {
        CFile file(path.c_str(), CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite);
        EXPECT_EQ(file.GetLength(), 6u);
        EXPECT_EQ(ReadAll(file), "abcdef");
    }
    CFile file(path.c_str(), CFile::modeCreate | CFile::modeReadWrite);
    EXPECT_EQ(file.GetLength(), 0u);
}

TEST_F(FileTest, DescriptorsAreClosedOnExec) {
    CProbeFile file;
    ASSERT_TRUE(file.Open(Path("c").c_str(), CFile::modeCreate | CFile::modeWrite));
    // Without FD_CLOEXEC a program started by exec would inherit the descriptor.
    int flags = ::fcntl(file.Descriptor(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(FileTest, OpenFailuresReportTheCause) {
    struct Case {
        std::string path;
        UINT flags;
        int cause;
    };
    // modeCreate makes the file but not a missing parent directory, so missing/below is
    // fileNotFound. A directory must be refused even though POSIX open accepts one for reading.
    const Case cases[] = {
        {Path("missing"), CFile::modeRead, CFileException::fileNotFound},
        {Path("missing/below"), CFile::modeCreate | CFile::modeWrite, CFileException::fileNotFound},
        {m_dir, CFile::modeRead, CFileException::accessDenied},
        {"", CFile::modeRead, CFileException::badPath},
    };
    for (const Case& c : cases) {
        CFile file;
        CFileException error;
        EXPECT_FALSE(file.Open(c.path.c_str(), c.flags, &error)) << c.path;
        EXPECT_EQ(error.m_cause, c.cause) << c.path;
        char message[200];
        EXPECT_TRUE(error.GetErrorMessage(message, sizeof message)) << c.path;
        EXPECT_GT(std::strlen(message), 0u) << c.path;
    }
    try {
        // A constructor cannot return false as Open does, so it reports the same cause by
        // throwing.
        CFile file(Path("missing").c_str(), CFile::modeRead);
        ADD_FAILURE() << "opening a missing file did not throw";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, CFileException::fileNotFound);
        EXPECT_EQ(e.m_lOsError, ENOENT);
    }
    CFile closed;
    EXPECT_THROW(closed.Write("x", 1), CFileException);
    EXPECT_THROW(closed.GetLength(), CFileException);
}

TEST_F(FileTest, ArchiveRoundTripThroughAFile) {
    const std::string path = Path("archive.bin");
    const CString text('t', 5000);
    {
        CFile file(path.c_str(), CFile::modeCreate | CFile::modeWrite);
        // Each round stores 4 + 3 + 5000 = 5007 bytes, far more than the 512-byte buffer, so
        // values keep crossing its edges in both directions.
        CArchive ar(&file, CArchive::store, 512);
        for (int i = 0; i < 100; ++i)
            ar << i << text;
        ar.Close();
    }
    CFile file(path.c_str(), CFile::modeRead);
    CArchive ar(&file, CArchive::load, 512);
    for (int i = 0; i < 100; ++i) {
        int n = -1;
        CString s;
        ar >> n >> s;
        ASSERT_EQ(n, i);
        ASSERT_EQ(s, text);
    }
    BYTE by;
    EXPECT_EQ(CauseOf([&] { ar >> by; }), CArchiveException::endOfFile);
}

TEST(MemFileTest, GrowsFillsGapsAndRefusesNegativeSeeks) {
    CMemFile file;
    file.Write("ab", 2);
    // Writing at 4 in a file of 2 bytes leaves a gap at 2 and 3, which must read as zeros.
    file.Seek(4, CFile::begin);
    file.Write("c", 1);
    EXPECT_EQ(file.GetData(), FromHex("61 62 00 00 63"));
    // From position 5 this would lead to -1; the seek throws and the position stays at 5.
    EXPECT_THROW(file.Seek(-6, CFile::current), CFileException);
    EXPECT_EQ(file.GetPosition(), 5u);
    file.SeekToBegin();
    char buffer[8] = {};
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
    // Shortening the file pulls the position from 5 back to the new end.
    file.SetLength(1);
    EXPECT_EQ(file.GetPosition(), 1u);
    EXPECT_FALSE(file.Open("name", CFile::modeRead));
    file.Close();
    EXPECT_EQ(file.GetLength(), 0u);
    const BYTE bytes[] = {1, 2, 3};
    file.Attach(bytes, 3);
    EXPECT_EQ(file.GetData(), FromHex("01 02 03"));
    EXPECT_EQ(file.GetPosition(), 0u);
}

TEST(ExceptionTest, MessagesFitTheBufferAndCopiesKeepTheCause) {
    CArchiveException error(CArchiveException::endOfFile, "f\xC3\xA9.bin");
    CArchiveException copy = error;
    EXPECT_EQ(copy.m_cause, CArchiveException::endOfFile);
    const CException& base = copy;
    EXPECT_TRUE(base.IsKindOf(RUNTIME_CLASS(CArchiveException)));
    char full[200];
    UINT help = 99;
    EXPECT_TRUE(base.GetErrorMessage(full, sizeof full, &help));
    EXPECT_EQ(help, 0u);
    EXPECT_STREQ(full, "f\xC3\xA9.bin: Unexpected end of the archive.");
    // Two bytes and the NUL would cut the two-byte character after "f".
    char small[3];
    EXPECT_TRUE(base.GetErrorMessage(small, sizeof small));
    EXPECT_STREQ(small, "f");
    EXPECT_TRUE(CArchiveException(99).GetErrorMessage(full, sizeof full));
    // The base class has no message: it returns false and empties the buffer, which still held the
    // text of the call before.
    EXPECT_FALSE(CException().GetErrorMessage(full, sizeof full));
    EXPECT_STREQ(full, "");
    EXPECT_FALSE(error.GetErrorMessage(nullptr, 0));
}

} // namespace
