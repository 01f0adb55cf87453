// The tests' scratch folders: each one made fresh under the system's temporary folder for one
// test, and removed with all it holds when that test ends, passed or failed.
#ifndef SHEAF_TESTS_SCRATCH_H
#define SHEAF_TESTS_SCRATCH_H

#include "runtool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

// Empty when the folder's file system has `bytes` free; else why a test that writes that much
// there cannot be run, for it to skip saying so rather than fail on its own files cut short.
inline std::string room_lacking(const std::filesystem::path& folder, std::uintmax_t bytes) {
    std::error_code error;
    const std::uintmax_t available = std::filesystem::space(folder, error).available;
    if (error || available >= bytes) {
        return "";
    }
    return "needs " + std::to_string(bytes >> 20) + " MiB free in " + folder.string() +
           ", which has " + std::to_string(available >> 20) + " MiB";
}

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
