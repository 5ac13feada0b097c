// Test fixture: a fresh library per test, with its own profile directory and trace file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

// The [TALVIX] section that turns the trace on into <dir>/talvix.txt.
std::string trace_section(const std::string &dir, uint32_t mask = 65535);

// Owns a temporary profile directory ($QNETLIB_WINDIR), writes the profile files a test gives,
// creates an empty trace file and restarts the library so that it reads them. $QNETLIB_DRIVE_C is
// unset while it lives, so "C:" is the profile directory. The destructor puts the environment back
// as it was, restarts the library and removes the directory.
class Library {
  public:
    // talvix_extra: further TALVIX.INI text after the [TALVIX] section (e.g. "[AliasList]\n...").
    explicit Library(const std::string &talvix_extra = "", uint32_t mask = 65535);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void write_file(const std::string &name, const std::string &content) const;
    void remove_file(const std::string &name) const;
    // Copies a file (e.g. a built test module) into the profile directory under name.
    void copy_file(const std::string &source, const std::string &name) const;
    bool exists(const std::string &name) const;
    // Restarts the library (unload, then load with the files as they are now).
    void restart() const;

    // The trace file: raw bytes, and its lines without the "<tick> : QNETLIB : " prefix and CR LF.
    // Lines are split at CR LF only, so a format without one runs into the next line as in the
    // file; a last piece without CR LF is a line of its own.
    std::string trace_raw() const;
    std::vector<std::string> trace_lines() const;
    bool trace_has(const std::string &text) const {
        return trace_raw().find(text) != std::string::npos;
    }
    void clear_trace() const;

  private:
    std::string dir_;
};

// Fixture base: one Library per test with the default settings (all categories traced).
class LibraryTest : public ::testing::Test {
  protected:
    Library lib;
};

}  // namespace qtest
