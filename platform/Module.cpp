#include "platform/Module.h"

#include "platform/ModuleState.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <new>
#include <string>
#include <unistd.h>

IMPLEMENT_DYNAMIC(CDynLinkLibrary, CObject)

namespace {

// The modules whose DllMain refused the load on this thread, the thread whose dlopen ran
// their constructors. AfxLoadLibrary looks only at those refused during its own dlopen, so
// an address once refused and later reused by another module refuses nothing.
thread_local std::vector<HINSTANCE> refusedHere;

// The file that a library named without a folder is, when it lies beside the platform library
// (where the installed libraries are); empty otherwise. The search is made here rather than
// left to the platform library's run path, which a dlopen made through an interceptor (as
// AddressSanitizer's) does not apply.
std::string BesidePlatform(LPCTSTR lpszModuleName) {
    Dl_info info;
    if (std::strchr(lpszModuleName, '/') ||
        !dladdr(reinterpret_cast<void*>(&AfxLoadLibrary), &info) || !info.dli_fname)
        return {};
    const std::string platform = info.dli_fname;
    const std::size_t k = platform.rfind('/');
    if (k == std::string::npos)
        return {};
    std::string path = platform.substr(0, k + 1) + lpszModuleName;
    return access(path.c_str(), F_OK) == 0 ? path : std::string();
}

} // namespace

AfxModuleState& AfxGetModuleState() {
    static AfxModuleState* pState = new AfxModuleState;
    return *pState;
}

void* AfxBeginModuleLoad() {
    // When this allocation fails, classes keep registering into the list that was current before,
    // and the two later calls accept the null.
    AfxPendingModule* pLoad = new (std::nothrow) AfxPendingModule;
    if (!pLoad)
        return nullptr;
    AfxModuleState& s = AfxGetModuleState();
    {
        std::lock_guard lock(s.mutex);
        s.pending.push_back(pLoad);
    }
    pLoad->pPreviousList = AfxSetRegisteringClassList(&pLoad->classList);
    return pLoad;
}

void AfxEndModuleConstruction(void* pLoad) {
    if (!pLoad)
        return;
    auto* p = static_cast<AfxPendingModule*>(pLoad);
    // Restoring the saved list rather than the host's lets loads nest: if A's static objects load
    // B, the end of B's construction puts A's list back, and A's remaining classes still land
    // there.
    AfxSetRegisteringClassList(p->pPreviousList);
    AfxModuleState& s = AfxGetModuleState();
    std::lock_guard lock(s.mutex);
    p->bConstructed = true;
}

void AfxEndModuleLoad(void* pLoad, HINSTANCE hInstance, BOOL bAttached) {
    if (!bAttached && hInstance)
        refusedHere.push_back(hInstance);
    AfxModuleState& s = AfxGetModuleState();
    {
        std::lock_guard lock(s.mutex);
        std::erase(s.pending, static_cast<AfxPendingModule*>(pLoad));
    }
    // The registry stopped pointing at this record's list in AfxEndModuleConstruction, so the
    // record can go. Classes nobody claimed lose their list head here and FromName does not find
    // them.
    delete static_cast<AfxPendingModule*>(pLoad);
}

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HINSTANCE hInstance) {
    if (!hInstance)
        return FALSE;
    if (state.bInitialized)
        return TRUE;
    AfxModuleState& s = AfxGetModuleState();
    {
        std::lock_guard lock(s.mutex);
        // The innermost load whose static objects are all built is the module calling: an
        // outer load is still building its own.
        auto it = std::find_if(s.pending.rbegin(), s.pending.rend(),
                               [](AfxPendingModule* p) { return p->bConstructed && !p->bClaimed; });
        if (it != s.pending.rend()) {
            AfxPendingModule* p = *it;
            // Moving the head moves the whole list, since the links run through the class records
            // themselves. When no pending load qualifies, the record is still initialised, with
            // the list and table it already had.
            state.classList.pHead = p->classList.pHead;
            state.pResources = p->pResources;
            p->classList.pHead = nullptr;
            p->pResources = nullptr;
            p->bClaimed = true;
        }
    }
    state.hModule = hInstance;
    state.hResource = hInstance;
    state.bInitialized = TRUE;
    // The registry keeps the address of this list, not a copy, so the record must stay in place
    // until AfxTermExtensionModule.
    AfxAddSearchedClassList(&state.classList);
    return TRUE;
}

