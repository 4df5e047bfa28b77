/*
 * Holds the tool's wording in English and Simplified Chinese and picks one by the resource
 * language at each call. Short messages sit in a table that MessageText indexes directly by the
 * enum's value, which is sound because a compile-time check ties the table's order to the enum.
 * CodeMeaning maps evaluation codes onto the same table. The long help is kept as three bilingual
 * parts, so that the session part can be printed alone or joined with the others. ToolSyntax
 * stands apart from the texts and keeps one setting for the whole process.
 */
#include "host/Messages.h"

#include <quorvel/Expression.h>
#include <quorvel/platform.h>

#include <iterator>
#include <string>

namespace {

// One row of the message table. Callers pass the same arguments whichever language is chosen, so
// both texts of a row need the same % fields, of the same types and in the same order. A percent
// sign meant literally in a format is written %%, as in RowsProgress.
struct Texts {
    // Read only by the order check below; the lookup goes by position and does not compare it.
    Message message;
    const char* pszEnglish;
    const char* pszChinese;
};

// In the order of Message.
constexpr Texts kTexts[] = {
    {Message::DivisionByZero, "division by zero", "除数为零"},
    {Message::UnknownVariable, "unknown variable", "未知变量"},
    {Message::UnknownName, "unknown variable %s", "未知变量 %s"},
    {Message::ReachesItself, "function %s calls itself", "函数 %s 调用了自身"},
    {Message::OutsideDomain, "argument outside the function's domain", "参数超出函数的定义域"},
    {Message::NoOperation, "node without an operation", "节点没有运算"},
    {Message::EvaluationFailed, "evaluation failed", "求值失败"},
    {Message::SyntaxError, "syntax error at byte %d", "第 %d 字节处有语法错误"},
    {Message::Usage,
     "usage: quorvel [FORMULA [NAME=NUMBER | NAME:=FORMULA]...]\n"
     "       quorvel -- FORMULA [NAME=NUMBER | NAME:=FORMULA]...\n"
     "       quorvel --edit [FORMULA] [NAME=NUMBER | NAME:=FORMULA]...\n"
     "       quorvel -i\n"
     "       quorvel --help | --version",
     "用法：quorvel [公式 [名称=数值 | 名称:=公式]...]\n"
     "      quorvel -- 公式 [名称=数值 | 名称:=公式]...\n"
     "      quorvel --edit [公式] [名称=数值 | 名称:=公式]...\n"
     "      quorvel -i\n"
     "      quorvel --help | --version"},
    {Message::SeeHelp, "quorvel --help shows every form, option and exit status",
     "quorvel --help 列出所有用法、选项和退出状态"},
    {Message::NoDisplay,
     "the editor needs a display (set DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM)",
     "编辑器需要显示器（请设置 DISPLAY 或 WAYLAND_DISPLAY，或 QT_QPA_PLATFORM）"},
    {Message::FormulaNoParse, "warning: the formula of %s does not parse; %s counts as 0",
     "警告：%s 的公式无法解析；%s 按 0 计"},
    {Message::NotAName,
     "'%s' is not a variable name (a letter, then letters and digits, not a function name)",
     "“%s”不是变量名（以字母开头，后接字母和数字，且不是函数名）"},
    {Message::NotANumber, "'%s' is not a number", "“%s”不是数值"},
    {Message::NotADefinition, "'%s' is not NAME=NUMBER or NAME:=FORMULA",
     "“%s”既不是 名称=数值 也不是 名称:=公式"},
    {Message::NotAFunctionHead,
     "'%s' is not a function's head: a name that is no function keyword, then its parameters, "
     "distinct names, in parentheses: hyp(a,b)",
     "“%s”不是函数头：应为不是函数关键字的名称，后接括号中互不相同的参数名，例如 hyp(a,b)"},
    {Message::DelUsage, "usage: :del NAME", "用法：:del 名称"},
    {Message::NoSuchVariable, "no variable '%s'", "没有变量“%s”"},
    {Message::UnknownCommand, "unknown command '%s' (try :help)", "未知命令“%s”（试试 :help）"},
    {Message::NulByte, "the line holds a NUL byte (at byte %zu): ignored",
     "该行含有 NUL 字节（第 %zu 字节）：已忽略"},
    {Message::WriteFailed, "cannot write the results: %s", "无法写出结果：%s"},
    {Message::NoEditor,
     "the editor is not installed (the package quorvel-editor, or an install from source)",
     "未安装编辑器（软件包 quorvel-editor，或从源代码安装）"},
    {Message::UnknownOption, "unknown option '%s'", "未知选项“%s”"},
    {Message::OutOfMemory, "out of memory", "内存不足"},
    {Message::CutText, "%s... (%zu bytes)", "%s……（共 %zu 字节）"},
    {Message::CannotOpen, "cannot open %s: %s", "无法打开 %s：%s"},
    {Message::CannotRead, "cannot read %s: %s", "无法读取 %s：%s"},
    {Message::StandardInput, "standard input", "标准输入"},
    {Message::RowsUsage,
     "usage: quorvel --rows [--codes] [FILE|-] FORMULA [NAME=NUMBER | NAME:=FORMULA | "
     "NAME(P1,P2,...):=FORMULA]...",
     "用法：quorvel --rows [--codes] [文件|-] 公式 [名称=数值 | 名称:=公式 | "
     "名称(参数1,参数2,...):=公式]..."},
    {Message::RowsFieldCount, "line %lld: %zu fields, the header has %zu",
     "第 %lld 行：%zu 个字段，表头有 %zu 个"},
    {Message::RowsNotANumber, "line %lld, column %zu (%s): '%s' is not a number",
     "第 %lld 行第 %zu 列（%s）：“%s”不是数值"},
    {Message::RowsQuoteOpen, "line %lld: a quoted field is not closed",
     "第 %lld 行：引号中的字段没有结束"},
    {Message::RowsFailedRows, "%lld rows with an evaluation error, the first on line %lld: %s",
     "%lld 行求值出错，第一行是第 %lld 行：%s"},
    {Message::RowsNamedTwice, "the column %s is named twice in the header",
     "表头中列 %s 出现了两次"},
    {Message::RowsAlsoDefined, "the column %s is also given on the command line",
     "列 %s 也在命令行中给出"},
    {Message::RowsUnusableName,
     "note: the column '%s' is not a variable name (a letter, then letters and digits, not a "
     "function name): the formula cannot use it, and it is passed through",
     "注意：列“%s”不是变量名（以字母开头，后接字母和数字，且不是函数名）：公式无法使用它，"
     "该列原样输出"},
    {Message::RowsProgress, "%lld rows, %.0f rows/s, %.0f%%", "%lld 行，每秒 %.0f 行，%.0f%%"},
};

// Proves that position and enum value agree, which MessageText relies on. UnknownName, for
// example, has the value 2 and must be the third row. A row left out, swapped or entered twice
// puts some later row at the wrong index, or makes the count differ, and either gives false.
constexpr bool InMessageOrder() {
    for (std::size_t i = 0; i < std::size(kTexts); ++i)
        if (static_cast<std::size_t>(kTexts[i].message) != i)
            return false;
    // The loop alone would accept a table that ends too early, so the count is compared as well.
    // RowsProgress stands here for the last enumerator: a message added after it in the enum must
    // take its place in this line, or its missing row would go unnoticed.
    return std::size(kTexts) == static_cast<std::size_t>(Message::RowsProgress) + 1;
}
// A mismatch stops the build, so no check is needed when a message is looked up.
static_assert(InMessageOrder(), "kTexts lists every message once, in the order of Message");

} // namespace

