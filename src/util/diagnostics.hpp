#pragma once
// Silencing one GCC warning around one statement, for the few places where
// GCC 12 at -O2 warns falsely about code of the standard library it inlined
// there (each use says which warning and why it is false). Clang, which has
// not all of these warnings and does not give the false ones, sees nothing.
//
//   VELMORA_GCC_SUPPRESS("-Wrestrict")
//   statement;
//   VELMORA_GCC_RESTORE

#if defined(__GNUC__) && !defined(__clang__)
#define VELMORA_GCC_PRAGMA(text) _Pragma(#text)
#define VELMORA_GCC_SUPPRESS(warning)                                                                                  \
    VELMORA_GCC_PRAGMA(GCC diagnostic push) VELMORA_GCC_PRAGMA(GCC diagnostic ignored warning)
#define VELMORA_GCC_RESTORE VELMORA_GCC_PRAGMA(GCC diagnostic pop)
#else
#define VELMORA_GCC_SUPPRESS(warning)
#define VELMORA_GCC_RESTORE
#endif
