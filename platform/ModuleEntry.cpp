#include "platform/Module.h"

// The entry shim, linked into each extension module as a whole archive after all the
// module's other objects. Its hook of priority 101 runs before every static constructor of
// default priority in the module, so the module's serial classes register into a list of
// its own. Its one static object comes last in the module's constructor order, so it is
// built after all the module's other static objects, and its destructor, registered last,
// runs before any of theirs.

namespace {

void* pLoad = nullptr; // the load in progress, from the first hook to the end of attach

__attribute__((constructor(101))) void BeginModuleLoad() {
    pLoad = AfxBeginModuleLoad();
}

// Nothing DllMain throws crosses into the loader; an exception counts as a refusal.
int CallDllMain(HINSTANCE hInstance, DWORD dwReason) noexcept {
    try {
        return DllMain(hInstance, dwReason, nullptr);
    } catch (...) {
        return 0;
    }
}

class CModuleEntry {
public:
    CModuleEntry() : m_hInstance(AfxGetModuleFromAddress(this)) {
        AfxEndModuleConstruction(pLoad);
        m_bAttached = CallDllMain(m_hInstance, DLL_PROCESS_ATTACH) != 0;
        if (!m_bAttached)
            CallDllMain(m_hInstance, DLL_PROCESS_DETACH);
        AfxEndModuleLoad(pLoad, m_hInstance, m_bAttached);
        pLoad = nullptr;
    }

    ~CModuleEntry() {
        if (m_bAttached)
            CallDllMain(m_hInstance, DLL_PROCESS_DETACH);
    }

    CModuleEntry(const CModuleEntry&) = delete;
    CModuleEntry& operator=(const CModuleEntry&) = delete;

private:
    HINSTANCE m_hInstance;
    bool m_bAttached = false;
};

CModuleEntry moduleEntry;

} // namespace
