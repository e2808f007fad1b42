/*
 * Turns exceptions into text for the user or the log, with RecError handled apart because its
 * message may be empty, so that its code has to identify the failure.
 */
#include "recording/rec_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace velatone::host {

namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* out = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string full = status == 0 && out ? out : type.name();
  std::free(out);
  // Searches backwards from the first '<', so that a :: inside template arguments isn't taken for
  // the scope: a::b<c::d> gives b<c::d>. Without a '<', find returns npos and rfind covers the
  // whole name.
  size_t cut = full.rfind("::", full.find('<'));
  return cut == std::string::npos ? full : full.substr(cut + 2);
}

}  // namespace

std::string user_description(const std::exception& e) {
  auto* rec = dynamic_cast<const RecError*>(&e);
  if (!rec || *rec->what()) return e.what();
  std::string text = "The operation couldn't be completed. (rec error ";
  text += std::to_string(rec->code());
  text += ".)";
  return text;
}

std::string full_description(const std::exception& e) {
  if (auto* rec = dynamic_cast<const RecError*>(&e)) {
    std::string text = "RecError (rec ";
    text += std::to_string(rec->code());
    text += ")";
    if (*rec->what()) text += std::string(": ") + rec->what();
    return text;
  }
  return type_name(typeid(e)) + ": " + e.what();
}

std::string full_description(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return full_description(ex);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace velatone::host
