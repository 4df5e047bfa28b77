#include "host/Rows.h"

#include "host/ExitStatus.h"
#include "host/Io.h"
#include "host/Messages.h"
#include "host/Names.h"

#include <quorvel/Expression.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Rows evaluated by one batch call; the memory held is a few times this many rows.
constexpr std::size_t kBatchRows = 16384;

constexpr const char* kRowsUsage =
    "usage: quorvel --rows [--codes] [FILE|-] FORMULA [NAME=NUMBER | NAME:=FORMULA]...";

// One record of the table: its fields and the line it starts on.
struct Record {
    std::vector<std::string> fields;
    long long nLine = 0;
};

// Reads comma-separated values as RFC 4180 defines them, a piece of input at a time: fields
// separated by commas, records ended by CRLF (or LF alone), and fields in double quotes that
// may hold commas, line ends and quotes written twice. A quote inside an unquoted field, or
// after the closing quote, is taken as text.
class CsvReader {
public:
    // Feeds bytes; pfnRecord is called with each complete record.
    template <class OnRecord>
    void Feed(std::string_view bytes, OnRecord&& onRecord) {
        for (char c : bytes)
            Take(c, onRecord);
    }
    // Ends the input: a last record without a line end is complete. False when the input ends
    // inside a quoted field.
    template <class OnRecord>
    bool Finish(OnRecord&& onRecord) {
        const bool bClosed = m_state != State::kQuoted;
        if (m_state == State::kAfterCr) {
            StartRecordIfNeeded();
            m_field += '\r';
        }
        EndRecord(onRecord);
        return bClosed;
    }
    long long Line() const { return m_nLine; }
    // True when the record ended last ended with CR LF.
    bool LastEndedWithCrLf() const { return m_bCrLf; }

private:
    enum class State { kRecordStart, kFieldStart, kUnquoted, kQuoted, kQuoteInQuoted, kAfterCr };

    template <class OnRecord>
    void Take(char c, OnRecord& onRecord) {
        switch (m_state) {
        case State::kQuoted:
            if (c == '"')
                m_state = State::kQuoteInQuoted;
            else
                Append(c);
            return;
        case State::kQuoteInQuoted:
            if (c == '"') {
                m_field += '"';
                m_state = State::kQuoted;
                return;
            }
            m_state = State::kUnquoted;
            break;
        case State::kAfterCr:
            if (c == '\n') {
                ++m_nLine;
                m_bCrLf = true;
                EndRecord(onRecord);
                return;
            }
            StartRecordIfNeeded();
            m_field += '\r';
            m_state = State::kUnquoted;
            break;
        default:
            break;
        }
        if (c == '"' && (m_state == State::kRecordStart || m_state == State::kFieldStart)) {
            StartRecordIfNeeded();
            m_state = State::kQuoted;
        } else if (c == ',') {
            StartRecordIfNeeded();
            m_record.fields.push_back(std::move(m_field));
            m_field.clear();
            m_state = State::kFieldStart;
        } else if (c == '\r') {
            m_state = State::kAfterCr;
        } else if (c == '\n') {
            ++m_nLine;
            m_bCrLf = false;
            EndRecord(onRecord);
        } else {
            StartRecordIfNeeded();
            m_field += c;
            m_state = State::kUnquoted;
        }
    }
    void Append(char c) {
        if (c == '\n')
            ++m_nLine;
        m_field += c;
    }
    void StartRecordIfNeeded() {
        if (!m_bInRecord)
            m_record.nLine = m_nLine + 1;
        m_bInRecord = true;
    }
    template <class OnRecord>
    void EndRecord(OnRecord& onRecord) {
        m_state = State::kRecordStart;
        if (!m_bInRecord) {
            // An empty line holds no record.
            return;
        }
        m_record.fields.push_back(std::move(m_field));
        m_field.clear();
        onRecord(m_record);
        m_record.fields.clear();
        m_bInRecord = false;
    }

    State m_state = State::kRecordStart;
    bool m_bInRecord = false; // a character of the record has been read
    std::string m_field;
    Record m_record;
    long long m_nLine = 0; // line ends read so far
    bool m_bCrLf = false;
};

// A field written back as CSV: in quotes when it holds a comma, a quote or a line end.
void AppendField(std::string& out, const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// The shortest text that reads back to the same double, as the host prints every value.
void AppendNumber(std::string& out, double d) {
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, result.ptr);
}

