#pragma once

// What the quorvel tool needs around its standard streams: results that are known to have
// been written, input lines cleaned as a user means them, and user text shown safely.

#include "host/ExitStatus.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace io {

// Call first in main. Writes to a broken pipe fail with EPIPE instead of ending the
// process, and a closed standard output is held by a descriptor that refuses writes, so
// that no file opened later takes its place and every write to it fails.
void GuardStandardOutput();

// Flushes standard output: true when everything written so far has reached it.
bool FlushOutput();

// After a failed FlushOutput: says why on standard error, once, except for a broken pipe
// (the reader has gone; nobody is left to tell), and gives kExitOutput.
int ReportOutputFailure();

// nStatus when every result reached standard output, else ReportOutputFailure().
int FinishOutput(int nStatus);

// Drops the final CR of a line from a file made with CR LF line ends.
void DropFinalCr(std::string& line);

// The index of the first NUL byte in line, if any.
std::optional<std::size_t> FindNul(std::string_view line);

// The text as it may be shown on a terminal: control bytes (C0, DEL and the C1 range) and
// bytes that are not UTF-8 become \xHH escapes; a tab stays a tab, other text is kept.
std::string Escaped(std::string_view text);

// Escaped(text), cut after its first kShownBytes bytes (at a character's end) with its full
// length said: how a cell, a line or a name of the user's reaches a message, so that neither a
// control byte nor a text of any length floods the terminal.
constexpr std::size_t kShownBytes = 80;
std::string Shown(std::string_view text);

// Writes "quorvel: ", the message (a printf format and its fields) and a line break to
// standard error.
void Complain(const char* pszFormat, ...);

// Says that text did not parse: the byte where parsing stopped, then the text as Shown shows
// it (around that byte when it is long) with a caret under the byte.
void ReportSyntaxError(std::string_view text, int nPos);

// The blanks that put a caret, on the next line, under byte nBytes of text as Escaped shows
// it: one per character, four per escaped byte, and a tab for a tab so that tabs line up.
std::string CaretPad(std::string_view text, std::size_t nBytes);

} // namespace io
