#pragma once

// Clang's thread-safety attributes, so that the compiler checks which lock
// guards what (-Wthread-safety); empty for any other compiler. Use them on
// the members a mutex guards and on the functions that take, hold or must not
// hold it. See clang's ThreadSafetyAnalysis documentation for their meaning.

#if defined(__clang__)
#define VELKOR_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define VELKOR_THREAD_ANNOTATION_(x)
#endif

// The member is read and written only with the capability held.
#define VELKOR_GUARDED_BY(x) VELKOR_THREAD_ANNOTATION_(guarded_by(x))
// What the pointer member points to is touched only with the capability held.
#define VELKOR_PT_GUARDED_BY(x) VELKOR_THREAD_ANNOTATION_(pt_guarded_by(x))

// Lock order: this capability is taken after, or before, the ones named.
#define VELKOR_ACQUIRED_AFTER(...) VELKOR_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define VELKOR_ACQUIRED_BEFORE(...) VELKOR_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))

// The caller must hold the capabilities (exclusively or shared).
#define VELKOR_REQUIRES(...) VELKOR_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define VELKOR_REQUIRES_SHARED(...) \
  VELKOR_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))

// The caller must not hold the capabilities: the function takes them.
#define VELKOR_EXCLUDES(...) VELKOR_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// The function takes, or lets go of, the capabilities (its object's when
// none is named).
#define VELKOR_ACQUIRE(...) VELKOR_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define VELKOR_ACQUIRE_SHARED(...) VELKOR_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define VELKOR_RELEASE(...) VELKOR_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define VELKOR_RELEASE_SHARED(...) VELKOR_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define VELKOR_TRY_ACQUIRE(...) VELKOR_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))

// The function checks at run time that the capability is held.
#define VELKOR_ASSERT_CAPABILITY(x) VELKOR_THREAD_ANNOTATION_(assert_capability(x))
// The function returns a reference to the capability named.
#define VELKOR_RETURN_CAPABILITY(x) VELKOR_THREAD_ANNOTATION_(lock_returned(x))

// The type is a capability (a mutex); its name appears in the warnings.
#define VELKOR_CAPABILITY(x) VELKOR_THREAD_ANNOTATION_(capability(x))
// The type holds a capability for its own lifetime (a lock guard).
#define VELKOR_SCOPED_CAPABILITY VELKOR_THREAD_ANNOTATION_(scoped_lockable)

// Turns the analysis off for one function: only where it cannot follow the
// locking, with a comment saying why it is sound.
#define VELKOR_NO_THREAD_SAFETY_ANALYSIS VELKOR_THREAD_ANNOTATION_(no_thread_safety_analysis)
