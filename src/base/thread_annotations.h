// Locking annotations, checked by clang's -Wthread-safety (scripts/check-threads)
// and empty elsewhere. Annotate a member with the mutex that guards it:
//
//   kx::Mutex mu_;
//   int count_ KX_GUARDED_BY(mu_) = 0;
//   void Bump() KX_EXCLUDES(mu_) { kx::MutexLock l(mu_); ++count_; }
#pragma once

#if defined(__clang__)
#define KX_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define KX_THREAD_ANNOTATION_(x)
#endif

#define KX_CAPABILITY(x) KX_THREAD_ANNOTATION_(capability(x))
#define KX_SCOPED_CAPABILITY KX_THREAD_ANNOTATION_(scoped_lockable)
#define KX_GUARDED_BY(x) KX_THREAD_ANNOTATION_(guarded_by(x))
#define KX_PT_GUARDED_BY(x) KX_THREAD_ANNOTATION_(pt_guarded_by(x))
#define KX_REQUIRES(...) KX_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define KX_EXCLUDES(...) KX_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define KX_ACQUIRE(...) KX_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define KX_RELEASE(...) KX_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define KX_TRY_ACQUIRE(...) KX_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define KX_ASSERT_CAPABILITY(x) KX_THREAD_ANNOTATION_(assert_capability(x))
#define KX_RETURN_CAPABILITY(x) KX_THREAD_ANNOTATION_(lock_returned(x))
#define KX_NO_THREAD_SAFETY_ANALYSIS KX_THREAD_ANNOTATION_(no_thread_safety_analysis)
