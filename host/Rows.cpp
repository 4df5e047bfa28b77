#include "host/Rows.h"

#include "host/ExitStatus.h"
#include "host/Io.h"
#include "host/Messages.h"
#include "host/Names.h"

#include <quorvel/Expression.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Rows evaluated by one batch call at most, and the numbers and the bytes of fields a batch
// holds before it is evaluated: its memory is a few times the larger of those.
constexpr std::size_t kBatchRows = 16384;
constexpr std::size_t kBatchCells = std::size_t{1} << 20;
constexpr std::size_t kBatchBytes = std::size_t{1} << 24;

// The byte order mark that may start a UTF-8 table.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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
    // Feeds bytes; onRecord is called with each complete record, which it may take.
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
        onRecord(std::move(m_record));
        m_record = Record{};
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
void WriteField(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        std::fwrite(field.data(), 1, field.size(), stdout);
        return;
    }
    std::fputc('"', stdout);
    std::size_t nFrom = 0;
    for (std::size_t nQuote; (nQuote = field.find('"', nFrom)) != std::string::npos;
         nFrom = nQuote + 1) {
        std::fwrite(field.data() + nFrom, 1, nQuote + 1 - nFrom, stdout);
        std::fputc('"', stdout);
    }
    std::fwrite(field.data() + nFrom, 1, field.size() - nFrom, stdout);
    std::fputc('"', stdout);
}

// The shortest text that reads back to the same double, as the host prints every value.
void WriteNumber(double d) {
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, d);
    std::fwrite(buf, 1, static_cast<std::size_t>(result.ptr - buf), stdout);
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

// The columns the formula reads, by their index in the header, and the names of their
// variables.
struct NumberColumns {
    std::vector<std::size_t> indexes;
    std::vector<const char*> names; // point into the header
};

// The rows read so far and not yet written: their fields, and the numbers of the columns the
// formula reads. It holds no more than kBatchRows rows, kBatchCells numbers and about
// kBatchBytes bytes of fields, so that its memory follows what the rows hold.
class Batch {
public:
    explicit Batch(const NumberColumns& columns)
        : m_columns(columns), m_numbers(columns.indexes.size()) {}
    std::size_t Size() const { return m_records.size(); }
    bool Full() const {
        return m_records.size() >= kBatchRows || m_nBytes >= kBatchBytes ||
               m_records.size() * m_numbers.size() >= kBatchCells;
    }

    // Takes a record; false when it does not fit the header or a cell the formula reads is
    // not a number (each is reported).
    bool Add(Record&& record, const std::vector<std::string>& header) {
        bool bGood = record.fields.size() == header.size();
        if (!bGood)
            io::Complain(MessageText(Message::RowsFieldCount), record.nLine, record.fields.size(),
                         header.size());
        for (std::size_t k = 0; k < m_numbers.size(); ++k) {
            const std::size_t nIndex = m_columns.indexes[k];
            std::optional<double> d;
            if (nIndex < record.fields.size()) {
                d = CellNumber(record.fields[nIndex]);
                if (!d)
                    io::Complain(MessageText(Message::RowsNotANumber), record.nLine, nIndex + 1,
                                 io::Shown(header[nIndex]).c_str(),
                                 io::Shown(record.fields[nIndex]).c_str());
            }
            bGood = bGood && d.has_value();
            m_numbers[k].push_back(d.value_or(0.0));
        }
        for (const std::string& field : record.fields)
            m_nBytes += field.size() + sizeof field;
        m_records.push_back(std::move(record));
        m_good.push_back(bGood);
        return bGood;
    }

    // Evaluates the rows and writes them; returns the rows whose code is not 0, with the
    // first one's line and code.
    std::size_t Write(CExpression& expression, bool bCodes, const char* pszLineEnd,
                      long long& nFirstLine, int& nFirstCode) {
        const std::size_t n = m_records.size();
        std::vector<const double*> numbers;
        for (const std::vector<double>& column : m_numbers)
            numbers.push_back(column.data());
        m_values.resize(n);
        m_codes.resize(n);
        expression.GetValues(static_cast<int>(n), static_cast<int>(numbers.size()),
                             m_columns.names.data(), numbers.data(), m_values.data(),
                             m_codes.data(), 0);
        std::size_t nFailed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (const std::string& field : m_records[i].fields) {
                WriteField(field);
                std::fputc(',', stdout);
            }
            if (m_good[i]) {
                WriteNumber(m_values[i]);
                if (m_codes[i] != 0 && nFailed++ == 0) {
                    nFirstLine = m_records[i].nLine;
                    nFirstCode = m_codes[i];
                }
            }
            if (bCodes) {
                std::fputc(',', stdout);
                if (m_good[i])
                    std::fputs(std::to_string(m_codes[i]).c_str(), stdout);
            }
            std::fputs(pszLineEnd, stdout);
        }
        m_records.clear();
        m_good.clear();
        m_nBytes = 0;
        for (std::vector<double>& column : m_numbers)
            column.clear();
        return nFailed;
    }

