// Runs the quorvel command-line host as a user would and checks what it prints and the
// status it exits with.

#include "engine/Language.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// nStatus is -1 when the host did not exit by itself, for example when a signal ended it, so a
// crash cannot pass for an expected status.
struct HostRun {
    int nStatus;
    std::string strOut;
    std::string strErr;
};

// Reads from the descriptor's current offset, so the caller must rewind first. An error ends the
// loop just as the end of the file does, which is why the count has to be signed.
std::string ReadAll(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// The test's environment without the variables that choose the language and those the given
// NAME=VALUE settings set, then the settings: the host speaks English unless a case asks for
// another language.
std::vector<std::string> HostEnvironment(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p) {
        const std::string_view entry = *p;
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        bool bReplaced = name == "LC_ALL=" || name == "LC_MESSAGES=" || name == "LANG=";
        for (const std::string& setting : settings)
            bReplaced = bReplaced || setting.starts_with(name);
        if (!bReplaced)
            env.emplace_back(entry);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

// Where the host's standard output goes.
enum class Output { kFile, kClosed, kFull, kBrokenPipe };

// Runs the host with the given arguments, standard input, language settings and output;
// with pszShell, through the shell, which runs those commands first (a limit, a redirection).
HostRun RunHost(const std::vector<std::string>& args, const std::string& input = "",
                const std::vector<std::string>& settings = {}, Output output = Output::kFile,
                const char* pszShell = nullptr) {
    char inName[] = "/tmp/quorvel-in-XXXXXX", outName[] = "/tmp/quorvel-out-XXXXXX",
         errName[] = "/tmp/quorvel-err-XXXXXX";
    int in = mkstemp(inName), out = mkstemp(outName), err = mkstemp(errName);
    EXPECT_EQ(write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    lseek(in, 0, SEEK_SET);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    int pipeFds[2] = {-1, -1};
    switch (output) {
    case Output::kFile:
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        break;
    case Output::kClosed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
    case Output::kFull:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
    case Output::kBrokenPipe:
        // The reading end is closed before the host starts: its first write breaks.
        EXPECT_EQ(pipe(pipeFds), 0);
        close(pipeFds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        break;
    }
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<std::string> command{QUORVEL_HOST_PATH};
    if (pszShell != nullptr)
        command = {"/bin/sh", "-c", std::string(pszShell) + " exec \"$0\" \"$@\"",
                   QUORVEL_HOST_PATH};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = HostEnvironment(settings);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[1] >= 0)
        close(pipeFds[1]);
    int status = 0;
    waitpid(pid, &status, 0);

    HostRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", ""};
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    r.strOut = ReadAll(out);
    r.strErr = ReadAll(err);
    for (int fd : {in, out, err})
        close(fd);
    for (const char* name : {inName, outName, errName})
        unlink(name);
    return r;
}

// strOut must match exactly, while strErr is a fragment; strInput comes last with a default so
// that cases without input can leave it out.
struct Case {
    std::vector<std::string> args;
    int nStatus;
    std::string strOut;
    std::string strErr; // a text standard error must contain; empty: must be empty
    std::string strInput = "";
};

void Check(const Case& c) {
    HostRun r = RunHost(c.args, c.strInput);
    std::string shown;
    for (const std::string& a : c.args)
        shown += "'" + a + "' ";
    EXPECT_EQ(r.nStatus, c.nStatus) << shown << "\nstderr: " << r.strErr;
    EXPECT_EQ(r.strOut, c.strOut) << shown;
    // An empty strErr needs a branch of its own, because find would locate an empty text in
    // whatever was printed.
    if (c.strErr.empty())
        EXPECT_EQ(r.strErr, "") << shown;
    else
        EXPECT_NE(r.strErr.find(c.strErr), std::string::npos)
            << shown << "\nexpected in stderr: " << c.strErr << "\nstderr: " << r.strErr;
}

TEST(Host, Formulas) {
    const Case cases[] = {
        {{}, 0, "2.5\n", ""},
        {{"sin(30)+x*2", "x=2"}, 0, "4.5\n", ""},
        {{"sin(30)"}, 0, "0.49999999999999994\n", ""},
        {{"-2+3"}, 0, "-5\n", ""},
        {{"2^3^2"}, 0, "64\n", ""},
        {{"y*10", "y:=x+1", "x=2"}, 0, "30\n", ""},
        {{"x", "x=-1.5e3"}, 0, "-1500\n", ""},
        {{"tg(90)"}, 0, "16331239353195370\n", ""},
        {{"0/0"}, 1, "-0\n", "division by zero"},
        {{"x+1"}, 1, "1\n", "quorvel: unknown variable x\n"},
        {{"y*2+zed", "y=1"}, 1, "2\n", "quorvel: unknown variable zed\n"},
        {{"1e-3*1000"}, 2, "", "syntax error at byte 1"},
        {{"--extended", "1e-3*1000"}, 0, "1\n", ""},
        {{"--extended", "x>=2 && x<=3 ? 1/(x-2) : -1", "x=2"}, 1, "-1000\n", "division by zero"},
        {{"--extended", "y", "y:=2.5e2"}, 0, "250\n", ""},
        {{"--extended", "--", "-1e1"}, 0, "-10\n", ""},
        {{"--extended", "-i"}, 0, "1\n", "", "a := 1e3\na >= 1000\n"},
        {{"--extended"}, 64, "", "usage: quorvel"},
        {{"hyp(3,4)", "hyp(a,b):=sqrt(a^2+b^2)"}, 0, "5\n", ""},
        {{"hyp(3,4)"}, 2, "", "syntax error at byte 3"},
        {{"--extended", "f(2)+f(0)", "f(v) := v>1 ? 1e3 : 1/v"}, 1, "0\n", "division by zero"},
        {{"twice()", "twice():=2*k", "k=4"}, 0, "8\n", ""},
        {{"f(1)", "f(a):=f(a)+1"}, 1, "1\n", "quorvel: function f calls itself\n"},
        {{"f(1)+z", "f(a):=a"}, 1, "1\n", "quorvel: unknown variable z\n"},
        {{"f(1)", "f(sin):=1"}, 64, "", "is not a function's head"},
        {{"f(1)", "f(a,a):=a"}, 64, "", "is not a function's head"},
        {{"-i"}, 0, "5\n", "", "hyp(a, b) := sqrt(a^2+b^2)\nhyp(3,4)\n"},
        {{"sqrt(-4)"}, 1, "0\n", "argument outside the function's domain"},
        {{"--", "-x", "x=4"}, 0, "-4\n", ""},
        {{"-1+x", "x=3"}, 0, "-4\n", ""},
        {{"-(x)", "x=3"}, 0, "-3\n", ""},
    };
    for (const Case& c : cases)
        Check(c);
}

TEST(Host, SyntaxErrorShowsCaretUnderTheByte) {
    HostRun r = RunHost({"1+*2"});
    EXPECT_EQ(r.nStatus, 2);
    EXPECT_EQ(r.strOut, "");
    // The formula is indented by two spaces and the error is at byte 2, so the caret follows four
    // spaces.
    EXPECT_NE(r.strErr.find("  1+*2\n    ^\n"), std::string::npos) << r.strErr;

    // The caret counts characters, so it stands under the right place after UTF-8 text.
    r = RunHost({"1+\xC3\xA9"});
    EXPECT_EQ(r.nStatus, 2);
    EXPECT_NE(r.strErr.find("byte 2"), std::string::npos) << r.strErr;
    EXPECT_NE(r.strErr.find("\n    ^\n"), std::string::npos) << r.strErr;
}

TEST(Host, BadUsage) {
    const Case cases[] = {
        {{"x", "x"}, 64, "", "usage:"},
        {{"x", "x=abc"}, 64, "", "not a number"},
        {{"x", "sin=2"}, 64, "", "not a variable name"},
        {{"-i", "extra"}, 64, "", "usage:"},
        {{"--"}, 64, "", "usage:"},
        // A mistyped option is no formula.
        {{"--verison"}, 64, "", "unknown option '--verison'"},
        {{"--row", "x"}, 64, "", "unknown option '--row'"},
        {{"-v"}, 64, "", "unknown option '-v'"},
        {{"-x+1", "x=3"}, 64, "", "usage:"},
    };
    for (const Case& c : cases)
        Check(c);
}

// The spellings of each function keyword of the language in three letter cases: as the
// table writes it, in lower case, and with every other letter changed.
std::vector<std::vector<std::string>> KeywordSpellings() {
    std::vector<std::vector<std::string>> spellings;
    for (const language::Operation& op : language::kOperations) {
        if (op.syntax != language::kKeyword)
            continue;
        std::string upper = op.pszSpelling, lower = upper, mixed = upper;
        for (std::size_t i = 0; i < upper.size(); ++i) {
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(upper[i])));
            if (i % 2 == 1)
                mixed[i] = lower[i];
        }
        spellings.push_back({upper, lower, mixed});
    }
    return spellings;
}

// A function keyword in any letter case is read as the function, so no definition may name
// it: not on the command line, not with --rows, not in a session. Names that only look like
// keywords are variables.
TEST(Host, KeywordsAreNoVariableNames) {
    const std::vector<std::vector<std::string>> keywords = KeywordSpellings();
    ASSERT_FALSE(keywords.empty());
    std::string session;
    int nRefused = 0;
    for (const std::vector<std::string>& spellings : keywords) {
        for (const std::string& name : spellings) {
            for (const std::string& definition : {name + "=2", name + ":=1+1"}) {
                Check({{"x", definition}, 64, "", "'" + name + "' is not a variable name"});
                Check({{"--rows", "x", definition},
                       64,
                       "",
                       "'" + name + "' is not a variable name",
                       "x\n1\n"});
            }
            session += name + " = 2\n";
            ++nRefused;
        }
    }
    HostRun r = RunHost({"-i"}, session + "x = 5\nx\n");
    EXPECT_EQ(r.nStatus, 0);
    EXPECT_EQ(r.strOut, "5\n");
    std::size_t nMessages = 0;
    for (std::size_t k = r.strErr.find("is not a variable name"); k != std::string::npos;
         k = r.strErr.find("is not a variable name", k + 1))
        ++nMessages;
    EXPECT_EQ(nMessages, static_cast<std::size_t>(nRefused)) << r.strErr;

    // A keyword's prefix, a keyword with more letters or digits, and other functions' names.
    for (const char* pszName : {"sinx", "Sqr", "cbrt", "tan", "int2", "LOGS", "a"}) {
        const std::string name = pszName;
        Check({{name + "+1", name + "=2"}, 0, "3\n", ""});
        Check({{name + "*y", name + ":=1+1", "y=4"}, 0, "8\n", ""});
        Check({{"--rows", name + "+x", name + "=2"}, 0, "x,result\n1,3\n", "", "x\n1\n"});
    }
}

// When both operands are NaNs the result is the left one's: the machine, the native code and
// the block machine of --rows print the same NaN, with the left operand's sign.
TEST(Host, TwoNaNsGiveTheLeftOne) {
    const struct {
        const char* pszX;
        const char* pszY;
    } operands[] = {{"nan", "-nan"}, {"-nan", "nan"}, {"nan", "nan"}, {"-nan", "-nan"}};
    for (const char* pszOperator : {"+", "-", "*", "/"}) {
        const std::string formula = std::string("x") + pszOperator + "y";
        for (const auto& o : operands) {
            const std::string x = o.pszX, y = o.pszY, shown = formula + " " + x + " " + y;
            for (const char* pszNative : {"QUORVEL_NATIVE=0", "QUORVEL_NATIVE=1"}) {
                HostRun r = RunHost({formula, "x=" + x, "y=" + y}, "", {pszNative});
                EXPECT_EQ(r.nStatus, 0) << shown << " " << pszNative << "\n" << r.strErr;
                EXPECT_EQ(r.strOut, x + "\n") << shown << " " << pszNative;
            }
            HostRun r = RunHost({"--rows", "-", formula}, "x,y\n" + x + "," + y + "\n");
            EXPECT_EQ(r.nStatus, 0) << shown << " --rows\n" << r.strErr;
            EXPECT_EQ(r.strOut, "x,y,result\n" + x + "," + y + "," + x + "\n") << shown;
        }
    }
}

TEST(Host, InteractiveSessionNeverStopsOnABadLine) {
    HostRun r = RunHost({"-i"}, "x = 2\n"
                                "y := x*3\n"
                                "y+1\n"
                                "1+\n"
                                "1/0\n"
                                "q = nonsense\n"
                                "hyp(a, b) := sqrt(a^2+b^2)\n"
                                "hyp(a, b) := sqrt(a*a+b*b)\n"
                                ":vars\n"
                                ":del y\n"
                                "y\n"
                                ":bogus\n"
                                ":del\n"
                                "z := 1+\n"
                                "x\n");
    EXPECT_EQ(r.nStatus, 0);
    EXPECT_EQ(r.strOut, "7\n"
                        "-1000\n"
                        "x = 2\n"
                        "y := x*3    (6)\n"
                        "hyp(a, b) := sqrt(a*a+b*b)\n"
                        "0\n"
                        "2\n");
    for (const char* text : {"syntax error at byte 2", "division by zero", "not a number",
                             "the formula of z does not parse", "usage: :del NAME",
                             "unknown variable", "unknown command"})
        EXPECT_NE(r.strErr.find(text), std::string::npos) << text << "\n" << r.strErr;
}

// Lost output is a failure with exit status 74; a broken pipe ends a session at once and
// quietly (the line after would report a syntax error).
TEST(Host, FailedWritesAreReported) {
    const struct {
        Output output;
        std::vector<std::string> args;
        const char* pszErr; // empty: standard error must stay empty
    } cases[] = {
        {Output::kClosed, {"1+2"}, "cannot write the results: Bad file descriptor"},
        {Output::kClosed, {"-i"}, "cannot write the results: Bad file descriptor"},
        {Output::kFull, {"1+2"}, "cannot write the results: No space left on device"},
        {Output::kFull, {"-i"}, "cannot write the results: No space left on device"},
        {Output::kBrokenPipe, {"1+2"}, ""},
        {Output::kBrokenPipe, {"-i"}, ""},
    };
    for (const auto& c : cases) {
        HostRun r = RunHost(c.args, "1+2\n1+\n", {}, c.output);
        EXPECT_EQ(r.nStatus, 74) << c.args[0] << " " << static_cast<int>(c.output);
        if (*c.pszErr == '\0') {
            EXPECT_EQ(r.strErr, "") << c.args[0];
        } else {
            EXPECT_NE(r.strErr.find(c.pszErr), std::string::npos) << r.strErr;
            // Said once, and the session ended before the bad line.
            EXPECT_EQ(r.strErr.find("quorvel:", 1), std::string::npos) << r.strErr;
        }
    }
}

TEST(Host, InteractiveLinesFromOtherSystemsAndStrayBytes) {
    // CR LF line ends: the CR is not part of the line.
    HostRun r = RunHost({"-i"}, "x = 2\r\nx+1\r\ny := x*2\r\ny\r\n:vars\r\n");
    EXPECT_EQ(r.nStatus, 0);
    EXPECT_EQ(r.strOut, "3\n4\nx = 2\ny := x*2    (4)\n");
    EXPECT_EQ(r.strErr, "");

    // A NUL byte is an error, not the end of the line.
    r = RunHost({"-i"}, std::string("1+2\0"
                                    "9\n5\n",
                                    8));
    EXPECT_EQ(r.strOut, "5\n");
    EXPECT_NE(r.strErr.find("NUL byte (at byte 3)"), std::string::npos) << r.strErr;

    // Control bytes of the user's text reach the terminal escaped.
    r = RunHost({"-i"}, "1+\x1B[2J*\n:\x1B]0;t\x07\n\x9B = 1\nz := 1+\x7F\n");
    EXPECT_NE(r.strErr.find("  1+\\x1B[2J*\n    ^\n"), std::string::npos) << r.strErr;
    for (const char* pszShown : {":\\x1B]0;t\\x07", "'\\x9B'", "1+\\x7F"})
        EXPECT_NE(r.strErr.find(pszShown), std::string::npos) << pszShown << "\n" << r.strErr;
    for (char c : {'\x1B', '\x07', '\x7F', '\x9B'})
        EXPECT_EQ(r.strErr.find(c), std::string::npos) << static_cast<int>(c);
}

TEST(Host, VersionAndHelp) {
    HostRun r = RunHost({"--version"});
    EXPECT_EQ(r.nStatus, 0);
    EXPECT_EQ(r.strOut, std::string("quorvel ") + QUORVEL_VERSION + "\n");
    EXPECT_EQ(r.strErr, "");

    // --help names every form, option, exit status and interactive command.
    for (const char* pszArg : {"--help", "-h"}) {
        r = RunHost({pszArg});
        EXPECT_EQ(r.nStatus, 0) << pszArg;
        EXPECT_EQ(r.strErr, "") << pszArg;
        for (const char* text : {"quorvel [FORMULA [DEFINITION]...]",
                                 "quorvel -- FORMULA",
                                 "quorvel --edit [FORMULA]",
                                 "quorvel --program FORMULA",
                                 "quorvel --rows [--codes] [FILE | -] FORMULA",
                                 "quorvel -i",
                                 "--version",
                                 "--extended",
                                 "NAME=NUMBER",
                                 "NAME:=FORMULA",
                                 "NAME(P1,P2,...):=FORMULA",
                                 ":vars",
                                 ":del NAME",
                                 ":edit",
                                 ":help",
                                 ":quit",
                                 "\n  0 ",
                                 "\n  1 ",
                                 "\n  2 ",
                                 "\n  64 ",
                                 "\n  66 ",
                                 "\n  69 ",
                                 "\n  71 ",
                                 "only the columns whose names FORMULA reads",
                                 "passes through and cannot be used",
                                 "unknown option",
                                 "\n  74 ",
                                 "LC_MESSAGES"})
            EXPECT_NE(r.strOut.find(text), std::string::npos) << pszArg << ": " << text;
    }
}

// --help and -i's :help speak the language the locale asks for, by the resources' rule, and
// :help lists every command of the session, :help and :q among them.
TEST(Host, HelpInTheLanguageOfTheLocaleAndTheSessionsHelpComplete) {
    struct Case {
        std::vector<std::string> settings;
        const char* pszExitHeading; // of --help
        const char* pszSessionHeading;
    };
    const Case cases[] = {
        {{}, "Exit status:", "Interactive commands"},
        {{"LANG=zh_CN.UTF-8"}, "退出状态：", "交互命令"},
        {{"LC_ALL=zh_SG.UTF-8", "LANG=en_US.UTF-8"}, "退出状态：", "交互命令"},
        {{"LC_ALL=en_US.UTF-8", "LANG=zh_CN.UTF-8"}, "Exit status:", "Interactive commands"},
    };
    for (const Case& c : cases) {
        const std::string where = c.settings.empty() ? "no locale" : c.settings.front();
        const HostRun help = RunHost({"--help"}, "", c.settings);
        EXPECT_EQ(help.nStatus, 0) << where;
        EXPECT_NE(help.strOut.find(c.pszExitHeading), std::string::npos) << where << help.strOut;
        EXPECT_NE(help.strOut.find(c.pszSessionHeading), std::string::npos) << where;
        const HostRun session = RunHost({"-i"}, ":help\n", c.settings);
        EXPECT_EQ(session.nStatus, 0) << where;
        EXPECT_NE(session.strOut.find(c.pszSessionHeading), std::string::npos)
            << where << ": " << session.strOut;
        for (const char* pszCommand : {":vars", ":del ", ":edit", ":help", ":quit, :q"})
            EXPECT_NE(session.strOut.find(pszCommand), std::string::npos)
                << where << ": " << pszCommand << " in " << session.strOut;
    }
}

// The messages follow the resources' rule: the first of LC_ALL, LC_MESSAGES and LANG that
// is set and not empty; zh_CN, zh_SG and zh_Hans give Simplified Chinese.
TEST(Host, MessagesInTheLanguageOfTheLocale) {
    struct LocaleCase {
        std::vector<std::string> settings;
        std::vector<std::string> args;
        int nStatus;
        const char* pszErr;
    };
    const LocaleCase cases[] = {
        {{"LANG=zh_CN.UTF-8"}, {"1/0"}, 1, "quorvel: 除数为零\n"},
        {{"LC_ALL=zh_SG.UTF-8"}, {"x+1"}, 1, "quorvel: 未知变量 x\n"},
        {{"LC_MESSAGES=zh_Hans"}, {"sqrt(-4)"}, 1, "quorvel: 参数超出函数的定义域\n"},
        {{"LANG=zh_CN.UTF-8"}, {"1+*2"}, 2, "quorvel: 第 2 字节处有语法错误\n  1+*2\n    ^\n"},
        {{"LANG=zh_CN.UTF-8"}, {"x", "x"}, 64, "用法：quorvel"},
        {{"LANG=zh_CN.UTF-8"}, {"x", "x=abc"}, 64, "“abc”不是数值"},
        {{"LC_ALL=en_US.UTF-8", "LANG=zh_CN.UTF-8"}, {"1/0"}, 1, "quorvel: division by zero\n"},
        {{"LC_ALL=", "LANG=zh_CN.UTF-8"}, {"1/0"}, 1, "quorvel: 除数为零\n"},
        {{"LANG=zh_TW.UTF-8"}, {"1/0"}, 1, "quorvel: division by zero\n"},
        {{}, {"x", "x"}, 64, "usage: quorvel"},
    };
    for (const LocaleCase& c : cases) {
        HostRun r = RunHost(c.args, "", c.settings);
        const std::string shown = c.settings.empty() ? "(no locale)" : c.settings.front();
        EXPECT_EQ(r.nStatus, c.nStatus) << shown << "\n" << r.strErr;
        EXPECT_NE(r.strErr.find(c.pszErr), std::string::npos)
            << shown << "\nexpected in stderr: " << c.pszErr << "\nstderr: " << r.strErr;
    }
}

// quorvel --rows: a table on standard input or in a file, read as RFC 4180 defines it.
TEST(HostRows, TablesAsTheStandardDefinesThem) {
    const Case cases[] = {
        // Quoted names and numbers, CRLF kept in the output, an empty line skipped.
        {{"--rows", "x*y+k", "k=1"},
         0,
         "x,y,result\r\n2,3,7\r\n-1.5,4,-5\r\n",
         "",
         "\"x\",y\r\n2,3\r\n\r\n\"-1.5\",4\r\n"},
        // A cell that is not a number: reported with its line and column, its result empty.
        {{"--rows", "-", "x+y"},
         1,
         "x,y,result\n1,2,3\n3,four,\n5,6,11\n",
         "line 3, column 2 (y): 'four' is not a number",
         "x,y\n1,2\n3,four\n5,6"},
        // Quoted fields holding a comma, a quote written twice and a line end are one cell
        // each, written back quoted; the line ends inside them count.
        {{"--rows", "x"},
         1,
         "x,y,result\n\"1,5\",\"say \"\"hi\"\"\",\n\"two\nlines\",2,\n7,8,7\n",
         "line 3, column 1 (x): 'two\\x0Alines' is not a number",
         "x,y\n\"1,5\",\"say \"\"hi\"\"\"\n\"two\nlines\",2\n7,8\n"},
        // A row with too few cells, and an input that ends inside quotes.
        {{"--rows", "x"},
         1,
         "x,y,result\n1,\n2,3,2\n",
         "1 fields, the header has 2",
         "x,y\n1\n2,\"3"},
        {{"--rows", "x"}, 1, "x,result\n4,4\n", "a quoted field is not closed", "x\n\"4"},
        // Codes, formula variables over the columns, and an evaluation error.
        {{"--rows", "--codes", "1/f", "f:=x-y"},
         1,
         "x,y,result,code\n3,1,0.5,0\n2,2,-1000,1\n",
         "1 rows with an evaluation error, the first on line 3: division by zero",
         "x,y\n3,1\n2,2\n"},
        {{"--rows", "x"}, 0, "", "", ""},
    };
    for (const Case& c : cases)
        Check(c);
}

TEST(HostRows, ExitStatuses) {
    const Case cases[] = {
        {{"--rows", "x+"}, 2, "", "syntax error at byte 2", "x\n1\n"},
        {{"--rows"}, 64, "", "usage: quorvel --rows"},
        {{"--rows", "a", "b", "c"}, 64, "", "usage: quorvel --rows"},
        {{"--rows", "x", "x=abc"}, 64, "", "not a number"},
        {{"--rows", "x", "x=1"}, 64, "", "also given on the command line", "x\n1\n"},
        {{"--rows", "x"}, 64, "", "named twice", "x,x\n1,2\n"},
        {{"--rows", "/no/such/file.csv", "x"},
         66,
         "",
         "cannot open /no/such/file.csv: No such file or directory"},
        {{"--rows", "/", "x"}, 74, "", "cannot read /: Is a directory"},
        {{"--rows", "--cods", "x"}, 64, "", "unknown option '--cods'"},
        {{"--rows", "-x"}, 64, "", "unknown option '-x'"},
        {{"--rows", "--", "-x"}, 0, "x,result\n1,-1\n", "", "x\n1\n"},
    };
    for (const Case& c : cases)
        Check(c);
    // Standard input closed: a read error, not an empty table.
    HostRun r = RunHost({"--rows", "x"}, "", {}, Output::kFile, "exec 0<&-;");
    EXPECT_EQ(r.nStatus, 74) << r.strErr;
    EXPECT_NE(r.strErr.find("cannot read standard input: Bad file descriptor"), std::string::npos)
        << r.strErr;
}

// Only the columns the formula reads, itself or through formula variables, hold numbers;
// every other column passes through as it is, and so do header names that no formula can
// read, which are noted once when the formula's text holds one.
TEST(HostRows, TextColumnsAndOddNamesPassThrough) {
    const Case cases[] = {
        {{"--rows", "price*qty"},
         1,
         "name,price,qty,result\nwidget,2.5,4,10\n\"a, b\",x,2,\n",
         "line 3, column 2 (price): 'x' is not a number",
         "name,price,qty\nwidget,2.5,4\n\"a, b\",x,2\n"},
        {{"--rows", "--codes", "f", "f:=a*2"},
         0,
         "a,b,result,code\n3,text,6,0\n",
         "",
         "a,b\n3,text\n"},
        {{"--rows", "x*2"},
         0,
         "unit price,sin,2x,,x,result\na,b,c,d,4,8\n",
         "",
         "unit price,sin,2x,,x\na,b,c,d,4\n"},
        // The byte order mark is no part of the first name, and the output keeps it.
        {{"--rows", "x+1"}, 0, "\xEF\xBB\xBFx,result\n1,2\n", "", "\xEF\xBB\xBFx\n1\n"},
        // A column read twice is ambiguous; one that is not read may be named twice.
        {{"--rows", "b"}, 0, "a,a,b,result\n1,2,3,3\n", "", "a,a,b\n1,2,3\n"},
        // A column read only in a branch the first row does not take is read all the same,
        // also through a formula variable.
        {{"--extended", "--rows", "c ? x : 1"},
         0,
         "name,c,x,result\nab,0,5,1\ncd,1,6,6\n",
         "",
         "name,c,x\nab,0,5\ncd,1,6\n"},
        // A formula function defined on the command line.
        {{"--rows", "hyp(x,3)", "hyp(a,b):=sqrt(a^2+b^2)"}, 0, "x,result\n4,5\n", "", "x\n4\n"},
        {{"--extended", "--rows", "c ? y : 1", "y:=x*2"},
         0,
         "c,x,result\n0,5,1\n1,6,12\n",
         "",
         "c,x\n0,5\n1,6\n"},
    };
    for (const Case& c : cases)
        Check(c);
    HostRun r = RunHost({"--rows", "sin(x)*0+x"}, "x,sin\n1,a\n2,b\n");
    EXPECT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(r.strOut, "x,sin,result\n1,a,1\n2,b,2\n");
    const std::string note = "the column 'sin' is not a variable name";
    const std::size_t nNote = r.strErr.find(note);
    EXPECT_NE(nNote, std::string::npos) << r.strErr;
    EXPECT_EQ(r.strErr.find(note, nNote + 1), std::string::npos) << "said more than once";
}

// Cells in messages: control bytes escaped, a long one cut with its length said; the same for
// a long line of a session.
TEST(HostRows, MessagesShowCellsEscapedAndCut) {
    const std::string longCell(5000, 'z');
    HostRun r = RunHost({"--rows", "x"}, "x\n\x1B[2J\n" + longCell + "\n");
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_NE(r.strErr.find("'\\x1B[2J' is not a number"), std::string::npos) << r.strErr;
    EXPECT_NE(r.strErr.find("'" + std::string(80, 'z') + "... (5000 bytes)'"), std::string::npos)
        << r.strErr;
    EXPECT_EQ(r.strErr.find('\x1B'), std::string::npos);
    EXPECT_LT(r.strErr.size(), 1000u);

    r = RunHost({"-i"}, ":" + longCell + "\n" + longCell + "+*1\n");
    EXPECT_NE(r.strErr.find("... (5001 bytes)"), std::string::npos) << r.strErr;
    EXPECT_NE(r.strErr.find("syntax error at byte 5001"), std::string::npos) << r.strErr;
    EXPECT_NE(r.strErr.find("... (5003 bytes)"), std::string::npos) << r.strErr;
    EXPECT_LT(r.strErr.size(), 1000u);
    // The caret stands under the byte where parsing stopped, inside the part shown.
    const std::size_t nShown = r.strErr.find("  ...");
    ASSERT_NE(nShown, std::string::npos) << r.strErr;
    const std::size_t nLineEnd = r.strErr.find('\n', nShown);
    const std::size_t nCaret = r.strErr.find('^', nLineEnd);
    ASSERT_NE(nCaret, std::string::npos);
    EXPECT_EQ(r.strErr[nShown + (nCaret - nLineEnd - 1)], '*') << r.strErr;
}

// The table mode speaks the locale's language, and a reader that has gone ends it silently.
TEST(HostRows, LanguageAndOutput) {
    HostRun r = RunHost({"--rows", "x"}, "x\nabc\n", {"LANG=zh_CN.UTF-8"});
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_NE(r.strErr.find("第 2 行第 1 列（x）：“abc”不是数值"), std::string::npos) << r.strErr;
    r = RunHost({"--rows", "/no/such/file.csv", "x"}, "", {"LANG=zh_CN.UTF-8"});
    EXPECT_NE(r.strErr.find("无法打开 /no/such/file.csv"), std::string::npos) << r.strErr;

    std::string table = "x\n";
    for (int i = 0; i < 100000; ++i)
        table += std::to_string(i) + "\n";
    r = RunHost({"--rows", "x"}, table, {}, Output::kBrokenPipe);
    EXPECT_EQ(r.nStatus, 74);
    EXPECT_EQ(r.strErr, "");
    r = RunHost({"--rows", "x"}, table, {}, Output::kFull);
    EXPECT_EQ(r.nStatus, 74);
    EXPECT_NE(r.strErr.find("cannot write the results: No space left on device"), std::string::npos)
        << r.strErr;
}

// Memory that runs out ends the tool with a message and status 71, never an abort: an endless
// line on standard input, in a table and in a session.
TEST(HostMemory, RunningOutEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a limit of the address space leaves the sanitizers no room, and their "
                    "operator new ends the program where memory runs out";
#else
    for (const char* pszMode : {"--rows", "-i"}) {
        std::vector<std::string> args{pszMode};
        if (args[0] == "--rows")
            args.push_back("x");
        HostRun r = RunHost(args, "", {}, Output::kFile, "ulimit -v 400000; exec 0</dev/zero;");
        EXPECT_EQ(r.nStatus, 71) << pszMode << "\n" << r.strErr;
        EXPECT_NE(r.strErr.find("quorvel: out of memory"), std::string::npos) << r.strErr;
    }
#endif
}

// The memory a table takes follows its rows: 100,000 columns of three rows, one of which the
// formula reads, fit in a limit where a reservation ahead for every column would not.
TEST(HostMemory, WideTablesTakeWhatTheirRowsNeed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a limit of the address space leaves the sanitizers no room";
#else
    std::string header, row;
    for (int k = 0; k < 100000; ++k) {
        header += (k == 0 ? "c" : ",c") + std::to_string(k);
        row += k == 0 ? "1" : ",2";
    }
    HostRun r = RunHost({"--rows", "c0*3"}, header + "\n" + row + "\n" + row + "\n" + row + "\n",
                        {}, Output::kFile, "ulimit -v 400000;");
    EXPECT_EQ(r.nStatus, 0) << r.strErr.substr(0, 300);
    EXPECT_EQ(r.strOut.size(), header.size() + 8 + 3 * (row.size() + 3));
#endif
}

TEST(HostRows, ReadsAFile) {
    char name[] = "/tmp/quorvel-rows-XXXXXX";
    const int fd = mkstemp(name);
    const std::string table = "a,b\r\n1,2\r\n3,4\r\n";
    ASSERT_EQ(write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
    close(fd);
    // The rows give 1/2 and 3/4, and the CRLF line ends of the file must come back in the output.
    // Standard input is empty here, so the table can only come from the named file.
    Check({{"--rows", name, "a/b"}, 0, "a,b,result\r\n1,2,0.5\r\n3,4,0.75\r\n", ""});
    unlink(name);
}

} // namespace
