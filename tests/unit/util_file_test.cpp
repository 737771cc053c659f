/*
 * Checks read_whole_file on real files in a directory named after the process id: the bytes come
 * back unchanged, or the system's error code does.
 */
#include "util/file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>
#include <unistd.h>

namespace velmora::util {
namespace {

namespace fs = std::filesystem;

class ReadWholeFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-file-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir_;
};

TEST_F(ReadWholeFile, GivesEveryByte) {
    // Larger than one read buffer, with NUL and non-UTF-8 bytes kept as they are.
    std::string big(200'000, 'x');
    big[7] = '\0';
    // 0xFF as a signed char is -1, the usual value of EOF, so a loop that compared plain chars
    // with EOF would stop here.
    big[150'000] = '\xFF';
    const std::string cases[] = {"", "one line\n", big};
    for (const auto& bytes : cases) {
        auto r = read_whole_file(write("f", bytes));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, bytes);
    }
}

TEST_F(ReadWholeFile, SystemErrors) {
    struct Case {
        fs::path path;
        std::errc want;
    };
    // On Linux a directory can be opened for reading and only the read fails, with EISDIR, so
    // checking the open alone would miss the second case.
    const Case cases[] = {
        {dir_ / "missing", std::errc::no_such_file_or_directory},
        {dir_, std::errc::is_a_directory},
    };
    for (const auto& c : cases) {
        auto r = read_whole_file(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_TRUE(r.error() == c.want) << c.path << ": " << r.error().message();
    }
}

} // namespace
} // namespace velmora::util
