// VELATONE_ADDRESS_SANITIZER is defined in a build with AddressSanitizer,
// whose shadow memory needs an unlimited address space.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VELATONE_ADDRESS_SANITIZER
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELATONE_ADDRESS_SANITIZER
#endif
#endif
