// Clang thread-safety annotations. They compile to nothing on other compilers.
#pragma once
#if defined(__clang__)
// Under Clang each macro becomes the matching thread-safety attribute, letting the compiler check
// lock acquisition and guarded fields.
#define AV_TSA(x) __attribute__((x))
#else
// Elsewhere the attributes disappear, so annotated code compiles unchanged without analysis.
#define AV_TSA(x)
#endif
#define CAPABILITY(x) AV_TSA(capability(x))
#define SCOPED_CAPABILITY AV_TSA(scoped_lockable)
#define GUARDED_BY(x) AV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) AV_TSA(pt_guarded_by(x))
#define ACQUIRE(...) AV_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) AV_TSA(release_capability(__VA_ARGS__))
#define REQUIRES(...) AV_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) AV_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS AV_TSA(no_thread_safety_analysis)
