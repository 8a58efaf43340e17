// A shared library opened by its SONAME when a command first needs it, and its
// functions bound by name: the programs start without libraries few commands use.
#pragma once

#include <type_traits>

namespace quorvane {

class SharedLibrary {
public:
    // Only a SONAME: the loader then searches the system's own places, never
    // a folder named by the environment of the caller. The library stays
    // loaded for the life of the process.
    explicit SharedLibrary(const char* soname);

    explicit operator bool() const { return handle_ != nullptr; }

    // Sets fn to the function called name (null when it is missing).
    template <class Fn>
    void bind(Fn& fn, const char* name) {
        static_assert(std::is_pointer_v<Fn>);
        fn = reinterpret_cast<Fn>(symbol(name));
        all_bound_ = all_bound_ && fn != nullptr;
    }

    // True when the library was found and every bind so far found its function.
    bool all_bound() const { return handle_ != nullptr && all_bound_; }

private:
    void* symbol(const char* name) const;

    void* handle_ = nullptr;
    bool all_bound_ = true;
};

}  // namespace quorvane
