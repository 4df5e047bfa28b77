#pragma once

#include "Types.h"

// Resources: string tables, dialog templates and dialog initialisation data, compiled into
// a module as data. Lookups go along the resource chain: the host's own resources, then
// each extension module in load order, then the platform's own. The language is chosen at
// each lookup from the first set of LC_ALL, LC_MESSAGES and LANG: zh_CN, zh_SG or zh_Hans
// pick 2052, anything else 1033; a resource missing in the chosen language falls back to
// 1033.
#define RT_DIALOG 5
#define RT_STRING 6
#define RT_DLGINIT 240

#define LANG_ENGLISH_US 1033
#define LANG_CHINESE_SIMPLIFIED 2052

// One resource as it is compiled into a module. Strings (RT_STRING) are stored one per id
// as UTF-8 bytes without a terminator; dialog templates (RT_DIALOG) as extended dialog
// templates with UTF-16 texts; dialog initialisation data (RT_DLGINIT) as records of
// control id, message, byte count and UTF-8 text with its NUL, ended by a 16-bit zero.
struct AFX_RESOURCE_ENTRY {
    UINT nType;
    UINT nID;
    LANGID wLanguage;
    const BYTE* pData;
    DWORD nSize;
};

struct AFX_RESOURCE_TABLE {
    const AFX_RESOURCE_ENTRY* pEntries;
    UINT nCount;
};

// The language lookups use now.
QUORVEL_PLATFORM_API LANGID AfxGetResourceLanguage();

// Finds a resource along the chain; FALSE (and pData null, nSize 0) when no module has it.
QUORVEL_PLATFORM_API BOOL AfxFindResourceData(UINT nType, UINT nID, const BYTE*& pData,
                                              DWORD& nSize);
