/*
 * Checks the runtime class information behind CObject: lookup by name, derivation, creation, and
 * the class lists that modules add and remove. A class gets its CRuntimeClass from the DECLARE and
 * IMPLEMENT macros, but FromName finds it only once an AFX_CLASSINIT has entered it in a list that
 * is searched. The host list is searched first, then the added module lists. The order for a
 * module is to redirect registration to its list, register, restore the previous list, and only
 * then add the list to the search.
 */
#include "platform/ClassRegistry.h"
#include "platform/Object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

class CShape : public CObject {
    DECLARE_DYNCREATE(CShape)
};
// The macro alone does not register the class; the AFX_CLASSINIT object below does so during
// static initialization, before any test runs.
IMPLEMENT_DYNCREATE(CShape, CObject)
const AFX_CLASSINIT initShape(RUNTIME_CLASS(CShape));

class CCircle : public CShape {
    DECLARE_DYNCREATE(CCircle)
};
IMPLEMENT_DYNCREATE(CCircle, CShape)
const AFX_CLASSINIT initCircle(RUNTIME_CLASS(CCircle));

// Deliberately has neither an AFX_CLASSINIT nor a creation function, so it serves as the class
// that cannot be found by name or created.
class CAbstractThing : public CObject {
    DECLARE_DYNAMIC(CAbstractThing)
};
IMPLEMENT_DYNAMIC(CAbstractThing, CObject)

TEST(RuntimeClassTest, FromNameFindsRegisteredClasses) {
    EXPECT_EQ(CRuntimeClass::FromName("CObject"), RUNTIME_CLASS(CObject));
    EXPECT_EQ(CRuntimeClass::FromName("CShape"), RUNTIME_CLASS(CShape));
    EXPECT_EQ(CRuntimeClass::FromName("CCircle"), RUNTIME_CLASS(CCircle));
    EXPECT_EQ(CRuntimeClass::FromName("CAbstractThing"), nullptr);
    // Names are matched with regard to case.
    EXPECT_EQ(CRuntimeClass::FromName("ccircle"), nullptr);
    EXPECT_EQ(CRuntimeClass::FromName(""), nullptr);
    EXPECT_EQ(CRuntimeClass::FromName(nullptr), nullptr);
}

TEST(RuntimeClassTest, DerivationAndKindOf) {
    EXPECT_TRUE(RUNTIME_CLASS(CCircle)->IsDerivedFrom(RUNTIME_CLASS(CShape)));
    EXPECT_TRUE(RUNTIME_CLASS(CCircle)->IsDerivedFrom(RUNTIME_CLASS(CObject)));
    // A class counts as derived from itself.
    EXPECT_TRUE(RUNTIME_CLASS(CCircle)->IsDerivedFrom(RUNTIME_CLASS(CCircle)));
    EXPECT_FALSE(RUNTIME_CLASS(CShape)->IsDerivedFrom(RUNTIME_CLASS(CCircle)));
    EXPECT_FALSE(RUNTIME_CLASS(CShape)->IsDerivedFrom(RUNTIME_CLASS(CAbstractThing)));
    EXPECT_FALSE(RUNTIME_CLASS(CShape)->IsDerivedFrom(nullptr));

    CCircle circle;
    // Called through the base type to show that the most derived class is reported.
    const CObject& object = circle;
    EXPECT_EQ(object.GetRuntimeClass(), RUNTIME_CLASS(CCircle));
    EXPECT_TRUE(object.IsKindOf(RUNTIME_CLASS(CShape)));
    EXPECT_TRUE(object.IsKindOf(RUNTIME_CLASS(CObject)));
    EXPECT_FALSE(object.IsKindOf(RUNTIME_CLASS(CAbstractThing)));
    // Being creatable at run time is not enough for archiving; that takes the DECLARE_SERIAL
    // macros.
    EXPECT_FALSE(object.IsSerializable());
    CAbstractThing thing;
    EXPECT_TRUE(thing.IsKindOf(RUNTIME_CLASS(CAbstractThing)));
    EXPECT_FALSE(thing.IsKindOf(RUNTIME_CLASS(CShape)));
    EXPECT_STREQ(RUNTIME_CLASS(CCircle)->m_lpszClassName, "CCircle");
    EXPECT_EQ(RUNTIME_CLASS(CCircle)->m_nObjectSize, static_cast<int>(sizeof(CCircle)));
}

