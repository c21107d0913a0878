// VK_UNDER_SANITIZER is defined in a build checked by the address or thread sanitizer, for
// the tests of memory use that cannot hold there: the sanitizers reserve address space up
// front and add to the resident size.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VK_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VK_UNDER_SANITIZER 1
#endif
