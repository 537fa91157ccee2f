// The error type inside the engine: the public error type and the platform's fixed
// errors (include/vexa/error.h) under the engine's util namespace, and printf-style
// text building for error messages.
//
// Thread-safety: as the public error type; Sprintf is a pure function.
#ifndef VEXA_UTIL_ERROR_H_
#define VEXA_UTIL_ERROR_H_

#include <string>

#include <vexa/error.h>

namespace vexa::util {

using vexa::Error;
using vexa::ErrorDef;
using vexa::Fail;
using vexa::Result;

using vexa::ErrClosed;
using vexa::ErrDamaged;
using vexa::ErrEOF;
using vexa::ErrFileExists;
using vexa::ErrInvalid;
using vexa::ErrLocked;
using vexa::ErrNotAFile;
using vexa::ErrNotDatabase;
using vexa::ErrReadOnly;
using vexa::ErrTxnBusy;
using vexa::ErrTxnDone;
using vexa::ErrTxnOpen;
using vexa::ErrTxnTooLarge;

// printf-style formatting into a std::string (for building error texts).
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vexa::util

#endif  // VEXA_UTIL_ERROR_H_
