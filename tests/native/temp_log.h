// A log file in a fresh temporary folder, removed with the object.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

class TempLog {
public:
    TempLog() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place and creates the folder, which is why pattern is a
        // writable string. The log file itself appears only once something writes to path().
        folder_ = ::mkdtemp(pattern.data());
        path_ = folder_ / "vorn.log";
    }
    ~TempLog() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TempLog(const TempLog&) = delete;
    TempLog& operator=(const TempLog&) = delete;

    std::string path() const { return path_.string(); }
    bool exists() const { return std::filesystem::exists(path_); }
    std::string contents() const {
        std::ifstream file(path_);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};
