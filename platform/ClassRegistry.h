#pragma once

#include "platform/Object.h"

// The registry of run-time classes, for the module support and the tests. Serial classes
// register into the list being registered into now: the host's own list, or a module's
// while that module's static objects are built. FromName searches the host's list, then
// every added list in the order they were added. One mutex guards every operation, so
// modules may be loaded and unloaded on one thread while classes are looked up on others.
struct AfxClassList {
    CRuntimeClass* pHead = nullptr;
};

// The host's own list, the default target of registration.
QUORVEL_PLATFORM_API AfxClassList* AfxGetHostClassList();

// Makes p the list that registration goes into and returns the previous target; null
// restores the host's list.
QUORVEL_PLATFORM_API AfxClassList* AfxSetRegisteringClassList(AfxClassList* p);

// Adds a module's list to the searched set, after the host's list and the lists added
// before it; a list already in the set is not added twice.
QUORVEL_PLATFORM_API void AfxAddSearchedClassList(AfxClassList* p);

// Takes a module's list out of the searched set; FromName no longer finds its classes.
QUORVEL_PLATFORM_API void AfxRemoveSearchedClassList(AfxClassList* p);
