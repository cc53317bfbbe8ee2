// PELQUIN_PLATFORM_API: marks what libpelquin-platform.so exports.
//
// The platform is compiled with hidden symbol visibility, so the shared
// library exports only the declarations of these public headers that carry
// this mark: every class with members or a vtable defined in the library, and
// every function and object declared here and defined there. Everything else
// stays inside the library and may change without breaking the programs
// linked against it. A declaration added to a public header without the mark
// links against the static library but not against the shared one.
#pragma once

#define PELQUIN_PLATFORM_API __attribute__((visibility("default")))
