// The quorvel host's editor option where no window can be shown.
#include "ModalDriver.h"

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

struct HostRun {
    int nStatus;
    std::string out;
};

// Runs the host with the arguments (already quoted for the shell); standard error goes to
// standard output after a marker line.
HostRun RunHost(const std::string& args, const std::string& input = "") {
    const std::string command = "printf '" + input + "' | " QUORVEL_HOST " " + args +
                                " 2>/tmp/quorvel-edit-err-$$; s=$?; echo '--stderr--';"
                                " cat /tmp/quorvel-edit-err-$$; rm -f /tmp/quorvel-edit-err-$$;"
                                " exit $s";
    FILE* pipe = popen(command.c_str(), "r");
    HostRun run{-1, ""};
    if (!pipe)
        return run;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe))
        run.out += buf;
    const int nWait = pclose(pipe);
    run.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
    return run;
}

TEST(HostEditTest, WithoutADisplayTheHostSaysSoAndExits69) {
    const NoDisplay noDisplay;
    struct Case {
        const char* pszArgs;
        const char* pszInput;
        int nStatus;
        const char* pszStdout;
    };
    const Case cases[] = {
        {"--edit 'sin(30)+x' x=2", "", 69, ""},
        {"--edit x=2", "", 69, ""},
        {"--edit", "", 69, ""},
        {"-i", "1+2\\n:edit\\n", 0, "3\n"},
    };
    for (const Case& c : cases) {
        const HostRun run = RunHost(c.pszArgs, c.pszInput);
        const std::size_t nMarker = run.out.find("--stderr--\n");
        ASSERT_NE(nMarker, std::string::npos);
        const std::string out = run.out.substr(0, nMarker);
        const std::string err = run.out.substr(nMarker + 11);
        EXPECT_TRUE(run.nStatus == c.nStatus && out == c.pszStdout &&
                    err.find("needs a display") != std::string::npos)
            << "quorvel " << c.pszArgs << ": expected status " << c.nStatus << " and output \""
            << c.pszStdout << "\", got " << run.nStatus << " and \"" << out << "\", stderr \""
            << err << "\"";
    }
}

} // namespace