// A cell's number: the whole cell, blanks around it allowed, a leading + too.
std::optional<double> CellNumber(std::string_view cell) {
    while (!cell.empty() && (cell.front() == ' ' || cell.front() == '\t'))
        cell.remove_prefix(1);
    while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t'))
        cell.remove_suffix(1);
    if (cell.size() > 1 && cell.front() == '+' && cell[1] != '-')
        cell.remove_prefix(1);
    double d = 0.0;
    const auto result = std::from_chars(cell.data(), cell.data() + cell.size(), d);
    if (cell.empty() || result.ec != std::errc() || result.ptr != cell.data() + cell.size())
        return std::nullopt;
    return d;
}

// The rows read so far and not yet written: their fields and their numbers.
class Batch {
public:
    explicit Batch(std::size_t nColumns) : m_columns(nColumns) {
        for (std::vector<double>& column : m_columns)
            column.reserve(kBatchRows);
    }
    std::size_t Size() const { return m_records.size(); }

    // Takes a record; false when a cell is not a number (each is reported).
    bool Add(const Record& record, const std::vector<std::string>& header) {
        bool bGood = record.fields.size() == header.size();
        if (!bGood)
            std::fprintf(stderr, "quorvel: line %lld: %zu fields, the header has %zu\n",
                         record.nLine, record.fields.size(), header.size());
        for (std::size_t k = 0; k < m_columns.size(); ++k) {
            std::optional<double> d;
            if (k < record.fields.size()) {
                d = CellNumber(record.fields[k]);
                if (!d)
                    std::fprintf(stderr,
                                 "quorvel: line %lld, column %zu (%s): '%s' is not a number\n",
                                 record.nLine, k + 1, header[k].c_str(), record.fields[k].c_str());
            }
            bGood = bGood && d.has_value();
            m_columns[k].push_back(d.value_or(0.0));
        }
        m_records.push_back(record);
        m_good.push_back(bGood);
        return bGood;
    }

    // Evaluates the rows and writes them; returns the rows whose code is not 0, with the
    // first one's line and code.
    std::size_t Write(CExpression& expression, const std::vector<const char*>& names, bool bCodes,
                      const char* pszLineEnd, long long& nFirstLine, int& nFirstCode) {
        const std::size_t n = m_records.size();
        std::vector<const double*> columns;
        for (const std::vector<double>& column : m_columns)
            columns.push_back(column.data());
        m_values.resize(n);
        m_codes.resize(n);
        expression.GetValues(static_cast<int>(n), static_cast<int>(names.size()), names.data(),
                             columns.data(), m_values.data(), m_codes.data(), 0);
        std::size_t nFailed = 0;
        m_out.clear();
        for (std::size_t i = 0; i < n; ++i) {
            for (const std::string& field : m_records[i].fields) {
                AppendField(m_out, field);
                m_out += ',';
            }
            if (m_good[i]) {
                AppendNumber(m_out, m_values[i]);
                if (m_codes[i] != 0 && nFailed++ == 0) {
                    nFirstLine = m_records[i].nLine;
                    nFirstCode = m_codes[i];
                }
            }
            if (bCodes) {
                m_out += ',';
                if (m_good[i])
                    m_out += std::to_string(m_codes[i]);
            }
            m_out += pszLineEnd;
        }
        std::fwrite(m_out.data(), 1, m_out.size(), stdout);
        m_records.clear();
        m_good.clear();
        for (std::vector<double>& column : m_columns)
            column.clear();
        return nFailed;
    }

private:
    std::vector<Record> m_records;
    std::vector<bool> m_good;
    std::vector<std::vector<double>> m_columns;
    std::vector<double> m_values;
    std::vector<int> m_codes;
    std::string m_out;
};

