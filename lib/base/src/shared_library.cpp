// Opening a shared library by its SONAME and looking up its functions.

#include "quorvane/base/shared_library.hpp"

#include <dlfcn.h>

namespace quorvane {

SharedLibrary::SharedLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

void* SharedLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace quorvane
