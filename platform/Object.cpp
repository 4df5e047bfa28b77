/*
 * Keeps the registry of run-time class records and implements the root class on top of it. Static
 * AFX_CLASSINIT objects push records onto the list currently receiving registrations, which module
 * loading switches and later restores. FromName searches the host's list and then the module lists
 * added to the search, all under the registry's mutex. Type queries on objects need no registry:
 * they go through the virtual GetRuntimeClass and follow the base class pointers.
 */
#include "platform/Object.h"

#include "platform/ClassRegistry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct ClassRegistry {
    std::mutex mutex;
    AfxClassList hostList;
    AfxClassList* pRegistering = nullptr; // null: the host's list
    std::vector<AfxClassList*> searched;
};

// Never destroyed: modules may register, look up or leave while static objects of the
// process are destroyed at exit, in any order.
ClassRegistry& Registry() {
    static ClassRegistry* pRegistry = new ClassRegistry;
    return *pRegistry;
}

// The caller must hold the registry's mutex. Records are pushed at the head, so among equal names
// in one list the latest registered wins.
CRuntimeClass* FindInList(const AfxClassList& list, LPCSTR lpszClassName) {
    for (CRuntimeClass* p = list.pHead; p; p = p->m_pNextClass)
        if (p->m_lpszClassName && std::strcmp(p->m_lpszClassName, lpszClassName) == 0)
            return p;
    return nullptr;
}

bool ListHolds(const AfxClassList& list, const CRuntimeClass* pClass) {
    for (const CRuntimeClass* p = list.pHead; p; p = p->m_pNextClass)
        if (p == pClass)
            return true;
    return false;
}

} // namespace

AfxClassList* AfxGetHostClassList() {
    return &Registry().hostList;
}

AfxClassList* AfxSetRegisteringClassList(AfxClassList* p) {
    ClassRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    // The result is never null: the host's list is returned by address, though stored as null. The
    // outermost load therefore saves &hostList, and passing that back resets pRegistering to null.
    AfxClassList* pPrevious = r.pRegistering ? r.pRegistering : &r.hostList;
    r.pRegistering = (p == &r.hostList) ? nullptr : p;
    return pPrevious;
}

void AfxAddSearchedClassList(AfxClassList* p) {
    ClassRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    // The host's list is refused because FromName already searches it first, and a list present
    // before keeps its place in the search order.
    if (p && p != &r.hostList &&
        std::find(r.searched.begin(), r.searched.end(), p) == r.searched.end())
        r.searched.push_back(p);
}

void AfxRemoveSearchedClassList(AfxClassList* p) {
    ClassRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.searched, p);
}

AFX_CLASSINIT::AFX_CLASSINIT(CRuntimeClass* pNewClass) {
    if (!pNewClass)
        return;
    ClassRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    AfxClassList& list = r.pRegistering ? *r.pRegistering : r.hostList;
    // A record registered twice would make its list a cycle.
    if (ListHolds(list, pNewClass))
        return;
    // Registering A and then B gives B, A; no memory is allocated, as the link is a field of the
    // record.
    pNewClass->m_pNextClass = list.pHead;
    list.pHead = pNewClass;
}

CObject* CRuntimeClass::CreateObject() const {
    return m_pfnCreateObject ? m_pfnCreateObject() : nullptr;
}

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* pBaseClass) const {
    if (!pBaseClass)
        return FALSE;
    // Starts at the class itself, so a class counts as derived from itself. Records are compared
    // by address, not by name.
    for (const CRuntimeClass* p = this; p; p = p->m_pBaseClass)
        if (p == pBaseClass)
            return TRUE;
    return FALSE;
}

CRuntimeClass* CRuntimeClass::FromName(LPCSTR lpszClassName) {
    if (!lpszClassName)
        return nullptr;
    ClassRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    // A host class hides a module class of the same name. The result points at the record itself,
    // so one from a module must not be used after that module is unloaded.
    if (CRuntimeClass* p = FindInList(r.hostList, lpszClassName))
        return p;
    for (const AfxClassList* pList : r.searched)
        if (CRuntimeClass* p = FindInList(*pList, lpszClassName))
            return p;
    return nullptr;
}

CDumpContext& CDumpContext::operator<<(LPCSTR psz) {
    std::fputs(psz ? psz : "(null)", stderr);
    return *this;
}

CDumpContext& CDumpContext::operator<<(int n) {
    std::fprintf(stderr, "%d", n);
    return *this;
}

CDumpContext& CDumpContext::operator<<(double d) {
    // Seventeen significant digits are enough to read the same double back; 0.1 prints as
    // 0.10000000000000001.
    std::fprintf(stderr, "%.17g", d);
    return *this;
}

CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), 0xFFFF,
                                       nullptr,   nullptr,         nullptr};

// CObject has no base record and is not serialisable, so this explicit registration is what lets
// FromName find it.
static const AFX_CLASSINIT initCObject(&CObject::classCObject);

CRuntimeClass* CObject::GetRuntimeClass() const {
    return &classCObject;
}

void CObject::Serialize(CArchive&) {}

void CObject::AssertValid() const {}

void CObject::Dump(CDumpContext& dc) const {
    // The virtual call yields the record of the object's actual class, so a derived class that
    // does not override Dump still prints its own name.
    dc << "a " << GetRuntimeClass()->m_lpszClassName << "\n";
}

BOOL CObject::IsKindOf(const CRuntimeClass* pClass) const {
    return GetRuntimeClass()->IsDerivedFrom(pClass);
}

BOOL CObject::IsSerializable() const {
    return GetRuntimeClass()->m_wSchema != 0xFFFF ? TRUE : FALSE;
}
