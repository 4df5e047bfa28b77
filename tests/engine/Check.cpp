/*
 * Runs a callable on a new thread with a chosen stack size and joins it, so the callable, passed
 * by address, outlives its use there.
 */
#include "Check.h"

#include <pthread.h>

void RunOnSmallStack(const std::function<void()>& fn, std::size_t nStackSize) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, nStackSize), 0);
    pthread_t thread;
    auto run = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}