// A line on standard error, rewritten in place at most twice a second: rows done, their rate
// and how much of the file has been read.
class Progress {
public:
    Progress(bool bShown, long long nBytes) : m_bShown(bShown), m_nBytes(nBytes) {}
    void Update(long long nRows, long long nBytesRead, bool bLast = false) {
        if (!m_bShown)
            return;
        const auto now = Clock::now();
        if (!bLast && now - m_last < std::chrono::milliseconds(500))
            return;
        m_last = now;
        const double dSeconds = std::chrono::duration<double>(now - m_start).count();
        const double dRate = dSeconds > 0.0 ? static_cast<double>(nRows) / dSeconds : 0.0;
        const double dPercent =
            m_nBytes > 0 ? 100.0 * static_cast<double>(nBytesRead) / static_cast<double>(m_nBytes)
                         : 100.0;
        std::fprintf(stderr, "\r\033[Kquorvel: %lld rows, %.0f rows/s, %.0f%%%s", nRows, dRate,
                     dPercent, bLast ? "\n" : "");
    }

private:
    using Clock = std::chrono::steady_clock;
    bool m_bShown;
    long long m_nBytes;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_last = m_start;
};

struct Options {
    bool bCodes = false;
    std::string strFile = "-";
    std::string strFormula;
    std::vector<std::string> definitions;
};

// The arguments after --rows: --codes, then one or two that are not definitions (the file may
// be left out), then the definitions, which are the arguments with "=".
bool ParseOptions(const std::vector<std::string>& args, Options& options) {
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--codes" && positional.empty() && options.definitions.empty())
            options.bCodes = true;
        else if (args[i].find('=') != std::string::npos)
            options.definitions.push_back(args[i]);
        else if (options.definitions.empty())
            positional.push_back(args[i]);
        else
            return false;
    }
    if (positional.empty() || positional.size() > 2)
        return false;
    options.strFormula = positional.back();
    if (positional.size() == 2)
        options.strFile = positional.front();
    return true;
}

// A message whose one %s field is text (as much of it as a line holds).
std::string MessageWith(Message message, const std::string& text) {
    char buf[512];
    std::snprintf(buf, sizeof buf, MessageText(message), text.c_str());
    return buf;
}

// NAME=NUMBER or NAME:=FORMULA; false with the reason when the definition is not one.
bool Define(CExpression& expression, const std::string& definition, std::string& error) {
    const std::size_t nEq = definition.find('=');
    const bool bFormula = nEq > 0 && definition[nEq - 1] == ':';
    const std::string name = definition.substr(0, bFormula ? nEq - 1 : nEq);
    const std::string value = definition.substr(nEq + 1);
    if (!IsVariableName(name)) {
        error = MessageWith(Message::NotAName, name);
        return false;
    }
    if (bFormula) {
        expression.AddVariable(name.c_str(), value.c_str());
        return true;
    }
    const std::optional<double> d = CellNumber(value);
    if (!d) {
        error = MessageWith(Message::NotANumber, value);
        return false;
    }
    expression.AddVariable(name.c_str(), *d);
    return true;
}

// The table's rows through the formula, batch by batch; returns the exit status.
class RowsRun {
public:
    RowsRun(CExpression& expression, const Options& options, FILE* pInput, long long nBytes)
        : m_expression(expression), m_options(options), m_pInput(pInput),
          m_progress(pInput != stdin && isatty(STDERR_FILENO) != 0, nBytes) {}

    int Run() {
        std::vector<char> buffer(1 << 16);
        bool bStopped = false;
        auto onRecord = [&](const Record& record) {
            if (!bStopped && !Take(record))
                bStopped = true;
        };
        std::size_t nRead;
        while (!bStopped && (nRead = std::fread(buffer.data(), 1, buffer.size(), m_pInput)) > 0) {
            m_nBytesRead += static_cast<long long>(nRead);
            m_reader.Feed(std::string_view(buffer.data(), nRead), onRecord);
            m_progress.Update(m_nRows, m_nBytesRead);
        }
        if (!bStopped && !m_reader.Finish(onRecord)) {
            std::fprintf(stderr, "quorvel: line %lld: a quoted field is not closed\n",
                         m_reader.Line());
            m_bBadCells = true;
        }
        if (bStopped)
            return kExitUsage;
        Flush();
        m_progress.Update(m_nRows, m_nBytesRead, true);
        if (m_nFailed > 0)
            std::fprintf(stderr,
                         "quorvel: %lld rows with an evaluation error, the first on line "
                         "%lld: %s\n",
                         m_nFailed, m_nFirstLine, CodeMeaning(m_nFirstCode));
        return m_bBadCells || m_nFailed > 0 ? kExitEvaluation : kExitOk;
    }

private:
    // The header makes the column variables; every other record is a row.
    bool Take(const Record& record) {
        if (m_pBatch == nullptr)
            return TakeHeader(record);
        if (!m_pBatch->Add(record, m_header))
            m_bBadCells = true;
        ++m_nRows;
        if (m_pBatch->Size() == kBatchRows)
            Flush();
        return true;
    }

