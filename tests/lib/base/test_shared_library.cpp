// Libraries opened by SONAME: a present one binds its functions, and a missing
// library or function leaves the set unusable instead of half bound.

#include <gtest/gtest.h>

#include <cstring>

#include "quorvane/base/shared_library.hpp"

namespace quorvane {
namespace {

TEST(SharedLibrary, BindsByNameAndTellsWhenAnythingIsMissing) {
    SharedLibrary libc("libc.so.6");
    ASSERT_TRUE(libc);
    decltype(&::strlen) length = nullptr;
    libc.bind(length, "strlen");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_TRUE(libc.all_bound());

    decltype(&::strlen) missing = &::strlen;
    libc.bind(missing, "quorvane_no_such_function");
    EXPECT_EQ(missing, nullptr);
    EXPECT_FALSE(libc.all_bound());

    SharedLibrary absent("libquorvane-no-such-library.so.0");
    EXPECT_FALSE(absent);
    decltype(&::strlen) none = &::strlen;
    absent.bind(none, "strlen");
    EXPECT_EQ(none, nullptr);
    EXPECT_FALSE(absent.all_bound());
}

}  // namespace
}  // namespace quorvane
