// Symbol visibility for the support library. The library is built with hidden
// visibility; only what is marked COMMONDLL_API is visible to the module and the host.
#pragma once
#define COMMONDLL_API __attribute__((visibility("default")))