    bool TakeHeader(const Record& record) {
        m_header = record.fields;
        m_pszLineEnd = m_reader.LastEndedWithCrLf() ? "\r\n" : "\n";
        auto* pMap = m_expression.GetVarMap();
        for (const std::string& name : m_header) {
            CValue* pValue = nullptr;
            if (pMap->Lookup(name.c_str(), pValue)) {
                std::fprintf(stderr, "quorvel: the column %s is %s\n", name.c_str(),
                             std::count(m_header.begin(), m_header.end(), name) > 1
                                 ? "named twice in the header"
                                 : "also given on the command line");
                return false;
            }
            m_expression.AddVariable(name.c_str(), 0.0);
        }
        // The names point into m_header, which no longer changes.
        for (const std::string& name : m_header)
            m_names.push_back(name.c_str());
        std::string out;
        for (const std::string& name : m_header) {
            AppendField(out, name);
            out += ',';
        }
        out += m_options.bCodes ? "result,code" : "result";
        out += m_pszLineEnd;
        std::fwrite(out.data(), 1, out.size(), stdout);
        m_pBatch = std::make_unique<Batch>(m_header.size());
        return true;
    }

    void Flush() {
        if (m_pBatch == nullptr || m_pBatch->Size() == 0)
            return;
        long long nLine = 0;
        int nCode = 0;
        const std::size_t nFailed =
            m_pBatch->Write(m_expression, m_names, m_options.bCodes, m_pszLineEnd, nLine, nCode);
        if (nFailed > 0 && m_nFailed == 0) {
            m_nFirstLine = nLine;
            m_nFirstCode = nCode;
        }
        m_nFailed += static_cast<long long>(nFailed);
    }

    CExpression& m_expression;
    const Options& m_options;
    FILE* m_pInput;
    Progress m_progress;
    CsvReader m_reader;
    std::vector<std::string> m_header;
    std::vector<const char*> m_names;
    std::unique_ptr<Batch> m_pBatch; // null until the header is read
    const char* m_pszLineEnd = "\n";
    long long m_nRows = 0;
    long long m_nBytesRead = 0;
    long long m_nFailed = 0;
    long long m_nFirstLine = 0;
    int m_nFirstCode = 0;
    bool m_bBadCells = false;
};

int Usage(const std::string& error) {
    if (!error.empty())
        std::fprintf(stderr, "quorvel: %s\n", error.c_str());
    std::fprintf(stderr, "%s\n", kRowsUsage);
    return kExitUsage;
}

} // namespace

int RunRows(const std::vector<std::string>& args) {
    Options options;
    if (!ParseOptions(args, options))
        return Usage("");
    CExpression expression(17);
    expression.SetSyntax(ToolSyntax());
    for (const std::string& definition : options.definitions) {
        std::string error;
        if (!Define(expression, definition, error))
            return Usage(error);
    }
    const int nPos = expression.SetExpression(options.strFormula.c_str());
    if (nPos != -1) {
        std::fputs("quorvel: ", stderr);
        std::fprintf(stderr, MessageText(Message::SyntaxError), nPos);
        std::fprintf(stderr, "\n  %s\n  %s^\n", options.strFormula.c_str(),
                     std::string(static_cast<std::size_t>(nPos), ' ').c_str());
        return kExitSyntax;
    }
    FILE* pInput = stdin;
    long long nBytes = 0;
    if (options.strFile != "-") {
        pInput = std::fopen(options.strFile.c_str(), "rb");
        if (pInput == nullptr) {
            // A file that cannot be read is a command line that is wrong.
            std::fprintf(stderr, "quorvel: cannot read %s\n", options.strFile.c_str());
            return kExitUsage;
        }
        struct stat info {};
        if (fstat(fileno(pInput), &info) == 0)
            nBytes = static_cast<long long>(info.st_size);
    }
    const int nStatus = RowsRun(expression, options, pInput, nBytes).Run();
    if (pInput != stdin)
        std::fclose(pInput);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        return kExitOutput;
    return nStatus;
}
