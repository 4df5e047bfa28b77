#pragma once

// The quorvel tool's exit statuses, documented in its --help and manual page.
constexpr int kExitOk = 0;         // the value
constexpr int kExitEvaluation = 1; // the value, and the code's meaning on standard error
constexpr int kExitSyntax = 2;     // the formula did not parse
constexpr int kExitUsage = 64;     // the command line is wrong (EX_USAGE)
constexpr int kExitNoInput = 66;   // the --rows file cannot be opened (EX_NOINPUT)
constexpr int kExitNoDisplay = 69; // no window can be shown (EX_UNAVAILABLE)
constexpr int kExitNoMemory = 71;  // memory ran out (EX_OSERR)
constexpr int kExitOutput = 74;    // the results could not be written (EX_IOERR)
constexpr int kExitInput = 74;     // the --rows input could not be read (EX_IOERR)
