// Libraries opened on first use: a present one gives its functions, a missing library or
// function gives a message that names it and says how to install it.
#include "vk/lazy_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using ::testing::HasSubstr;

TEST(LazyLibrary, BindsTheFunctionsOfTheFirstFileThatLoads) {
  // The first file does not exist, so binding works only if the search goes on to the second.
  const vk::LazyLibrary library({"libvk-no-such-library.so.7", "libm.so.6"}, "the maths library", "testing",
                                "install libc6");
  // The pointer's type supplies the signature; the lookup itself goes by name alone.
  double (*cosine)(double) = nullptr;
  library.bind(cosine, "cos");
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.5), std::cos(0.5));
}

// Gives the error text for a symbol that must not be found. If it is found, the test is marked
// failed and the text is empty.
std::string message_of(const vk::LazyLibrary& library, const char* symbol) {
  try {
    library.symbol(symbol);
  } catch (const vk::LibraryMissing& e) {
    return e.what();
  }
  ADD_FAILURE() << symbol << " was found";
  return {};
}

TEST(LazyLibrary, AMissingLibraryOrFunctionIsNamedWithHowToInstallIt) {
  const vk::LazyLibrary missing({"libvk-no-such-library.so.7"}, "libnothing (libvk-no-such-library.so.7)",
                                "HTTP requests", "install Debian's libnothing7 package");
  const std::string first = message_of(missing, "anything");
  // The part after "loaded: " is the dynamic loader's own wording, so only its beginning is
  // compared.
  EXPECT_THAT(first, HasSubstr("libnothing (libvk-no-such-library.so.7) (needed for HTTP requests) could not be "
                               "loaded: libvk-no-such-library.so.7: cannot open shared object file"));
  EXPECT_THAT(first, ::testing::EndsWith("; install Debian's libnothing7 package"));
  EXPECT_EQ(message_of(missing, "anything"), first) << "a second use tries again and says the same";

  // This library loads, so the lookup of the function fails instead. That message holds no loader
  // text and can be compared whole.
  const vk::LazyLibrary maths({"libm.so.6"}, "the maths library", "testing", "install libc6");
  EXPECT_EQ(message_of(maths, "vk_no_such_function"),
            "the maths library (needed for testing) has no function vk_no_such_function: the installed one is too "
            "old or not the expected library; install libc6");
}

}  // namespace
