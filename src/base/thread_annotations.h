// Thread-safety annotations: which mutex guards a field, which locks a
// function needs or takes. Clang checks them at compile time with
// -Wthread-safety (cmake/ZelvarWarnings.cmake turns it on for clang; CI
// builds with it as an error); other compilers see empty macros.
//
// Fields: GUARDED_BY(mu) for data read and written under `mu`,
// PT_GUARDED_BY(mu) for what a pointer field points to. Functions:
// REQUIRES(mu) when the caller must hold `mu`, EXCLUDES(mu) when it must
// not (the function takes it itself). Lock types: CAPABILITY on the mutex,
// SCOPED_CAPABILITY on a guard that holds one for its lifetime, ACQUIRE and
// RELEASE on what takes and lets go of it. NO_THREAD_SAFETY_ANALYSIS is for
// the few glue functions the analysis cannot follow.
#pragma once

#if defined(__clang__)
#define ZELVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELVAR_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(name) ZELVAR_THREAD_ANNOTATION(capability(name))
#endif

#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY ZELVAR_THREAD_ANNOTATION(scoped_lockable)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) ZELVAR_THREAD_ANNOTATION(guarded_by(x))
#endif

#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) ZELVAR_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) ZELVAR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) ZELVAR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

#ifndef REQUIRES
#define REQUIRES(...) ZELVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) ZELVAR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif

#ifndef ACQUIRE
#define ACQUIRE(...) ZELVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

#ifndef RELEASE
#define RELEASE(...) ZELVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) ZELVAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif

#ifndef EXCLUDES
#define EXCLUDES(...) ZELVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) ZELVAR_THREAD_ANNOTATION(assert_capability(x))
#endif

#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) ZELVAR_THREAD_ANNOTATION(lock_returned(x))
#endif

#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS ZELVAR_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
