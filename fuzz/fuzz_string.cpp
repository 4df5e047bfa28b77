/*
 * Runs a CString and a std::string through the same input-chosen operations and compares them
 * after each step. Appending, inserting, deleting, upper-casing, replacing and setting a character
 * change both strings, which must stay equal because the next round takes its index range from the
 * model's length. The extracting and searching operations leave both alone and compare only the
 * result. Each comparison yields an empty string on agreement or a message on a mismatch, and that
 * text goes to Require.
 */
#include "FuzzSupport.h"

#include "platform/String.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// The input drives CString operations, each checked against a plain std::string model of
// the bytes, following the string's stated policy: indexes clamp to the string, GetAt
// outside it gives NUL, NUL bytes count in the length.
namespace {

// kOps only bounds the draw. kSetAt has no case label of its own and is handled by the switch's
// default branch, so a new operation needs its own case.
enum Op { kAppend, kInsert, kDelete, kMid, kLeft, kRight, kFind, kUpper, kReplace, kSetAt, kOps };

// Besides bytes and length, this reads the position just past the end, which must give NUL.
std::string Check(const CString& str, const std::string& model, const char* what) {
    if (str.str() != model || str.GetLength() != static_cast<int>(model.size()) ||
        str.GetAt(str.GetLength()) != '\0')
        return std::string(what) + ": the string no longer holds the expected bytes";
    return {};
}

// The upper bound is applied first, so with a length of 5, -3 becomes 0 and 8 becomes 5.
int Clamp(int n, int nLow, int nHigh) {
    return std::max(nLow, std::min(n, nHigh));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string model = input.ConsumeRandomLengthString(32);
    // The length is passed explicitly because the drawn bytes may hold a NUL, where a plain C
    // string would end.
    CString str(model.data(), static_cast<int>(model.size()));
    Require(Check(str, model, "construction"));
    while (input.remaining_bytes() > 0) {
        const int nLength = static_cast<int>(model.size());
        // Both draws reach three beyond either end to exercise clamping. The range always has
        // several values, so each round uses up input and the loop ends.
        const int n = input.ConsumeIntegralInRange(-3, nLength + 3);
        const int nCount = input.ConsumeIntegralInRange(-3, nLength + 3);
        switch (static_cast<Op>(input.ConsumeIntegralInRange(0, kOps - 1))) {
        case kAppend: {
            const char ch = input.ConsumeIntegral<char>();
            str = str + ch;
            model += ch;
            Require(Check(str, model, "operator+ with a char"));
            break;
        }
        case kInsert: {
            const std::string text = input.ConsumeRandomLengthString(8);
            str.Insert(n, text.c_str());
            // Insert receives a C string, so the model must also stop at the first NUL; without
            // one, find gives npos and the whole text is kept.
            model.insert(static_cast<std::size_t>(Clamp(n, 0, nLength)),
                         text.substr(0, text.find('\0')));
            Require(Check(str, model, "Insert"));
            break;
        }
        case kDelete: {
            str.Delete(n, nCount);
            // The start is clamped before the count, and a negative start does not shorten the
            // count: with length 5, n = -2 and nCount = 3 erase bytes 0 to 2, while n = 7 erases
            // nothing.
            const int nStart = Clamp(n, 0, nLength);
            model.erase(static_cast<std::size_t>(nStart),
                        static_cast<std::size_t>(Clamp(nCount, 0, nLength - nStart)));
            Require(Check(str, model, "Delete"));
            break;
        }
        case kMid: {
            const int nFirst = Clamp(n, 0, nLength);
            const std::string expected =
                model.substr(static_cast<std::size_t>(nFirst),
                             static_cast<std::size_t>(Clamp(nCount, 0, nLength - nFirst)));
            Require(Check(str.Mid(n, nCount), expected, "Mid"));
            Require(Check(str.Mid(n), model.substr(static_cast<std::size_t>(nFirst)), "Mid"));
            break;
        }
        case kLeft:
            Require(Check(str.Left(n),
                          model.substr(0, static_cast<std::size_t>(Clamp(n, 0, nLength))), "Left"));
            break;
        case kRight: {
            const int nKeep = Clamp(n, 0, nLength);
            Require(Check(str.Right(n), model.substr(static_cast<std::size_t>(nLength - nKeep)),
                          "Right"));
            break;
        }
        case kFind: {
            const std::string text = input.ConsumeRandomLengthString(3);
            // An empty sub is found at the clamped start, so n equal to nLength expects nLength,
            // not -1.
            const std::string sub = text.substr(0, text.find('\0'));
            // A negative start counts as 0; a start beyond the length finds nothing.
            const std::size_t nAt =
                n > nLength ? std::string::npos
                            : model.find(sub, static_cast<std::size_t>(Clamp(n, 0, nLength)));
            const int nExpected = nAt == std::string::npos ? -1 : static_cast<int>(nAt);
            const int nActual = str.Find(sub.c_str(), n);
            Require(nActual == nExpected
                        ? ""
                        : "Find(\"" + sub + "\", " + std::to_string(n) + ") expected " +
                              std::to_string(nExpected) + ", got " + std::to_string(nActual));
            break;
        }
        case kUpper:
            str.MakeUpper();
            for (char& ch : model)
                if (ch >= 'a' && ch <= 'z')
                    ch = static_cast<char>(ch - 'a' + 'A');
            Require(Check(str, model, "MakeUpper"));
            break;
        case kReplace: {
            const std::string from = input.ConsumeRandomLengthString(3);
            const std::string to = input.ConsumeRandomLengthString(3);
            const std::string old = from.substr(0, from.find('\0'));
            const std::string now = to.substr(0, to.find('\0'));
            int nReplaced = 0;
            // An empty search text must change nothing and count 0; searching the model for it
            // would match at the same place forever.
            if (!old.empty()) {
                std::string result;
                std::size_t nFrom = 0;
                // The search resumes after each match in the old text, so inserted text is not
                // searched again and overlaps do not count: replacing "aa" by "b" in "aaa" gives
                // "ba" and one match.
                for (std::size_t nAt; (nAt = model.find(old, nFrom)) != std::string::npos;
                     nFrom = nAt + old.size(), ++nReplaced)
                    result += model.substr(nFrom, nAt - nFrom) + now;
                model = result + model.substr(nFrom);
            }
            const int nActual = str.Replace(old.c_str(), now.c_str());
            Require(nActual == nReplaced ? "" : "Replace counted another number of matches");
            Require(Check(str, model, "Replace"));
            break;
        }
        default: {
            const char ch = input.ConsumeIntegral<char>();
            str.SetAt(n, ch);
            // Writing at nLength is already outside the string and must leave it unchanged.
            if (n >= 0 && n < nLength)
                model[static_cast<std::size_t>(n)] = ch;
            Require(Check(str, model, "SetAt"));
            break;
        }
        }
        // This break leaves the while loop, bounding the growth that repeated Insert and Replace
        // calls can cause.
        if (model.size() > 4096)
            break;
    }
    return 0;
}
