#pragma once

// The texts quorvel writes to standard error, in the language the resources use: Simplified
// Chinese when the first of LC_ALL, LC_MESSAGES and LANG that is set starts zh_CN, zh_SG or
// zh_Hans, English otherwise. Texts with % fields are printf formats.

enum class Message {
    DivisionByZero,
    UnknownVariable,
    UnknownName,   // %s: the name that could not be resolved
    ReachesItself, // %s: a formula function of the command line that calls itself
    OutsideDomain,
    NoOperation,
    EvaluationFailed,
    SyntaxError, // %d: the byte at which parsing stopped
    Usage,       // the forms of the command, each on a line of its own
    SeeHelp,     // after a usage error
    NoDisplay,
    FormulaNoParse,   // %s, %s: the variable's name, twice
    NotAName,         // %s: the text that was meant as a name
    NotANumber,       // %s: the text that was meant as a number
    NotADefinition,   // %s: the argument
    NotAFunctionHead, // %s: the text before :=
    DelUsage,
    NoSuchVariable, // %s: the name
    UnknownCommand, // %s: the line
    NulByte,        // %zu: the byte index of the NUL in an -i line
    WriteFailed,    // %s: why standard output could not be written
    NoEditor,       // the editor's package is not installed
    UnknownOption,  // %s: the argument
    OutOfMemory,
    CutText,          // %s, %zu: the start of a long text, shown escaped, and its length in bytes
    CannotOpen,       // %s, %s: the file and why
    CannotRead,       // %s, %s: the file and why
    StandardInput,    // the name of the input in those two
    RowsUsage,        // the form of quorvel --rows
    RowsFieldCount,   // %lld, %zu, %zu: the line, its fields, the header's
    RowsNotANumber,   // %lld, %zu, %s, %s: the line, the column's number, name and cell
    RowsQuoteOpen,    // %lld: the line the input ended on
    RowsFailedRows,   // %lld, %lld, %s: the rows, the first one's line, its code's meaning
    RowsNamedTwice,   // %s: the column
    RowsAlsoDefined,  // %s: the column
    RowsUnusableName, // %s: the column
    RowsProgress,     // %lld, %.0f, %.0f: rows done, rows a second, percent of the file read
};

// The syntax the tool's objects read formulas with: the base language, or the extended one
// after --extended.
int& ToolSyntax();

// The text of message in the user's language.
const char* MessageText(Message message);

// The meaning of a nonzero code GetValue returned.
const char* CodeMeaning(int nCode);

// The full description of the command that --help prints: every form, option, exit status
// and interactive command, in the user's language.
const char* HelpText();

// The interactive commands, which -i's :help prints; a part of HelpText.
const char* SessionHelpText();