// Returns a reference, so an assignment through it changes the setting for later callers. The
// language guards only the first initialization against concurrent calls; later writes and reads
// have no lock.
int& ToolSyntax() {
    // A local static is set up at the first call, so code that runs before main can use it without
    // depending on the order in which files are initialized.
    static int nSyntax = CExpression::kSyntaxParts;
    return nSyntax;
}

const char* MessageText(Message message) {
    // There is no range check: a value cast from an arbitrary integer would read outside the
    // table. For the named messages the order check makes the index right.
    const Texts& texts = kTexts[static_cast<std::size_t>(message)];
    // The language is asked for on each call and not remembered. Any value other than
    // LANG_CHINESE_SIMPLIFIED gives English. The result points to a string literal, so it stays
    // valid and must not be freed.
    return AfxGetResourceLanguage() == LANG_CHINESE_SIMPLIFIED ? texts.pszChinese
                                                               : texts.pszEnglish;
}

// Only the number is known here, so the texts chosen have no % fields: code 3 gives the general
// UnknownVariable, not UnknownName, which needs a name. The result can therefore be printed as it
// is or fill a %s, such as the last field of RowsFailedRows.
const char* CodeMeaning(int nCode) {
    switch (nCode) {
    case 1:
        return MessageText(Message::DivisionByZero);
    case 3:
        return MessageText(Message::UnknownVariable);
    case 4:
        return MessageText(Message::OutsideDomain);
    case 10:
        return MessageText(Message::NoOperation);
    // Codes without a case of their own, such as 2, get the general text, so the result is never
    // null. 0 would land here too, so callers must test for success first.
    default:
        return MessageText(Message::EvaluationFailed);
    }
}