TEST(RuntimeClassTest, CreateObjectUsesTheCreationFunction) {
    std::unique_ptr<CObject> circle(RUNTIME_CLASS(CCircle)->CreateObject());
    ASSERT_NE(circle, nullptr);
    EXPECT_EQ(circle->GetRuntimeClass(), RUNTIME_CLASS(CCircle));
    // Without a creation function the result is null, not an exception.
    EXPECT_EQ(RUNTIME_CLASS(CAbstractThing)->CreateObject(), nullptr);
    EXPECT_EQ(RUNTIME_CLASS(CObject)->CreateObject(), nullptr);
}

// A module's classes: registered into the module's own list while its static objects are
// built, found only while that list is searched.
CRuntimeClass classPlugin = {"CPluginThing", 8, 1, nullptr, RUNTIME_CLASS(CObject), nullptr};
// Bears the name of a class in the host list, to show which of the two a lookup prefers.
CRuntimeClass classPluginHidden = {"CShape", 8, 1, nullptr, RUNTIME_CLASS(CObject), nullptr};

TEST(RuntimeClassTest, ModuleListsAreSearchedAfterTheHostList) {
    AfxClassList moduleList;
    // Returns the list that was in use, which has to be kept so that it can be restored.
    AfxClassList* previous = AfxSetRegisteringClassList(&moduleList);
    EXPECT_EQ(previous, AfxGetHostClassList());
    // The temporary is gone at the end of the statement, but the class stays in the list.
    AFX_CLASSINIT{&classPlugin};
    AFX_CLASSINIT{&classPluginHidden};
    AFX_CLASSINIT{&classPlugin};
    EXPECT_EQ(AfxSetRegisteringClassList(previous), &moduleList);
    EXPECT_EQ(AfxSetRegisteringClassList(nullptr), AfxGetHostClassList());

    // The list is filled but not yet searched, so its classes are still unknown.
    EXPECT_EQ(CRuntimeClass::FromName("CPluginThing"), nullptr);
    AfxAddSearchedClassList(&moduleList);
    // Added twice on purpose: the single removal below must be enough to hide the module again.
    AfxAddSearchedClassList(&moduleList);
    EXPECT_EQ(CRuntimeClass::FromName("CPluginThing"), &classPlugin);
    // The module's "CShape" stays hidden behind the host's.
    EXPECT_EQ(CRuntimeClass::FromName("CShape"), RUNTIME_CLASS(CShape));
    // moduleList is a local variable, so it must leave the search before it is destroyed.
    AfxRemoveSearchedClassList(&moduleList);
    EXPECT_EQ(CRuntimeClass::FromName("CPluginThing"), nullptr);
    EXPECT_EQ(CRuntimeClass::FromName("CCircle"), RUNTIME_CLASS(CCircle));
}

} // namespace

namespace {

CRuntimeClass classLoadedA = {"CLoadedA", 8, 1, nullptr, RUNTIME_CLASS(CObject), nullptr};
CRuntimeClass classLoadedB = {"CLoadedB", 8, 1, nullptr, RUNTIME_CLASS(CObject), nullptr};

// One thread loads and unloads a module's list over and over while others look classes up:
// lookups always see either the whole module or none of it, and the host's classes always.
TEST(RuntimeClassTest, LookupsWhileModulesComeAndGo) {
    AfxClassList moduleList;
    AfxClassList* previous = AfxSetRegisteringClassList(&moduleList);
    AFX_CLASSINIT{&classLoadedA};
    AFX_CLASSINIT{&classLoadedB};
    // Ends the redirection before the threads start; from here on only the searching of the list
    // changes.
    AfxSetRegisteringClassList(previous);

    std::atomic<bool> stop{false};
    std::atomic<int> nTorn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                CRuntimeClass* pB = CRuntimeClass::FromName("CLoadedB");
                CRuntimeClass* pA = CRuntimeClass::FromName("CLoadedA");
                // For the module's classes null is a valid answer at any moment, but a pointer to
                // anything else is not. CCircle belongs to the host and must be found every time.
                if ((pA && pA != &classLoadedA) || (pB && pB != &classLoadedB) ||
                    CRuntimeClass::FromName("CCircle") != RUNTIME_CLASS(CCircle))
                    ++nTorn;
            }
        });
    for (int i = 0; i < 2000; ++i) {
        AfxAddSearchedClassList(&moduleList);
        AfxRemoveSearchedClassList(&moduleList);
    }
    // The readers loop until they see this, so joining them first would never return.
    stop = true;
    // Also keeps moduleList, stop and nTorn alive for as long as a reader may use them.
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(nTorn, 0);
    EXPECT_EQ(CRuntimeClass::FromName("CLoadedA"), nullptr);
}

} // namespace