private:
    const NumberColumns& m_columns;
    std::vector<Record> m_records;
    std::vector<bool> m_good;
    std::vector<std::vector<double>> m_numbers; // one for each column the formula reads
    std::size_t m_nBytes = 0;                   // held by the fields
    std::vector<double> m_values;
    std::vector<int> m_codes;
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
        std::fputs("\r\033[Kquorvel: ", stderr);
        std::fprintf(stderr, MessageText(Message::RowsProgress), nRows, dRate, dPercent);
        if (bLast)
            std::fputc('\n', stderr);
    }

private:
    using Clock = std::chrono::steady_clock;
    bool m_bShown;
    long long m_nBytes;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_last = m_start;
};

// A message whose one %s field is text, as a message shows it.
std::string MessageWith(Message message, const std::string& text) {
    const std::string shown = io::Shown(text);
    const int nLength = std::snprintf(nullptr, 0, MessageText(message), shown.c_str());
    std::string out(static_cast<std::size_t>(std::max(nLength, 0)), '\0');
    std::snprintf(out.data(), out.size() + 1, MessageText(message), shown.c_str());
    return out;
}

struct Options {
    bool bCodes = false;
    std::string strFile = "-";
    std::string strFormula;
    std::vector<std::string> definitions;
};

// The arguments after --rows: --codes, "--" that ends the options, then one or two that are
// not definitions (the file may be left out), then the definitions, which are the arguments
// with "=". False, with the reason when there is one, when they are not that.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
    std::vector<std::string> positional;
    bool bOptions = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (bOptions && arg == "--codes" && positional.empty())
            options.bCodes = true;
        else if (bOptions && arg == "--" && positional.empty())
            bOptions = false;
        else if (bOptions && LooksLikeOption(arg) && options.definitions.empty()) {
            error = MessageWith(Message::UnknownOption, arg);
            return false;
        } else if (arg.find('=') != std::string::npos)
            options.definitions.push_back(arg);
        else if (options.definitions.empty())
            positional.push_back(arg);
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