namespace {

// A help text in both languages. It carries no message key because each part is used by its own
// name, not looked up. The texts are raw literals: line breaks and indentation are printed as
// typed, and a closing parenthesis directly followed by a double quote would end the literal
// early.
struct Bilingual {
    const char* pszEnglish;
    const char* pszChinese;
};

// The three parts of --help, in English and in Chinese; the interactive commands are also
// what -i's :help prints.
constexpr Bilingual kHelpForms = {R"(usage: quorvel [FORMULA [DEFINITION]...]
       quorvel -- FORMULA [DEFINITION]...
       quorvel --edit [FORMULA] [DEFINITION]...
       quorvel --program FORMULA
       quorvel --rows [--codes] [FILE | -] FORMULA [DEFINITION]...
       quorvel -i
       quorvel --help | -h
       quorvel --version
Every form but the last two takes --extended first: quorvel --extended FORMULA ...

Evaluates FORMULA with the variables the DEFINITIONs give and prints its value, the shortest
decimal that reads back to the same double. Without arguments it evaluates sin(30)+x with
x = 2, the first request a host makes.

A DEFINITION is one of
  NAME=NUMBER       the variable NAME is the number, e.g. x=2 or x=-1.5e3
  NAME:=FORMULA     the variable NAME is the formula, evaluated when it is used, e.g. y:=x*10
  NAME(P1,P2,...):=FORMULA
                    the function NAME of the parameters, e.g. hyp(a,b):=sqrt(a^2+b^2), which
                    formulas then call as hyp(3,4); it takes as many arguments as it has
                    parameters (none: NAME():=FORMULA)
A NAME is a letter followed by letters and digits, and not a function keyword.

Options:
  --                a FORMULA that starts with a minus and a letter follows: quorvel -- -x x=4
                    (any other argument that starts with "--", or "-" and a letter, is an
                    unknown option: exit status 64)
  --edit            opens the formula editor on FORMULA (empty when left out) with the
                    variables listed; on OK prints the edited formula, then its value
  --program         prints the compiled program of FORMULA
  --rows [FILE|-]   reads CSV rows from FILE (standard input when - or left out), whose
                    header names the variables, and writes them back with a result column
                    holding FORMULA's value for each row
  --codes           with --rows: adds a column with each row's code
  --extended        before any other form: reads formulas, also those of definitions and
                    of -i lines, with the extended syntax, which adds exponents in numbers
                    (1e-3), <= >= == != && || and the conditional c ? a : b
  -i                an interactive session; see "Interactive commands"
  -h, --help        prints this text
  --version         prints the version

The table (--rows): only the columns whose names FORMULA reads, itself or through a
NAME:=FORMULA definition, must hold numbers; a cell of theirs that is not one is reported
with its line and column, its row's result is left empty and the exit status is 1. Every other
column (text, or not read) passes through as it is. A header name that is not a variable name
("unit price", "sin", "2x", an empty one) passes through and cannot be used; a note says so
once when FORMULA's text holds it. A column FORMULA reads that is named twice, or also defined
on the command line, is an error (64). A byte order mark before the first name is no part of
it, and the output starts with it too. A row with another number of fields than the header, or
an input that ends inside quotes, is reported and gives 1. Cells in messages show control
bytes as \xHH and are cut after 80 bytes, with their length said. The exit statuses
below say what a file that cannot be opened or read, and a lack of memory, give.

)",
                                  R"(用法：quorvel [公式 [定义]...]
      quorvel -- 公式 [定义]...
      quorvel --edit [公式] [定义]...
      quorvel --program 公式
      quorvel --rows [--codes] [文件 | -] 公式 [定义]...
      quorvel -i
      quorvel --help | -h
      quorvel --version

用各个“定义”给出的变量计算“公式”，并打印其值：能读回同一个双精度数的最短十进制数。
不带参数时，计算 x = 2 时的 sin(30)+x，即宿主程序的第一个请求。

“定义”是以下之一
  名称=数值         变量“名称”为该数值，例如 x=2 或 x=-1.5e3
  名称:=公式        变量“名称”为该公式，在使用时求值，例如 y:=x*10
“名称”以字母开头，后接字母和数字，且不是函数关键字。

选项：
  --                其后是以减号和字母开头的公式：quorvel -- -x x=4
                    （其他以“--”或“-”加字母开头的参数是未知选项：退出状态 64）
  --edit            在公式编辑器中打开“公式”（省略时为空），并列出变量；
                    确定后打印编辑后的公式，再打印其值
  --program         打印“公式”编译后的程序
  --rows [文件|-]   从“文件”（为 - 或省略时为标准输入）读取 CSV 行，其表头给出变量名，
                    写回这些行并加上一列，为每行“公式”的值
  --codes           与 --rows 一起使用：加上一列，为每行的代码
  -i                交互会话；见“交互命令”
  -h, --help        打印本说明
  --version         打印版本

表格（--rows）：只有“公式”直接或通过 名称:=公式 定义读取的列必须是数值；其中不是数值的
单元格会连同行号和列号报告，该行的结果留空，退出状态为 1。其他各列（文本，或未被读取的列）
原样输出。不是变量名的表头名称（“unit price”“sin”“2x”或空名称）原样输出，且无法使用；
若“公式”的文本含有这样的名称，会提示一次。“公式”读取的列若在表头中出现两次，或也在命令行
中定义，则为错误（64）。第一个名称前的字节顺序标记不属于该名称，输出也以它开头。字段数与
表头不同的行，以及在引号中结束的输入，会被报告并给出 1。消息中的单元格把控制字节显示为
\xHH，超过 80 字节时截断并注明其长度。无法打开或读取的文件以及内存不足给出的退出状态见下文。

)"};

