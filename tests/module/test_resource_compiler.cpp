/*
 * Runs the resource compiler as a child process on small sources written to a temporary folder,
 * and judges it by its exit status and everything it prints. One test feeds a source that must
 * pass in silence. The other walks a table of broken sources, each of which must fail with a given
 * piece of message. Each run makes and removes its own folder, so the cases share no state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

// quorvel-rc turns readable resource sources into data; a mistake in a source stops the
// build with the file, the line and what is wrong.

namespace {

// nStatus is the raw wait status from pclose, or -1 when the folder or the pipe could not be made.
// Zero means a normal exit with code 0, but an exit code of 1 shows up as 256 on Linux.
struct CompilerRun {
    int nStatus;
    std::string strOutput;
};

CompilerRun Compile(const std::string& strSource) {
    char szDir[] = "/tmp/quorvel-rc-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so szDir has to be a writable array.
    if (!mkdtemp(szDir))
        return {-1, "cannot make a folder"};
    const std::string strDir = szDir;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // source before the compiler opens it.
    std::ofstream(strDir + "/in.rc") << strSource;
    // popen captures standard output alone, hence 2>&1 to bring error messages into the same text.
    const std::string strCommand = std::string("'") + QUORVEL_RC_PATH +
                                   "' --include Resource.h --register -o '" + strDir +
                                   "/out.cpp' '" + strDir + "/in.rc' 2>&1";
    CompilerRun run{-1, ""};
    if (FILE* pPipe = popen(strCommand.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pPipe))
            run.strOutput += buffer;
        // pclose waits for the child to end, so its files are no longer in use when they are
        // removed below.
        run.nStatus = pclose(pPipe);
    }
    // rmdir takes only an empty folder, so both files go first. After a failed compile out.cpp may
    // not exist, and that result is ignored.
    std::remove((strDir + "/in.rc").c_str());
    std::remove((strDir + "/out.cpp").c_str());
    rmdir(szDir);
    return run;
}

const char kDialog[] = "LANGUAGE 1033\n"
                       "DIALOGEX 1 0, 0, 10, 10\n"
                       "STYLE WS_CHILD | DS_SETFONT\n"
                       "CAPTION \"T\"\n"
                       "FONT 8, \"F\", 400, 0, 1\n"
                       "BEGIN\n";

} // namespace

TEST(ResourceCompiler, AcceptsEveryKindOfBlock) {
    // After C++ unescaping, string 7 in the source uses the escapes for a quote, a backslash and a
    // newline, and string 8 is empty.
    const CompilerRun run =
        Compile(std::string("// comment\n# comment\n") + kDialog +
                "    CONTROL \"x\", -1, STATIC, 0x50020000, 0, 1, 2, 3, 4\n"
                "END\n"
                "STRINGTABLE\nBEGIN\n    7 \"a\\\"b\\\\c\\n\"\n    8 \"\"\nEND\n"
                "DLGINIT 1\nBEGIN\n    5, 0x0403, \"x\"\nEND\n");
    EXPECT_EQ(run.nStatus, 0) << run.strOutput;
    EXPECT_EQ(run.strOutput, "");
}

TEST(ResourceCompiler, ReportsMistakesWithTheirLine) {
    struct Case {
        std::string strSource;
        const char* pszMessage;
    };
    // Messages are matched as fragments because the folder in front of in.rc differs on each run.
    const Case cases[] = {
        {"STRINGTABLE\nBEGIN\n 1 \"a\"\nEND\n", "in.rc:3: a LANGUAGE line must come first"},
        {"LANGUAGE 1033\nSTRINGTABLE\nBEGIN\n 1 \"a\n", "in.rc:4: string without its closing"},
        {"LANGUAGE 1033\nSTRINGTABLE\nBEGIN\n 1 \"a\\q\"\nEND\n", "in.rc:4: unknown escape \\q"},
        {"LANGUAGE 1033\nSTRINGTABLE\nBEGIN\n 1 \"a\"\n", "unexpected end of the file"},
        {"LANGUAGE 1033\nSTRINGTABLE\nBEGIN\n 70000 \"a\"\nEND\n", "in.rc:4: number out of range"},
        {"LANGUAGE 1033\nSTRINGTABLE\nBEGIN\n 1 \"\xC3\"\nEND\n",
         "in.rc:4: text is not valid UTF-8"},
        {"LANGUAGE 1033\nSTRINGTABLE\nBEGIN\n 1 \"a\"\n 1 \"b\"\nEND\n",
         "string 1 in language 1033 is also defined at"},
        {"LANGUAGE 1033\nMENU 1\n", "in.rc:2: unknown block MENU"},
        {std::string(kDialog) + " CONTROL \"\", 1, TREE, 0, 0, 1, 2, 3, 4\nEND\n",
         "in.rc:7: unknown control class TREE"},
        {std::string(kDialog) + " CONTROL \"\", 1, EDIT, WS_FOO, 0, 1, 2, 3, 4\nEND\n",
         "in.rc:7: unknown style WS_FOO"},
        {std::string(kDialog) + " CONTROL \"\", 1, EDIT, 0, 0, 1, 2, 3\nEND\n",
         "in.rc:7: expected ,"},
        {"LANGUAGE 1033\nDIALOGEX 1 0, 0, 10, 10\nSTYLE WS_CHILD\nFONT 8, \"F\", 400, 0, 1\n"
         "BEGIN\nEND\n",
         "a dialog has a FONT line exactly when its style has DS_SETFONT"},
        {"LANGUAGE 1033\nDLGINIT 1\nBEGIN\n 5, 0x04G3, \"x\"\nEND\n", "in.rc:4: bad number 0x04G3"},
    };
    for (const Case& c : cases) {
        const CompilerRun run = Compile(c.strSource);
        EXPECT_NE(run.nStatus, 0) << c.strSource;
        // A run that never started also has a non-zero status, so it is this check that ties the
        // failure to the expected mistake.
        EXPECT_NE(run.strOutput.find(c.pszMessage), std::string::npos)
            << "source:\n"
            << c.strSource << "expected: " << c.pszMessage << "\nactual: " << run.strOutput;
    }
}
