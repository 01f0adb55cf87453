// The tests' scratch folders: each one made fresh under the system's temporary folder for one
// test, and removed with all it holds when that test ends, passed or failed.
#ifndef SHEAF_TESTS_SCRATCH_H
#define SHEAF_TESTS_SCRATCH_H

#include "runtool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

// `base`, the test's own folder. Test is ::testing::Test or a ::testing::TestWithParam.
template <typename Test = ::testing::Test> class scratch_test : public Test {
  protected:
    const std::filesystem::path base = temporary_folder();
    ~scratch_test() override {
        std::error_code error;
        std::filesystem::remove_all(base, error);
        if (error) {
            ADD_FAILURE() << "scratch folder " << base << " left behind: " << error.message();
        }
    }
};

// And `work`, a folder inside it where the tools run: what they leave there is apart from
// the archive put beside it (base / "g.grp", which they read as ../g.grp).
template <typename Test = ::testing::Test> class scratch_work_test : public scratch_test<Test> {
  protected:
    const std::filesystem::path work = this->base / "w";
    scratch_work_test() { std::filesystem::create_directories(work); }
};

#endif
