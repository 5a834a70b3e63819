#pragma once
// An object for each thread, made on its first use there and destroyed when the thread ends.
// In place of a thread_local object with a destructor: on mingw-w64, whose thread-local
// storage is emulated, such an object is destroyed after its storage has been freed, which
// corrupts the heap of any thread that ends. Here the thread's object lives on the heap and a
// thread key's destructor frees it. The main thread's object goes with the process.
#include <pthread.h>

#include <memory>
#include <new>

namespace sanitize {

template <typename T>
class PerThread {
public:
    PerThread() {
        if (pthread_key_create(&m_key, [](void* object) { delete static_cast<T*>(object); }) != 0) {
            throw std::bad_alloc();
        }
    }
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;
    // Lives as long as the process: a thread may still end after static objects are gone.
    ~PerThread() = default;

    // The calling thread's object.
    T& get() {
        if (void* object = pthread_getspecific(m_key)) {
            return *static_cast<T*>(object);
        }
        auto made = std::make_unique<T>();
        if (pthread_setspecific(m_key, made.get()) != 0) {
            throw std::bad_alloc();
        }
        return *made.release();
    }

private:
    pthread_key_t m_key{};
};

}  // namespace sanitize
