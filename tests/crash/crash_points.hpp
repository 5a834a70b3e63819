#pragma once
// Real crashes at named places of the driver, in a build of the tool made for the tests only
// (sanitize_databases_crashing); the tool itself has none of this.
//
// SANITIZE_DATABASES_CRASH="<place>:<kind>" crashes at that place, on the main thread, or on
// a worker thread with the kind "thread-<kind>". Kinds: segv (a write through a null
// pointer), bus (a read of a mapped file beyond its end; POSIX only), ill (an undefined
// instruction), fpe (an integer division by zero), abort, exception (a C++ exception that
// leaves a noexcept function).
namespace sanitize_tests {

void crash_point(const char* place);

}  // namespace sanitize_tests
