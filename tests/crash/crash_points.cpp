#include "crash_points.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/executor.hpp"

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace sanitize_tests {

namespace {

// The undefined-behaviour checks would end the process by themselves before the fault.
__attribute__((no_sanitize_undefined)) void divide_by_zero() {
    // Neither operand known, so that the division is the processor's.
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
}

__attribute__((no_sanitize_undefined)) void write_through_null() {
    // An address the compiler cannot see, and a store it must make.
    volatile std::uintptr_t nowhere = 0;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
}

void throw_exception() {
    throw std::runtime_error("an exception nobody catches");
}

// Called through a pointer, so that the compiler does not see the end coming.
void throw_through_noexcept() noexcept {
    void (*volatile thrower)() = throw_exception;
    thrower();
}

#ifndef _WIN32
void read_beyond_mapped_file() {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        return;
    }
    const int fd = ::fileno(file);
    if (::ftruncate(fd, 4096) != 0) {
        return;
    }
    void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED || ::ftruncate(fd, 0) != 0) {
        return;
    }
    volatile const char* byte = static_cast<const char*>(mapped);
    (void)*byte;
}
#endif

void crash(std::string_view kind) {
    if (kind == "segv") {
        write_through_null();
    } else if (kind == "ill") {
        __builtin_trap();
    } else if (kind == "fpe") {
        divide_by_zero();
    } else if (kind == "abort") {
        std::abort();
    } else if (kind == "exception") {
        throw_through_noexcept();
#ifndef _WIN32
    } else if (kind == "bus") {
        read_beyond_mapped_file();
#endif
    }
    std::fprintf(stderr, "crash_point: '%.*s' did not crash\n", static_cast<int>(kind.size()), kind.data());
    std::_Exit(125);
}

}  // namespace

void crash_point(const char* place) {
    const char* wanted = std::getenv("SANITIZE_DATABASES_CRASH");
    if (wanted == nullptr) {
        return;
    }
    const std::string_view spec(wanted);
    const auto colon = spec.find(':');
    if (colon == std::string_view::npos || spec.substr(0, colon) != place) {
        return;
    }
    std::string kind(spec.substr(colon + 1));
    constexpr std::string_view ON_WORKER = "thread-";
    if (kind.rfind(ON_WORKER, 0) == 0) {
        kind.erase(0, ON_WORKER.size());
        sanitize::Executor::shared().submit_blocking([kind] { crash(kind); }).wait();
    }
    crash(kind);
}

}  // namespace sanitize_tests