void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL bAll) {
    if (!state.bInitialized)
        return;
    AfxModuleState& s = AfxGetModuleState();
    std::vector<CDynLinkLibrary*> leaving;
    {
        std::lock_guard lock(s.mutex);
        auto isLeaving = [&](CDynLinkLibrary* p) {
            return bAll ? !p->m_bSystem : p->m_pModule == &state;
        };
        std::copy_if(s.libraries.begin(), s.libraries.end(), std::back_inserter(leaving),
                     isLeaving);
        std::erase_if(s.libraries, isLeaving);
    }
    // Deleted only after the lock is released: ~CDynLinkLibrary takes the same non-recursive
    // mutex. Its own erase then finds nothing, as the link has already left the chain.
    for (CDynLinkLibrary* p : leaving)
        delete p;
    // The list leaves the search before the record is cleared, so FromName cannot walk it while it
    // is overwritten.
    AfxRemoveSearchedClassList(&state.classList);
    state = AFX_EXTENSION_MODULE{};
}

// The handles and table are copied now, so a link made before the record is initialised never
// picks them up later. AfxTermExtensionModule finds the link by the record's address.
CDynLinkLibrary::CDynLinkLibrary(AFX_EXTENSION_MODULE& state, BOOL bSystem)
    : m_hModule(state.hModule), m_hResource(state.hResource), m_pResources(state.pResources),
      m_bSystem(bSystem), m_pModule(&state) {
    AfxModuleState& s = AfxGetModuleState();
    std::lock_guard lock(s.mutex);
    s.libraries.push_back(this);
}

CDynLinkLibrary::~CDynLinkLibrary() {
    AfxModuleState& s = AfxGetModuleState();
    std::lock_guard lock(s.mutex);
    std::erase(s.libraries, this);
}

HINSTANCE AfxGetModuleFromAddress(const void* pAddress) {
    Dl_info info;
    void* pMap = nullptr;
    if (!pAddress || !dladdr1(pAddress, &info, &pMap, RTLD_DL_LINKMAP))
        return nullptr;
    return static_cast<HINSTANCE>(pMap);
}

HINSTANCE AfxLoadLibrary(LPCTSTR lpszModuleName) {
    if (!lpszModuleName || !*lpszModuleName)
        return nullptr;
    // The loader runs the module's constructors, and so its DllMain, inside dlopen; no lock
    // of ours is held here, since DllMain takes it.
    const std::size_t nRefusedBefore = refusedHere.size();
    const std::string beside = BesidePlatform(lpszModuleName);
    void* pHandle = dlopen(beside.empty() ? lpszModuleName : beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* pMap = nullptr;
    if (pHandle && (dlinfo(pHandle, RTLD_DI_LINKMAP, &pMap) != 0 || !pMap)) {
        dlclose(pHandle);
        pHandle = nullptr;
    }
    auto hInstance = static_cast<HINSTANCE>(pMap);
    const bool bRefused = std::find(refusedHere.begin() + nRefusedBefore, refusedHere.end(),
                                    hInstance) != refusedHere.end();
    refusedHere.resize(nRefusedBefore);
    if (!pHandle)
        return nullptr;
    if (bRefused) {
        dlclose(pHandle);
        return nullptr;
    }
    AfxModuleState& s = AfxGetModuleState();
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.loaded.begin(), s.loaded.end(),
                           [&](const AfxLoadedLibrary& l) { return l.hInstance == hInstance; });
    if (it != s.loaded.end())
        ++it->nRefs;
    else
        s.loaded.push_back({hInstance, pHandle, 1});
    return hInstance;
}

BOOL AfxFreeLibrary(HINSTANCE hInstance) {
    AfxModuleState& s = AfxGetModuleState();
    void* pHandle = nullptr;
    {
        std::lock_guard lock(s.mutex);
        auto it = std::find_if(s.loaded.begin(), s.loaded.end(),
                               [&](const AfxLoadedLibrary& l) { return l.hInstance == hInstance; });
        if (!hInstance || it == s.loaded.end())
            return FALSE;
        // Copied out first, because erasing the entry invalidates the iterator.
        pHandle = it->pHandle;
        if (--it->nRefs == 0)
            s.loaded.erase(it);
    }
    // Outside the lock: at the last reference the module's DllMain runs inside dlclose.
    dlclose(pHandle);
    return TRUE;
}

void* AfxGetProcAddress(HINSTANCE hInstance, LPCSTR lpszProcName) {
    if (!hInstance || !lpszProcName)
        return nullptr;
    AfxModuleState& s = AfxGetModuleState();
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.loaded.begin(), s.loaded.end(),
                           [&](const AfxLoadedLibrary& l) { return l.hInstance == hInstance; });
    return it != s.loaded.end() ? dlsym(it->pHandle, lpszProcName) : nullptr;
}