// NAME=NUMBER, NAME:=FORMULA or NAME(P1,P2,...):=FORMULA; false with the reason when the
// definition is not one.
bool Define(CExpression& expression, const std::string& definition, std::string& error) {
    const std::size_t nEq = definition.find('=');
    const bool bFormula = nEq > 0 && definition[nEq - 1] == ':';
    const std::string name = definition.substr(0, bFormula ? nEq - 1 : nEq);
    const std::string value = definition.substr(nEq + 1);
    if (bFormula && name.find('(') != std::string::npos) {
        if (expression.AddFunction(name.c_str(), value.c_str()) == CExpression::kFunctionDone)
            return true;
        error = MessageWith(Message::NotAFunctionHead, name);
        return false;
    }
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

// The value of a header name while the tool finds out which columns the formula reads: the
// formula's evaluation asks it for its number when the formula reads the name, itself or
// through a formula variable or function (an untaken branch of a conditional reads nothing:
// NamesTheFormulaMayRead covers those).
class CColumnProbe : public CValue {
public:
    double GetDouble() override {
        m_bRead = true;
        return 0.0;
    }
    bool Read() const { return m_bRead; }

private:
    bool m_bRead = false;
};

// Whether text holds name, letters compared without case as the parser compares keywords.
bool Mentions(const std::string& text, const std::string& name) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return !name.empty() &&
           std::search(text.begin(), text.end(), name.begin(), name.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// The table's rows through the formula, batch by batch; returns the exit status.
class RowsRun {
public:
    RowsRun(CExpression& expression, const Options& options, FILE* pInput,
            const std::string& strInput, long long nBytes)
        : m_expression(expression), m_options(options), m_pInput(pInput), m_strInput(strInput),
          m_progress(pInput != stdin && isatty(STDERR_FILENO) != 0, nBytes) {}

    int Run() {
        if (!ReadInput())
            return m_nStatus;
        if (!m_reader.Finish([&](Record&& record) { Take(std::move(record)); })) {
            io::Complain(MessageText(Message::RowsQuoteOpen), m_reader.Line());
            m_bBadCells = true;
        }
        if (m_nStatus != kExitOk)
            return m_nStatus;
        if (!Flush())
            return io::ReportOutputFailure();
        m_progress.Update(m_nRows, m_nBytesRead, true);
        if (m_nFailed > 0)
            io::Complain(MessageText(Message::RowsFailedRows), m_nFailed, m_nFirstLine,
                         CodeMeaning(m_nFirstCode));
        return m_bBadCells || m_nFailed > 0 ? kExitEvaluation : kExitOk;
    }

private:
    // Feeds the input to the reader to its end: false, with m_nStatus set, when the run stopped
    // early or the input could not be read.
    bool ReadInput() {
        std::vector<char> buffer(1 << 16);
        auto onRecord = [&](Record&& record) {
            if (m_nStatus == kExitOk)
                Take(std::move(record));
        };
        std::size_t nRead;
        bool bFirst = true;
        while (m_nStatus == kExitOk &&
               (nRead = std::fread(buffer.data(), 1, buffer.size(), m_pInput)) > 0) {
            m_nBytesRead += static_cast<long long>(nRead);
            std::string_view bytes(buffer.data(), nRead);
            // A byte order mark is no part of the first name; the output starts with it too.
            if (std::exchange(bFirst, false) && bytes.starts_with(kByteOrderMark)) {
                bytes.remove_prefix(kByteOrderMark.size());
                m_bByteOrderMark = true;
            }
            m_reader.Feed(bytes, onRecord);
            m_progress.Update(m_nRows, m_nBytesRead);
        }
        const int nReadError = errno;
        if (m_nStatus == kExitOk && std::ferror(m_pInput) != 0) {
            io::Complain(MessageText(Message::CannotRead), m_strInput.c_str(),
                         std::strerror(nReadError));
            m_nStatus = kExitInput;
        }
        return m_nStatus == kExitOk;
    }

private:
    // The header makes the column variables; every other record is a row. A failure that
    // stops the run sets m_nStatus.
    void Take(Record&& record) {
        if (m_pBatch == nullptr) {
            if (!TakeHeader(std::move(record)))
                m_nStatus = kExitUsage;
            return;
        }
        if (!m_pBatch->Add(std::move(record), m_header))
            m_bBadCells = true;
        ++m_nRows;
        if (m_pBatch->Full() && !Flush())
            m_nStatus = io::ReportOutputFailure();
    }

    bool TakeHeader(Record&& record) {
        m_header = std::move(record.fields);
        m_pszLineEnd = m_reader.LastEndedWithCrLf() ? "\r\n" : "\n";
        if (!FindNumberColumns())
            return false;
        if (m_bByteOrderMark)
            std::fwrite(kByteOrderMark.data(), 1, kByteOrderMark.size(), stdout);
        for (const std::string& name : m_header) {
            WriteField(name);
            std::fputc(',', stdout);
        }
        std::fputs(m_options.bCodes ? "result,code" : "result", stdout);
        std::fputs(m_pszLineEnd, stdout);
        m_pBatch = std::make_unique<Batch>(m_columns);
        return true;
    }

    // The columns whose names the formula reads become its number variables; every other
    // column passes through. A header name that is not a variable name cannot be read, which
    // is said once when the formula's text holds it.
    bool FindNumberColumns() {
        const std::set<std::string> named = NamesTheFormulaMayRead();
        auto* pMap = m_expression.GetVarMap();
        std::vector<CColumnProbe*> probes(m_header.size(), nullptr);
        for (std::size_t k = 0; k < m_header.size(); ++k) {
            const std::string& name = m_header[k];
            if (!IsVariableName(name)) {
                if (Mentions(m_options.strFormula, name))
                    io::Complain(MessageText(Message::RowsUnusableName), io::Shown(name).c_str());
                continue;
            }
            CValue* pValue = nullptr;
            if (pMap->Lookup(name.c_str(), pValue)) {
                if (std::find(m_header.begin(), m_header.begin() + static_cast<std::ptrdiff_t>(k),
                              name) == m_header.begin() + static_cast<std::ptrdiff_t>(k)) {
                    io::Complain(MessageText(Message::RowsAlsoDefined), io::Shown(name).c_str());
                    return false;
                }
                continue;
            }
            probes[k] = new CColumnProbe;
            (*pMap)[name.c_str()] = probes[k];
        }
        double dValue = 0.0;
        m_expression.GetValue(dValue);
        std::vector<std::size_t> read;
        for (std::size_t k = 0; k < m_header.size(); ++k)
            if (probes[k] != nullptr && (probes[k]->Read() || named.count(m_header[k]) > 0))
                read.push_back(k);
        for (std::size_t k = 0; k < m_header.size(); ++k)
            if (probes[k] != nullptr)
                m_expression.RemoveVariable(m_header[k].c_str());
        for (std::size_t k : read) {
            if (std::count(m_header.begin(), m_header.end(), m_header[k]) > 1) {
                io::Complain(MessageText(Message::RowsNamedTwice), io::Shown(m_header[k]).c_str());
                return false;
            }
            m_expression.AddVariable(m_header[k].c_str(), 0.0);
            m_columns.indexes.push_back(k);
            // The names point into m_header, which no longer changes.
            m_columns.names.push_back(m_header[k].c_str());
        }
        return true;
    }

    // Every variable name the formula's text and the texts of the formula variables it names
    // hold, read or not: the probe's evaluation takes one branch of each conditional of the
    // extended syntax, and a column read only in the other must hold numbers too.
    std::set<std::string> NamesTheFormulaMayRead() {
        std::map<std::string, std::string> formulas;
        for (const std::string& definition : m_options.definitions) {
            const std::size_t nEq = definition.find(":=");
            if (nEq != std::string::npos && nEq > 0)
                formulas[definition.substr(0, nEq)] = definition.substr(nEq + 2);
        }
        std::set<std::string> names;
        std::vector<std::string> texts{m_options.strFormula};
        while (!texts.empty()) {
            const std::string text = std::move(texts.back());
            texts.pop_back();
            m_expression.SetExpression(text.c_str());
            for (int i = 0; i < m_expression.GetNameCount(FALSE); ++i) {
                const std::string name = m_expression.GetName(FALSE, i).GetString();
                const auto formula = formulas.find(name);
                if (names.insert(name).second && formula != formulas.end())
                    texts.push_back(formula->second);
            }
        }
        m_expression.SetExpression(m_options.strFormula.c_str());
        return names;
    }

    // Evaluates and writes the rows held; false when the output cannot be written.
    bool Flush() {
        if (m_pBatch != nullptr && m_pBatch->Size() > 0) {
            long long nLine = 0;
            int nCode = 0;
            const std::size_t nFailed =
                m_pBatch->Write(m_expression, m_options.bCodes, m_pszLineEnd, nLine, nCode);
            if (nFailed > 0 && m_nFailed == 0) {
                m_nFirstLine = nLine;
                m_nFirstCode = nCode;
            }
            m_nFailed += static_cast<long long>(nFailed);
        }
        return io::FlushOutput();
    }

    CExpression& m_expression;
    const Options& m_options;
    FILE* m_pInput;
    const std::string& m_strInput; // its name in messages
    Progress m_progress;
    CsvReader m_reader;
    std::vector<std::string> m_header;
    NumberColumns m_columns;
    std::unique_ptr<Batch> m_pBatch; // null until the header is read
    const char* m_pszLineEnd = "\n";
    bool m_bByteOrderMark = false;
    long long m_nRows = 0;
    long long m_nBytesRead = 0;
    long long m_nFailed = 0;
    long long m_nFirstLine = 0;
    int m_nFirstCode = 0;
    bool m_bBadCells = false;
    int m_nStatus = kExitOk; // of a run that stopped early
};

int Usage(const std::string& error) {
    if (!error.empty())
        io::Complain("%s", error.c_str());
    std::fprintf(stderr, "%s\n", MessageText(Message::RowsUsage));
    return kExitUsage;
}

} // namespace

int RunRows(const std::vector<std::string>& args) {
    Options options;
    if (std::string error; !ParseOptions(args, options, error))
        return Usage(error);
    CExpression expression(17);
    expression.SetSyntax(ToolSyntax());
    for (const std::string& definition : options.definitions) {
        std::string error;
        if (!Define(expression, definition, error))
            return Usage(error);
    }
    const int nPos = expression.SetExpression(options.strFormula.c_str());
    if (nPos != -1) {
        io::ReportSyntaxError(options.strFormula, nPos);
        return kExitSyntax;
    }
    FILE* pInput = stdin;
    long long nBytes = 0;
    std::string strInput = MessageText(Message::StandardInput);
    if (options.strFile != "-") {
        strInput = io::Shown(options.strFile);
        pInput = std::fopen(options.strFile.c_str(), "rb");
        if (pInput == nullptr) {
            io::Complain(MessageText(Message::CannotOpen), strInput.c_str(), std::strerror(errno));
            return kExitNoInput;
        }
        struct stat info {};
        if (fstat(fileno(pInput), &info) == 0)
            nBytes = static_cast<long long>(info.st_size);
    }
    const int nStatus = RowsRun(expression, options, pInput, strInput, nBytes).Run();
    if (pInput != stdin)
        std::fclose(pInput);
    return nStatus;
}
