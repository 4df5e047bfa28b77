#pragma once

#include "platform/Archive.h"

#include <functional>
#include <string>
#include <vector>

typedef std::vector<BYTE> Bytes;

// "FF 00 41" to bytes; blanks are ignored.
inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char ch : hex)
        if (ch != ' ')
            digits += ch;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const Bytes& bytes, std::size_t nMax = 64) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < nMax; ++i) {
        if (i)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    if (bytes.size() > nMax)
        out += " ...";
    return out;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bytes a storing archive writes.
inline Bytes Store(const std::function<void(CArchive&)>& write) {
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        write(ar);
        ar.Close();
    }
    return file.GetData();
}

// Runs read over a loading archive on the given bytes.
inline void Load(const Bytes& bytes, const std::function<void(CArchive&)>& read) {
    CMemFile file(bytes.data(), static_cast<UINT>(bytes.size()));
    CArchive ar(&file, CArchive::load);
    read(ar);
}

// The cause of the archive exception that action throws, or -1 when it throws none.
inline int CauseOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CArchiveException& e) {
        return e.m_cause;
    }
    return -1;
}

inline int LoadCause(const Bytes& bytes, const std::function<void(CArchive&)>& read) {
    return CauseOf([&] { Load(bytes, read); });
}