// Starts without a blank line and ends with a single line break, so it can be printed alone. In
// the full help the blank line before it comes from the end of kHelpForms. The commands are
// spelled out by hand, so a change to one needs an edit in both languages.
constexpr Bilingual kHelpSession = {R"(Interactive commands (quorvel -i):
  NAME = NUMBER     defines a number
  NAME := FORMULA   defines a formula
  NAME(P1,...) := FORMULA  defines a formula function
  FORMULA           prints the formula's value
  :vars             lists the variables, formulas with their current value,
                    then the formula functions
  :del NAME         removes a variable
  :edit             opens the editor on the last formula
  :help             lists these commands
  :quit, :q         ends the session (so does end of input)
A bad line is reported on standard error and the session goes on.
)",
                                    R"(交互命令（quorvel -i）：
  名称 = 数值       定义一个数值
  名称 := 公式      定义一个公式
  名称(P1,...) := 公式  定义一个公式函数
  公式              打印该公式的值
  :vars             列出变量，公式变量附带其当前值，然后列出公式函数
  :del 名称         删除一个变量
  :edit             在编辑器中打开上一个公式
  :help             列出这些命令
  :quit, :q         结束会话（输入结束时也结束）
有误的行会在标准错误上报告，会话继续。
)"};

// The line break right after the opening parenthesis is wanted: it makes the blank line between
// the session part and this one. The numbers repeat the constants of host/ExitStatus.h as plain
// text, so a changed status must be changed here twice. 74 covers both kExitOutput and kExitInput.
constexpr Bilingual kHelpExit = {R"(
Exit status:
  0    the value was printed and its code is 0
  1    the value was printed but evaluation gave a nonzero code (division by zero,
       unknown variable, argument outside a function's domain); the editor was
       cancelled; with --rows, a cell is not a number
  2    the formula does not parse (standard error shows where it stops)
  64   the command line is wrong (an unknown option among others)
  66   with --rows, FILE cannot be opened
  69   --edit was given but no window can be shown, or the editor is not installed
  71   memory ran out ("out of memory" on standard error)
  74   the output could not be written (a broken pipe silently), or, with --rows, the
       input could not be read (a folder, a closed standard input, an I/O error)

Messages go to standard error, in Simplified Chinese when the first of LC_ALL, LC_MESSAGES
and LANG that is set starts with zh_CN, zh_SG or zh_Hans, and in English otherwise.
)",
                                 R"(
退出状态：
  0    已打印值，其代码为 0
  1    已打印值，但求值给出非零代码（除数为零、未知变量、参数超出函数的定义域）；
       编辑器被取消；使用 --rows 时，有单元格不是数值
  2    公式无法解析（标准错误指出解析停止之处）
  64   命令行有误（包括未知选项）
  66   使用 --rows 时，无法打开“文件”
  69   给出了 --edit，但无法显示窗口，或未安装编辑器
  71   内存不足（标准错误上显示“内存不足”）
  74   无法写出输出（管道断开时不显示消息）；或使用 --rows 时，无法读取输入
       （文件夹、已关闭的标准输入、输入输出错误）

消息写到标准错误：LC_ALL、LC_MESSAGES 和 LANG 中第一个已设置的变量以 zh_CN、zh_SG
或 zh_Hans 开头时用简体中文，否则用英文。
)"};

// Makes the same choice as MessageText, for a text that is not in the table.
const char* InUserLanguage(const Bilingual& texts) {
    return AfxGetResourceLanguage() == LANG_CHINESE_SIMPLIFIED ? texts.pszChinese
                                                               : texts.pszEnglish;
}

} // namespace

// Hands out the literal itself, so nothing is built or allocated, unlike in HelpText.
const char* SessionHelpText() {
    return InUserLanguage(kHelpSession);
}

const char* HelpText() {
    // Both languages are joined at the first call and kept until the program ends, so the returned
    // pointers outlive the call. If memory runs out while joining, the exception reaches the
    // caller, the string counts as not yet set up and the next call tries again. The first part is
    // made a std::string because two plain literals cannot be added.
    static const std::string english =
        std::string(kHelpForms.pszEnglish) + kHelpSession.pszEnglish + kHelpExit.pszEnglish;
    static const std::string chinese =
        std::string(kHelpForms.pszChinese) + kHelpSession.pszChinese + kHelpExit.pszChinese;
    // Only the choice is made anew at each call, so a change of language between two calls is
    // followed without rebuilding either text.
    return AfxGetResourceLanguage() == LANG_CHINESE_SIMPLIFIED ? chinese.c_str() : english.c_str();
}
