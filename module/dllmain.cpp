#include "platform/Module.h"
#include "platform/Trace.h"

// The module's record, zero at load; only the three calls below use it.
static AFX_EXTENSION_MODULE extensionModule = {};

// Called by the entry shim once after the module's static objects are built and once before
// they are destroyed; the thread reasons are never delivered and would do nothing.
extern "C" int APIENTRY DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
    (void)lpReserved;
    if (dwReason == DLL_PROCESS_ATTACH) {
        ATLTRACE2(atlTraceGeneral, 0, "%Ts", "Quorvel.DLL Initializing!\n");
        if (!AfxInitExtensionModule(extensionModule, hInstance))
            return 0;
        // The platform's chain owns the link from here on; AfxTermExtensionModule deletes it.
        new CDynLinkLibrary(extensionModule, FALSE);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        ATLTRACE2(atlTraceGeneral, 0, "%Ts", "Quorvel.DLL Terminating!\n");
        AfxTermExtensionModule(extensionModule, FALSE);
    }
    return 1;
}
