#pragma once

#include "platform/Module.h"

#include <mutex>
#include <vector>

// The state behind the resource chain and the module support, shared by Resource.cpp and
// Module.cpp and not exported. One mutex guards all of it. It is never called into while
// the mutex is held for anything that may take the dynamic loader's lock, so loads and
// unloads on one thread cannot deadlock with lookups on another.

// A module whose static objects are being built, or whose DllMain has not answered yet.
struct AfxPendingModule {
    AfxClassList classList;                         // its classes, until claimed
    AfxClassList* pPreviousList = nullptr;          // where registration went before
    const AFX_RESOURCE_TABLE* pResources = nullptr; // its resources, until claimed
    bool bConstructed = false;                      // all its static objects are built
    bool bClaimed = false;                          // AfxInitExtensionModule took it over
};

// A reference held by AfxLoadLibrary.
struct AfxLoadedLibrary {
    HINSTANCE hInstance;
    void* pHandle; // from dlopen; closed once per reference
    int nRefs;
};

struct AfxModuleState {
    std::mutex mutex;
    std::vector<const AFX_RESOURCE_TABLE*> hostTables;
    std::vector<CDynLinkLibrary*> libraries; // owned; in the order they were made
    std::vector<AfxPendingModule*> pending;  // owned; innermost load last
    std::vector<AfxLoadedLibrary> loaded;
};

// The one state of the process; never destroyed, since modules may leave while the
// process's static objects are destroyed at exit.
__attribute__((visibility("hidden"))) AfxModuleState& AfxGetModuleState();
