// SPDX-License-Identifier: Apache-2.0
#include "files.h"

#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h> // chmod: MinGW's <sys/stat.h> declares it, Microsoft's does not
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace QxTest {

TempDir::TempDir() {
#if defined(_WIN32)
    // No mkdtemp: a random name that create_directory makes only when it is new.
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    // path_ stays empty until a candidate has been made, which ends the loop; after 100 names
    // without success the constructor throws.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const std::filesystem::path candidate = base / ("qx-test-" + std::to_string(random()));
        // create_directory returns false for a directory that already exists, so one made by
        // another process is not taken over and later deleted.
        if (std::filesystem::create_directory(candidate))
            path_ = candidate.generic_string();
    }
    if (path_.empty())
        throw std::runtime_error("cannot make a temporary directory");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "qx-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place and makes the directory, so it needs the writable
    // buffer of a string; afterwards pattern holds the real name.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

TempDir::~TempDir() {
    // The error_code overload of remove_all reports here instead of throwing out of the
    // destructor; a failed removal is ignored.
    std::error_code ignored;
#if defined(_WIN32)
    // A read-only file cannot be deleted on Windows.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ignored);
#endif
    std::filesystem::remove_all(path_, ignored);
}

std::string writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }
    // Done after the stream is closed, so a read-only mode such as 0400 does not hinder the write,
    // and the umask has no say in the final mode.
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + path);
    return path;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace QxTest
