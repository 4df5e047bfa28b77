#pragma once

#include <cstddef>
#include <cstdint>

// The platform's basic types. DWORD is 32 bits and LONG is the 32-bit int, so the
// archive has one overload for both int and LONG.
typedef int BOOL;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef std::int32_t LONG;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef std::intptr_t INT_PTR;
typedef std::uintptr_t UINT_PTR;
typedef INT_PTR LRESULT;
typedef UINT_PTR WPARAM;
typedef INT_PTR LPARAM;
typedef const char* LPCSTR;
typedef const char* LPCTSTR;
typedef char* LPSTR;
typedef char* LPTSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef UINT* PUINT;
typedef WORD LANGID;
typedef char TCHAR;

struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;

struct __POSITION;
typedef __POSITION* POSITION;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define IDOK 1
#define IDCANCEL 2

#define QUORVEL_PLATFORM_API __attribute__((visibility("default")))
