// The quorvel host's editor option: driven through a preloaded library that acts as the
// user once the editor is shown, and where no window can be shown.
#include "WindowTestSupport.h"

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

struct HostRun {
    int nStatus;
    std::string out;
};

// Runs the host with the arguments (already quoted for the shell) and the environment
// assignments given; standard error goes to standard output after a marker line.
HostRun RunHost(const std::string& args, const std::string& input = "",
                const std::string& env = "") {
    const std::string command = "printf '" + input + "' | " + env + QUORVEL_HOST " " + args +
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
    // A display that is named but does not answer counts as none, and so does a platform
    // that Qt cannot start (Qt itself would end the process there).
    for (const char* pszEnv : {"", "DISPLAY=:9876 ", "WAYLAND_DISPLAY=quorvel-no-compositor ",
                               "QT_QPA_PLATFORM=quorvel-no-such-platform ",
                               "QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=quorvel-no-compositor "}) {
        for (const Case& c : cases) {
            const HostRun run = RunHost(c.pszArgs, c.pszInput, pszEnv);
            const std::size_t nMarker = run.out.find("--stderr--\n");
            ASSERT_NE(nMarker, std::string::npos);
            const std::string out = run.out.substr(0, nMarker);
            const std::string err = run.out.substr(nMarker + 11);
            EXPECT_TRUE(run.nStatus == c.nStatus && out == c.pszStdout &&
                        err.find("needs a display") != std::string::npos)
                << "quorvel " << c.pszArgs << ": expected status " << c.nStatus << " and output \""
                << c.pszStdout << "\", got " << run.nStatus << " and \"" << out << "\", stderr \""
                << err << "\" (environment: " << pszEnv << ")";
        }
    }
}

TEST(HostEditTest, OkPrintsTheEditedTextAndItsValueAndCancelPrintsNothing) {
    struct Case {
        const char* pszArgs;
        const char* pszInput;
        const char* pszDriver;
        int nStatus;
        const char* pszStdout;
    };
    // Under AddressSanitizer the preloaded library comes before the sanitizer's runtime.
    const std::string preload = "LD_PRELOAD=" QUORVEL_DRIVER " QT_QPA_PLATFORM=offscreen "
                                "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" ";
    const Case cases[] = {
        {"--edit '1+x' x=2", "", "QV_DRIVER_TYPE='*3' QV_DRIVER_BUTTON=ok", 0, "1+x*3\n7\n"},
        {"--edit y=4 x=2", "", "QV_DRIVER_TYPE=1+ QV_DRIVER_VARIABLE=1 QV_DRIVER_BUTTON=ok", 0,
         "1+x\n3\n"},
        {"--edit '1/0'", "", "QV_DRIVER_BUTTON=ok", 1, "1/0\n-1000\n"},
        {"--edit '1+x' x=2", "", "QV_DRIVER_TYPE=9 QV_DRIVER_BUTTON=cancel", 1, ""},
        {"-i", "2+3\n:edit\n", "QV_DRIVER_TYPE=0 QV_DRIVER_BUTTON=ok", 0, "5\n2+30\n32\n"},
    };
    for (const Case& c : cases) {
        const HostRun run = RunHost(c.pszArgs, c.pszInput, preload + c.pszDriver + " ");
        const std::string out = run.out.substr(0, run.out.find("--stderr--\n"));
        EXPECT_TRUE(run.nStatus == c.nStatus && out == c.pszStdout)
            << "quorvel " << c.pszArgs << " with " << c.pszDriver << ": expected status "
            << c.nStatus << " and output \"" << c.pszStdout << "\", got " << run.nStatus
            << " and \"" << run.out << "\"";
    }
}

} // namespace
