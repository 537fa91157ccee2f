// Error values and Result<T>.
//
// vexa never throws across its API: every operation that can fail returns a
// Result<T> (std::expected<T, Error>). An Error is one of
//   - a fixed error: a statically allocated ErrorDef with a fixed text. Two fixed
//     errors are the same error exactly when they name the same ErrorDef object;
//   - a message error: a text built at the point of failure;
//   - a wrapped error: a text of its own plus the error it wraps (its cause).
//     Its full text is "outer: inner", and Is() looks through the cause chain.
//
// An application prints Text() and asks Is(vexa::util::ErrClosed) (or another fixed
// error) to tell one failure from the others.
//
// Errors are small immutable values (a pointer and a shared string/cause), cheap to
// copy and safe to share between threads.
#ifndef VEXA_ERROR_H_
#define VEXA_ERROR_H_

#include <cstdarg>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vexa::util {

// A fixed error. Define each one once, as a namespace-scope constant:
//   inline constexpr ErrorDef ErrTableExists{"表已存在"};
struct ErrorDef {
  const char* text;
};

class Error {
 public:
  // A fixed error. Implicit so that `return Fail(ErrTableExists);` reads naturally.
  Error(const ErrorDef& def) : def_(&def) {}  // NOLINT(google-explicit-constructor)

  // A new error with its own text and no cause.
  static Error Msg(std::string text);
  // printf-style Msg.
  static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // Wraps `cause`: the text becomes "outer: <cause text>".
  static Error Wrap(std::string outer, Error cause);
  // An operating-system failure: "<op> <path>: <strerror(errnum)>".
  static Error Errno(std::string_view op, std::string_view path, int errnum);

  // The full text, including the causes' texts for wrapped errors.
  std::string Text() const;
  // True when this error or any error in its cause chain is the fixed error `def`.
  bool Is(const ErrorDef& def) const;
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The fixed error this value is, or nullptr for message and wrapped errors.
  const ErrorDef* Def() const { return def_; }
  // The errno of an Errno() error anywhere in the chain, or 0.
  int ErrnoValue() const;

 private:
  Error() = default;
  const ErrorDef* def_ = nullptr;
  std::shared_ptr<const std::string> text_;  // own text for message/wrapped errors
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// printf-style formatting into a std::string (for building error texts).
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errors of the platform layer shared by every component.
inline constexpr ErrorDef ErrEOF{"unexpected end of file"};
inline constexpr ErrorDef ErrInvalid{"invalid argument"};
inline constexpr ErrorDef ErrClosed{"file already closed"};

}  // namespace vexa::util

namespace vexa {
using util::Error;
using util::ErrorDef;
using util::Fail;
using util::Result;
}  // namespace vexa

#endif  // VEXA_ERROR_H_
