/*
 * Builds errors and answers questions about them by walking their chain of causes. An error
 * carries a fixed definition or text of its own, and Wrap puts new text in front of a cause. Text
 * joins the chain from the outside in, while Is, Name and ErrnoValue look through it for one fact.
 */
#include "src/util/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vexa {

namespace {

std::string VFormat(const char* fmt, va_list ap) {
  va_list copy;
  // Formatting uses up a va_list, so the measuring pass gets a copy and the writing pass still
  // starts at the first argument.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is the terminating null, which lands on the string's own terminator.
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

}  // namespace

Error Error::Msg(std::string text) {
  Error e;
  e.text_ = std::make_shared<const std::string>(std::move(text));
  return e;
}

Error Error::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  return Msg(std::move(s));
}

Error Error::Wrap(std::string outer, Error cause) {
  Error e;
  e.text_ = std::make_shared<const std::string>(std::move(outer));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Errno(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(errnum);
  Error e = Msg(std::move(text));
  e.errno_ = errnum;
  return e;
}

std::string Error::Text() const {
  if (def_ != nullptr) return def_->text;
  std::string out = text_ ? *text_ : std::string();
  if (cause_) {
    out += ": ";
    out += cause_->Text();
  }
  return out;
}

bool Error::Is(const ErrorDef& def) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Addresses are compared, so definitions with equal texts stay distinct.
    if (e->def_ == &def) return true;
  }
  return false;
}

std::string_view Error::Name() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return e->def_ != nullptr ? e->def_->name : std::string_view();
}

int Error::ErrnoValue() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The outermost number that is set wins.
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace vexa

namespace vexa::util {

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace vexa::util
