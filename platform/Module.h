#pragma once

#include "platform/ClassRegistry.h"
#include "platform/Object.h"
#include "platform/Resource.h"

// Extension modules: shared libraries that add their run-time classes and resources to the
// host's platform. A module defines DllMain and links the entry shim QuorvelEntry as a whole
// archive, last:
//     target_link_libraries(M PRIVATE ... "$<LINK_LIBRARY:WHOLE_ARCHIVE,QuorvelEntry>")
// The shim calls DllMain(DLL_PROCESS_ATTACH) once when the module is loaded, after all its
// static objects are built, and DllMain(DLL_PROCESS_DETACH) once when it is unloaded, before
// they are destroyed. The serial classes that the module's static objects register go into
// a list of the module's own, which AfxInitExtensionModule makes searchable. When DllMain
// refuses the load (returns 0) the shim calls it once more with DLL_PROCESS_DETACH, and
// AfxLoadLibrary unloads the module again and returns null. Nothing thrown by DllMain
// leaves the shim: an exception at load refuses the load, one at unload is dropped.
// There are no thread notifications: DLL_THREAD_ATTACH and DLL_THREAD_DETACH are never
// delivered. A module linked into the host at build time, or opened with a plain dlopen,
// starts and stops the same way; a load refused there leaves the module in the process
// without its classes and resources.
//
// A module's HINSTANCE is its link map in the dynamic loader (struct link_map*, the same
// value as its dlopen handle on glibc): one value per loaded module, for a module loaded by
// AfxLoadLibrary and for one linked into the host alike.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define APIENTRY

// The entry function each module defines. It stays inside its module: the shim binds to
// the module's own definition.
extern "C" __attribute__((visibility("hidden"))) int APIENTRY DllMain(HINSTANCE hInstance,
                                                                      DWORD dwReason,
                                                                      LPVOID lpReserved);

// A module's record: a static object of the module, zero at load, given to each of the calls
// below. The platform fills it in AfxInitExtensionModule and clears it in
// AfxTermExtensionModule.
struct AFX_EXTENSION_MODULE {
    BOOL bInitialized;
    HMODULE hModule;
    HINSTANCE hResource;
    AfxClassList classList;               // the run-time classes the module registered
    const AFX_RESOURCE_TABLE* pResources; // the module's table, or null
};

// Takes over the classes and resources the module registered while it was being built and
// makes its classes searchable by CRuntimeClass::FromName. TRUE on success, also when the
// record was initialised before (nothing changes then); FALSE when hInstance is null.
QUORVEL_PLATFORM_API BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HINSTANCE hInstance);

// Takes the module out: deletes the CDynLinkLibrary objects made over the record (with bAll,
// every non-system CDynLinkLibrary on the chain), removes its classes from the search and
// clears the record. Does nothing for a record that was never initialised.
QUORVEL_PLATFORM_API void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL bAll = FALSE);

// A module's link in the resource chain, made with new over an initialised record. From its
// construction on the chain owns it; AfxTermExtensionModule deletes it. Links are searched
// in the order they were made, after the host's resources and before the platform's.
class QUORVEL_PLATFORM_API CDynLinkLibrary : public CObject {
    DECLARE_DYNAMIC(CDynLinkLibrary)

public:
    explicit CDynLinkLibrary(AFX_EXTENSION_MODULE& state, BOOL bSystem = FALSE);
    ~CDynLinkLibrary() override;
    CDynLinkLibrary(const CDynLinkLibrary&) = delete;
    CDynLinkLibrary& operator=(const CDynLinkLibrary&) = delete;

    HMODULE m_hModule;
    HINSTANCE m_hResource;
    const AFX_RESOURCE_TABLE* m_pResources;
    BOOL m_bSystem;
    AFX_EXTENSION_MODULE* m_pModule;
};

// Loads a shared library with dlopen (RTLD_NOW): a name without a folder (a soname) from the
// platform library's folder when it is there, else where dlopen looks; a path as it is. Each call
// holds one reference: loading a library again returns the same HINSTANCE, and it is unloaded when
// AfxFreeLibrary has dropped the last reference. Null when the library cannot be loaded or its
// DllMain refused the load.
QUORVEL_PLATFORM_API HINSTANCE AfxLoadLibrary(LPCTSTR lpszModuleName);

// Drops one reference taken by AfxLoadLibrary; at the last one the module's DllMain runs
// with DLL_PROCESS_DETACH, the module leaves the chain and the class search, and it is
// unloaded. FALSE for a handle that holds no reference.
QUORVEL_PLATFORM_API BOOL AfxFreeLibrary(HINSTANCE hInstance);

// The address of the exported symbol lpszProcName (a function declared extern "C") of a
// library loaded by AfxLoadLibrary; null when the handle holds no reference or the library
// exports no such name.
QUORVEL_PLATFORM_API void* AfxGetProcAddress(HINSTANCE hInstance, LPCSTR lpszProcName);

// The module that holds the given address (its HINSTANCE), or null.
QUORVEL_PLATFORM_API HINSTANCE AfxGetModuleFromAddress(const void* pAddress);

// The entry shim's calls, in the order it makes them while its module loads: before any
// other static object of the module is built, once all of them are built, and after
// DllMain(DLL_PROCESS_ATTACH) has answered. Hosts and modules do not call them.
QUORVEL_PLATFORM_API void* AfxBeginModuleLoad();
QUORVEL_PLATFORM_API void AfxEndModuleConstruction(void* pLoad);
QUORVEL_PLATFORM_API void AfxEndModuleLoad(void* pLoad, HINSTANCE hInstance, BOOL bAttached);
