/*
 * Tracks whether results reach standard output and makes user text printable for messages on
 * standard error. The first failed flush leaves its error in g_nWriteError; from then on
 * FlushOutput fails at once, and ReportOutputFailure turns that error into a message and a status.
 * Escaped, CharacterEnd and CaretPad walk a text by KeptLength, so what is escaped, where a cut
 * falls and where the caret lands agree.
 */
#include "host/Io.h"

#include "host/Messages.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace io {

namespace {

// The error of the failed write, kept from the moment it was seen.
int g_nWriteError = 0;

// The length of the UTF-8 sequence that starts text[i] when it is a valid printable one
// (no C1 control), else 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // A sequence cut off by the end of the text is refused here, which also keeps the reads of
    // byte(i + k) below inside the view.
    if (n == 0 || i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    // Overlong forms, surrogates, code points above U+10FFFF and the C1 controls.
    const unsigned char d = byte(i + 1);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
        (c == 0xF4 && d >= 0x90) || (c == 0xC2 && d < 0xA0))
        return 0;
    return n;
}

// How many bytes at text[i] stay as they are (0: the byte is escaped).
std::size_t KeptLength(std::string_view text, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A line feed is not kept, so a text with line breaks still fills one line: it shows as \x0A.
    if (c == '\t' || (c >= 0x20 && c < 0x7F))
        return 1;
    return c >= 0x80 ? Utf8Length(text, i) : 0;
}

} // namespace

void GuardStandardOutput() {
    std::signal(SIGPIPE, SIG_IGN);
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) {
        const int fd = ::open("/dev/null", O_RDONLY);
        // open takes the lowest free descriptor, so with standard input open it lands on 1 itself
        // and nothing is left to do. If 0 is closed too, it gets 0, which is then copied to 1 and
        // closed.
        if (fd >= 0 && fd != STDOUT_FILENO) {
            ::dup2(fd, STDOUT_FILENO);
            ::close(fd);
        }
    }
}

bool FlushOutput() {
    if (g_nWriteError != 0)
        return false;
    errno = 0;
    // ferror catches a write that failed earlier, when the buffer was emptied, and left fflush
    // nothing to do. errno may then still be 0, and EIO stands in for it.
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return true;
    g_nWriteError = errno != 0 ? errno : EIO;
    return false;
}

int ReportOutputFailure() {
    static bool bReported = false;
    if (g_nWriteError != EPIPE && !std::exchange(bReported, true)) {
        std::fputs("quorvel: ", stderr);
        std::fprintf(stderr, MessageText(Message::WriteFailed), std::strerror(g_nWriteError));
        std::fputc('\n', stderr);
    }
    return kExitOutput;
}

int FinishOutput(int nStatus) {
    return FlushOutput() ? nStatus : ReportOutputFailure();
}

void DropFinalCr(std::string& line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
}

std::optional<std::size_t> FindNul(std::string_view line) {
    const std::size_t i = line.find('\0');
    if (i == std::string_view::npos)
        return std::nullopt;
    return i;
}

std::string Escaped(std::string_view text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = KeptLength(text, i)) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        out += "\\x";
        // The byte 0x1B gives the digits 1 and 11, hence \x1B.
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

namespace {

// The length of text's longest start of at most nBytes bytes that ends where a character does.
std::size_t CharacterEnd(std::string_view text, std::size_t nBytes) {
    std::size_t n = 0;
    while (n < text.size()) {
        // An escaped byte counts as 1, so the loop moves on. With a limit of 80, 79 letters and a
        // three-byte character would reach 82, so the result is 79.
        const std::size_t nNext = n + std::max<std::size_t>(KeptLength(text, n), 1);
        if (nNext > nBytes)
            break;
        n = nNext;
    }
    return n;
}

std::string Cut(std::string_view text, std::size_t nFullSize) {
    const std::string escaped = Escaped(text);
    // This call only measures. The second one may write size() + 1 bytes because its terminator
    // falls on the string's own.
    const int nLength =
        std::snprintf(nullptr, 0, MessageText(Message::CutText), escaped.c_str(), nFullSize);
    std::string out(static_cast<std::size_t>(std::max(nLength, 0)), '\0');
    std::snprintf(out.data(), out.size() + 1, MessageText(Message::CutText), escaped.c_str(),
                  nFullSize);
    return out;
}

} // namespace

std::string Shown(std::string_view text) {
    // The limit counts bytes before escaping: 80 control bytes pass uncut and show as 320
    // characters.
    if (text.size() <= kShownBytes)
        return Escaped(text);
    return Cut(text.substr(0, CharacterEnd(text, kShownBytes)), text.size());
}

void Complain(const char* pszFormat, ...) {
    std::fputs("quorvel: ", stderr);
    va_list args;
    va_start(args, pszFormat);
    std::vfprintf(stderr, pszFormat, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void ReportSyntaxError(std::string_view text, int nPos) {
    Complain(MessageText(Message::SyntaxError), nPos);
    auto nStop = static_cast<std::size_t>(std::max(nPos, 0));
    if (text.size() <= kShownBytes) {
        std::fprintf(stderr, "  %s\n  %s^\n", Escaped(text).c_str(), CaretPad(text, nStop).c_str());
        return;
    }
    // A long text is shown from a little before the byte, at a character's start.
    std::size_t nFrom = 0;
    // With nStop 100 in a long ASCII text, nFrom is 60, the part covers bytes 60 to 139 and the
    // caret stands 40 blanks after the dots. nFrom stays below nStop, so the subtraction for the
    // caret cannot wrap.
    if (nStop > kShownBytes / 2)
        nFrom = CharacterEnd(text, nStop - kShownBytes / 2);
    const std::string_view rest = text.substr(nFrom);
    const std::string_view part = rest.substr(0, CharacterEnd(rest, kShownBytes));
    const std::string lead = nFrom > 0 ? "..." : "";
    const std::string shown =
        lead + Escaped(part) + (nFrom + part.size() < text.size() ? "..." : "");
    std::fprintf(stderr, "  %s\n  %s%s^\n", shown.c_str(), std::string(lead.size(), ' ').c_str(),
                 CaretPad(part, nStop - nFrom).c_str());
    // An empty start leaves just the ending of CutText, which gives the full length.
    const std::string size = Cut("", text.size());
    std::fprintf(stderr, "  %s\n", size.c_str());
}

std::string CaretPad(std::string_view text, std::size_t nBytes) {
    std::string pad;
    nBytes = std::min(nBytes, text.size());
    for (std::size_t i = 0; i < nBytes;) {
        const std::size_t n = KeptLength(text, i);
        if (n == 0) {
            pad += "    ";
            ++i;
        } else {
            pad += text[i] == '\t' ? '\t' : ' ';
            i += n;
        }
    }
    return pad;
}

} // namespace io
