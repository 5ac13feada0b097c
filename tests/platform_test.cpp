// The platform services on Linux: profiles, paths, files, formatting, strings, ticks and modules.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/profile_files.h"
#include "support/child_process.h"
#include "support/private_mounts.h"

namespace {

namespace fs = std::filesystem;

// Checks the Linux side of the platform services by calling them the way their callers would and
// comparing results, counters and files on disk. The fixture points the profile directory at a
// temporary directory and calls platform_reset(), which has to follow a change of the environment
// variables before the platform goes by the new values. Tests then write profile or module files
// there and read them back through the services. Cache tests depend on timing: a file must be
// older than the settling time before its copy may be served, so waits stand between a write and
// the reads that are counted. Tests that need a mount, another user or a fork do their reads in a
// child and bring the outcome back as a string or an exit code.
const std::string modules_dir = std::string(QNETLIB_TEST_BINARY_DIR) + "/tests/modules";

// The variables the platform reads, cleared for each test and put back after it.
const char *const environment_names[] = {"QNETLIB_WINDIR",
                                         "QNETLIB_DRIVE_C",
                                         "QNETLIB_DRIVE_D",
                                         "QNETLIB_DRIVE_E",
                                         "QNETLIB_DRIVE_R",
                                         "XDG_CONFIG_HOME",
                                         "HOME"};

// Each test gets its own profile directory ($QNETLIB_WINDIR) and a clean environment.
class PlatformTest : public ::testing::Test {
  protected:
    // Variables are cleared before the reset so that nothing from the developer's shell can steer
    // a path. Tests that set drive variables or move the profile directory have to call
    // platform_reset() again themselves.
    void SetUp() override {
        for (const char *name : environment_names) {
            // The value is copied into a string straight away, because the pointer from getenv may
            // stop being valid once the environment is changed.
            const char *value = std::getenv(name);
            saved_.emplace_back(
                name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        std::string pattern = (fs::temp_directory_path() / "plat-XXXXXX").string();
        // mkdtemp replaces the X characters inside the string it is given, so pattern holds the
        // real directory name only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        setenv("QNETLIB_WINDIR", dir_.c_str(), 1);
        platform_reset();
    }
    void TearDown() override {
        // An empty optional marks a variable that was not set at all. Putting it back as an empty
        // string would be a different state, hence the unsetenv branch.
        for (const auto &[name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        // The environment is restored first, so the reset does not leave the platform tied to the
        // directory that is removed on the next line.
        platform_reset();
        fs::remove_all(dir_);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Parent directories are created on demand, so a name such as Sub/Deep.INI works. The
    // temporary stream is closed at the end of the statement, which means the content is in the
    // file before write() returns.
    void write(const std::string &name, const std::string &content) const {
        fs::create_directories(fs::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary) << content;
    }
    // A file that cannot be opened reads as an empty string, so a comparison with expected content
    // fails without a separate error.
    std::string read(const std::string &name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Fetches a string and checks the call's contract on the way: the return value is the length of
// the text, and the byte just past size is untouched. size must be at least 1, for the terminator,
// and below 300, because out[size] is examined.
std::string profile_string(const char *section, const char *key, const char *file,
                           int16_t size = 260, const char *default_text = "dflt") {
    char out[300];
    std::memset(out, 'Z', sizeof out);
    int16_t n = GetPrivateProfileString(section, key, default_text, out, size, file);
    EXPECT_EQ(n, static_cast<int16_t>(std::strlen(out)));
    EXPECT_EQ(out[size], 'Z') << "written past size";
    return out;
}

// ---- Profiles ----

TEST_F(PlatformTest, ProfileStringReadsTheUsualFormat) {
    // With its terminator this value fills the default 260-byte buffer exactly, the longest text
    // that comes back whole.
    const std::string long_dir(259, 'd');
    // Line ends are mixed on purpose, LF and CRLF, as are blanks and tabs around names and values.
    // Key1 occurs twice in one section to show that the first wins, and Main occurs twice to show
    // that a later section of the same name is still searched. The 5000-character line must give
    // the default without disturbing AfterHuge on the next line.
    write("talvix.ini",
          "Orphan=before any section\n"
          "; Main comment\r\n"
          "[Main]\r\n"
          "Key1 = value one  \r\n"
          "   Indented\t=\tyes\n"
          "KEY1=second, never seen\n"
          ";Hidden=1\n"
          "#Hidden=2\n"
          "Quoted=\"  padded  \"\n"
          "Half=\"open\n"
          "Empty=\n"
          "Long=" +
              long_dir +
              "\n"
              "Huge=" +
              std::string(5000, 'h') +
              "\n"
              "AfterHuge=ok\n"
              "\n"
              "[ Other ]\n"
              "key1=other section\n"
              "[MAIN]\n"
              "Late=from the second Main\n");
    // size counts the terminator: "value one" read with size 4 gives "val", and the default "dflt"
    // read with size 3 gives "df", so defaults are cut like values. An unpaired quote stays part
    // of the value, while a matching pair is removed and protects the blanks inside it.
    struct Case {
        const char *section, *key;
        int16_t size;
        std::string expected;
    } cases[] = {
        {"main", "KEY1", 260, "value one"},
        {"MAIN", "indented", 260, "yes"},
        {"Main", "Quoted", 260, "  padded  "},
        {"Main", "Half", 260, "\"open"},
        {"Main", "Empty", 260, ""},
        {"Main", "Hidden", 260, "dflt"},
        {"Main", "Orphan", 260, "dflt"},
        {"Main", "Long", 260, long_dir},
        {"Main", "Huge", 260, "dflt"},
        {"Main", "AfterHuge", 260, "ok"},
        {"other", "Key1", 260, "other section"},
        {"Main", "Late", 260, "from the second Main"},
        {"Main", "Missing", 260, "dflt"},
        {"Nosuch", "Key1", 260, "dflt"},
        {"Main", "Key1", 4, "val"},
        {"Main", "Missing", 3, "df"},
        {"Main", "Key1", 1, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(profile_string(c.section, c.key, "TALVIX.INI", c.size), c.expected)
            << c.section << "/" << c.key << " size " << c.size;
    }
}

TEST_F(PlatformTest, ProfileDefaultMayBeTheResultBuffer) {
    // The library passes its buffer's current text as the default, into the same buffer.
    char buffer[8] = "C:";
    // There is no TALVIX.INI here, so the default is what gets copied onto itself. It has to
    // survive that, which rules out clearing the output before the default has been read.
    EXPECT_EQ(GetPrivateProfileString("TALVIX", "DebugDir", buffer, buffer, 8, "TALVIX.INI"), 2);
    EXPECT_STREQ(buffer, "C:");
    char longer[4] = "abc";
    // Here the overlapping copy must also cut: size 3 leaves room for two characters, so "abc"
    // becomes "ab" in place.
    EXPECT_EQ(GetPrivateProfileString("TALVIX", "DebugDir", longer, longer, 3, "TALVIX.INI"), 2);
    EXPECT_STREQ(longer, "ab");
}

// A bare name is looked up in the profile directory, whatever the current directory is. The test
// therefore moves into a directory that holds only_here.ini and expects the default for the bare
// name, yet finds the same file by its full path in another case. Drive E has no mapping, so a
// file there counts as missing.
TEST_F(PlatformTest, ProfileFileIsFoundWithoutRegardToCaseAndNeverInTheCurrentDirectory) {
    write("talvix.ini", "[s]\nk=home\n");
    write("Sub/Deep.INI", "[s]\nk=deep\n");
    std::string cwd = (fs::path(dir_) / "cwd").string();
    write("cwd/only_here.ini", "[s]\nk=cwd\n");
    fs::path previous = fs::current_path();
    fs::current_path(cwd);
    struct Case {
        std::string file, expected;
    } cases[] = {
        {"TALVIX.INI", "home"},       {"Talvix.Ini", "home"},
        {"C:\\TALVIX.INI", "home"},   {"c:\\Sub\\deep.ini", "deep"},
        {path("talvix.ini"), "home"}, {cwd + "/ONLY_HERE.INI", "cwd"},
        {"only_here.ini", "dflt"},    {"missing.ini", "dflt"},
        {"E:\\talvix.ini", "dflt"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(profile_string("S", "K", c.file.c_str()), c.expected) << c.file;
    }
    // The checks above do not stop the test when they fail, so this line is reached and the
    // process is not left inside a directory that TearDown removes.
    fs::current_path(previous);
}

TEST_F(PlatformTest, ProfileIntTakesLeadingDigitsOfTheValue) {
    // Results are 16-bit and unsigned: -5 comes back as 65536 - 5 = 65531, 70000 as 70000 - 65536
    // = 4464, and the default -1 as 65535. Parsing stops at the first character that is no digit,
    // so 0x10 gives 0 and 12abc gives 12. The default serves a missing key or file, not a value
    // without digits: letters gives 0.
    write("app.ini",
          "[n]\nplain=12\nneg=  -5\nbig=70000\nsuffix=12abc\nletters=abc\nempty=\n"
          "hex=0x10\nquoted=\"42\"\nminus=-\n");
    struct Case {
        const char *key;
        uint16_t expected;
    } cases[] = {
        {"plain", 12}, {"neg", 65531}, {"big", 70000 & 0xFFFF}, {"suffix", 12}, {"letters", 0},
        {"empty", 0},  {"hex", 0},     {"quoted", 42},          {"minus", 0},   {"missing", 65535},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(GetPrivateProfileInt("N", c.key, -1, "APP.INI"), c.expected) << c.key;
    }
    EXPECT_EQ(GetPrivateProfileInt("N", "plain", 7, "absent.ini"), 7);
}

TEST_F(PlatformTest, ProfileCallsReadWinIni) {
    // These two calls take no file name. The section is found in win.ini of the profile directory,
    // under the same rules for case as the private files.
    write("win.ini", "[intl]\nicountry=44\n");
    char out[20];
    EXPECT_EQ(GetProfileString("INTL", "iCountry", "1", out, sizeof out), 2);
    EXPECT_STREQ(out, "44");
    EXPECT_EQ(GetProfileInt("intl", "icountry", 1), 44);
    EXPECT_EQ(GetProfileInt("intl", "iMeasure", 3), 3);
}

TEST_F(PlatformTest, ProfileDirectoryComesFromTheEnvironment) {
    // Rows run from the strongest source to the weakest: QNETLIB_WINDIR as it stands, then
    // XDG_CONFIG_HOME plus /qnetlib, then HOME plus /.config/qnetlib. A relative XDG_CONFIG_HOME
    // is passed over, and a trailing slash is dropped, so /w/ gives /w.
    struct Case {
        const char *windir, *xdg, *home, *expected;
    } cases[] = {
        {"/w/", "/x", "/h", "/w"},
        {nullptr, "/x", "/h", "/x/qnetlib"},
        {nullptr, "relative", "/h", "/h/.config/qnetlib"},
        {nullptr, nullptr, "/h/", "/h/.config/qnetlib"},
        {"", "", "/h", "/h/.config/qnetlib"},
    };
    for (const Case &c : cases) {
        auto put = [](const char *name, const char *value) {
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        };
        put("QNETLIB_WINDIR", c.windir);
        put("XDG_CONFIG_HOME", c.xdg);
        put("HOME", c.home);
        // Without a reset for the row, the directory worked out for an earlier one could still be
        // reported.
        platform_reset();
        EXPECT_STREQ(platform_profile_dir(), c.expected);
    }
}

// ---- Profile files kept between reads ----

// Past the window in which a file just written is read again whatever its timestamps say.
void let_timestamps_settle() {
    struct timespec wait = {0, 80'000'000};
    nanosleep(&wait, nullptr);
}

void set_mtime(const std::string &file, const struct timespec &mtime) {
    // The access time is left alone and only the modification time is set. The kernel still moves
    // the file's change time on this call, and that cannot be put back this way, so the file keeps
    // a sign of having been touched.
    struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct timespec mtime_of(const std::string &file) {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    return st.st_mtim;
}

std::string app_value() {
    return profile_string("S", "Key", "APP.INI");
}

TEST_F(PlatformTest, ProfileFileUnchangedIsServedFromItsCopy) {
    write("APP.INI", "[S]\nKey=kept value\nNum=42\n");
    let_timestamps_settle();
    EXPECT_EQ(app_value(), "kept value");
    // The counter is taken after the first read has filled the copy. The six reads that follow,
    // string and integer, under two spellings of the name, must leave it unchanged.
    uint64_t reads = platform_internal::profile_file_reads();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(app_value(), "kept value");
        EXPECT_EQ(GetPrivateProfileInt("S", "Num", 0, "app.ini"), 42);
    }
    EXPECT_EQ(platform_internal::profile_file_reads(), reads) << "an unchanged file was read again";
}

TEST_F(PlatformTest, CheckSpanLooksAtEachFileOnceAndEndsWithItsCaller) {
    write("APP.INI", "[S]\nKey=kept value\n");
    write("OTHER.INI", "[S]\nKey=other\n");
    let_timestamps_settle();
    EXPECT_EQ(app_value(), "kept value");
    // The counter starts here at a base the rest of the test measures from: two for APP.INI and
    // OTHER.INI in the first span, a third for MISSING.INI, two more in the second span and one
    // for the read outside it, six in all.
    uint64_t checks = platform_internal::profile_file_checks();
    profile_check_span_begin();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(app_value(), "kept value");
        profile_check_span_begin();  // nested: the same span
        EXPECT_EQ(profile_string("S", "Key", "OTHER.INI"), "other");
        // Ending the nested span must not end the outer one. If it did, the second round of the
        // loop would check both files again and the count would exceed two.
        profile_check_span_end();
    }
    EXPECT_EQ(platform_internal::profile_file_checks() - checks, 2u) << "one check per file";
    // A missing file is looked for once as well.
    EXPECT_EQ(profile_string("S", "Key", "MISSING.INI"), "dflt");
    EXPECT_EQ(profile_string("S", "Key", "MISSING.INI"), "dflt");
    EXPECT_EQ(platform_internal::profile_file_checks() - checks, 3u);
    profile_check_span_end();

    // A later span trusts nothing an earlier one checked: a change between the two is seen.
    write("APP.INI", "[S]\nKey=new value\n");
    write("MISSING.INI", "[S]\nKey=there now\n");
    profile_check_span_begin();
    EXPECT_EQ(app_value(), "new value");
    EXPECT_EQ(profile_string("S", "Key", "MISSING.INI"), "there now");
    profile_check_span_end();
    // Past the spans every read checks again.
    EXPECT_EQ(app_value(), "new value");
    EXPECT_EQ(platform_internal::profile_file_checks() - checks, 6u);
}

TEST_F(PlatformTest, ProfileFilesBeyondWhatIsKeptStayRight) {
    // More files than copies are kept, and one too large to keep, read in turn twice.
    std::vector<std::string> names;
    // Twelve files read in turn push copies out, so the second round meets names whose copy may
    // have gone or been replaced. A mix-up between slots would show as the wrong number in the
    // value.
    for (int i = 0; i < 12; ++i) {
        names.push_back("F" + std::to_string(i) + ".INI");
        write(names.back(), "[S]\nKey=value " + std::to_string(i) + "\n");
    }
    write("BIG.INI", "[S]\n" + std::string(40000, ';') + "\nKey=after 40000 bytes\n");
    let_timestamps_settle();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(profile_string("S", "Key", names[i].c_str()), "value " + std::to_string(i));
        }
        EXPECT_EQ(profile_string("S", "Key", "BIG.INI"), "after 40000 bytes");
    }
}

TEST_F(PlatformTest, ProfileFileChangesAreSeenAtTheNextRead) {
    // Each change keeps the size; the ones after the settling keep the modification time too.
    struct Case {
        // Every row starts from a file holding aaa that has been read. change() then alters it
        // with no word to the cache, and the very next read has to give the new result.
        const char *what;
        bool settle_first;
        std::function<void()> change;
        std::string expected;
    } cases[] = {
        {"rewritten at once, inside the timestamps' granularity", false,
         [this] { write("APP.INI", "[S]\nKey=bbb\n"); }, "bbb"},
        {"rewritten with its modification time put back", true,
         [this] {
             struct timespec old = mtime_of(path("APP.INI"));
             write("APP.INI", "[S]\nKey=bbb\n");
             set_mtime(path("APP.INI"), old);
         },
         "bbb"},
        {"replaced by a rename", true,
         [this] {
             // The new file gets the old one's time and has the same size, so what tells the two
             // apart is the file's identity and its change time, not its length or modification
             // time.
             struct timespec old = mtime_of(path("APP.INI"));
             write("new.tmp", "[S]\nKey=bbb\n");
             set_mtime(path("new.tmp"), old);
             ASSERT_EQ(rename(path("new.tmp").c_str(), path("APP.INI").c_str()), 0);
         },
         "bbb"},
        {"removed", true, [this] { fs::remove(path("APP.INI")); }, "dflt"},
        {"removed, another case of its name left", true,
         [this] {
             // Both spellings exist for a moment. After the wait, removing the exact name must
             // make the lookup search the directory again and settle on app.ini, rather than
             // report the file as missing or serve the old copy.
             write("app.ini", "[S]\nKey=low\n");
             let_timestamps_settle();
             fs::remove(path("APP.INI"));
         },
         "low"},
    };
    for (const Case &c : cases) {
        // Removing a name that does not exist is no error. This keeps the rows independent of
        // their order, since one of them leaves app.ini behind.
        fs::remove(path("app.ini"));
        write("APP.INI", "[S]\nKey=aaa\n");
        if (c.settle_first) let_timestamps_settle();
        EXPECT_EQ(app_value(), "aaa") << c.what;
        // The second read gives the cache its chance to answer from the copy, so the change that
        // follows is tested against a copy in use.
        EXPECT_EQ(app_value(), "aaa") << c.what;
        c.change();
        EXPECT_EQ(app_value(), c.expected) << c.what;
    }
}

// Reads the value, makes the file unreadable and reads again; 0 when the second read fails.
int read_then_make_unreadable(const std::string &file) {
    // The file is read twice before the chmod, so a kept copy may exist when the permission goes.
    // Each failing step has its own number because the result may travel as a child's exit code.
    if (app_value() != "aaa" || app_value() != "aaa") return 1;
    if (chmod(file.c_str(), 0) != 0) return 2;
    return app_value() == "dflt" ? 0 : 3;
}

TEST_F(PlatformTest, ProfileFileMadeUnreadableIsMissingAtTheNextRead) {
    write("APP.INI", "[S]\nKey=aaa\n");
    if (geteuid() != 0) {
        let_timestamps_settle();
        EXPECT_EQ(read_then_make_unreadable(path("APP.INI")), 0);
        return;
    }
    // Root reads any file, so the reads are made by a child that has become another user.
    constexpr uid_t kNobody = 65534;
    // mkdtemp makes the directory accessible to its owner alone, so the other user must own it to
    // reach the file. Owning the file is what lets that user chmod it later.
    ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(path("APP.INI").c_str(), kNobody, kNobody), 0);
    // The wait comes after chown because chown moves the change times as well.
    let_timestamps_settle();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups go first and the user id last: once the user id is given up, the process no
        // longer has the right to change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(10);
        }
        // _exit ends the child without running exit handlers or flushing stdio buffers copied from
        // the parent, which could otherwise print the test output twice.
        _exit(read_then_make_unreadable(path("APP.INI")));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: first reads, 2: chmod, 3: still read, 10: setuid";
}

// On ext2 with 128-byte inodes timestamps keep whole seconds: a same-size edit in place within
// the second of the last read leaves the file's stamp as it was.
TEST_F(PlatformTest, ProfileFileOfWholeSecondTimestampsIsReadAgainUntilItsSecondIsPast) {
    const std::string image = path("coarse.img");
    const std::string mounted = path("mnt");
    const std::string why_not = qtest::make_coarse_image(image);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    fs::create_directory(mounted);
    std::string verdict = qtest::run_in_child(
        [&]() -> std::string {
            std::string reason = qtest::mount_coarse_image(image, mounted);
            if (!reason.empty()) return "skip: " + reason;
            setenv("QNETLIB_WINDIR", mounted.c_str(), 1);
            platform_reset();
            const std::string file = mounted + "/APP.INI";
            // Starting early in a second leaves room for the write, the first read and the edit to
            // share one whole-second stamp. Were the second to turn in between, the stamp would
            // change and the test would prove nothing.
            qtest::wait_for_early_in_a_second();
            std::ofstream(file, std::ios::binary) << "[S]\nKey=aaa\n";
            if (app_value() != "aaa") return "first read";
            int fd = open(file.c_str(), O_WRONLY);
            // Offset 8 is where the value begins: "[S]" and its newline take four bytes and "Key="
            // four more. Overwriting three bytes in place keeps the file's length and identity.
            if (fd < 0 || pwrite(fd, "bbb", 3, 8) != 3) return "edit";
            close(fd);
            // Confirms that the mounted file system really drops the nanoseconds, without which
            // the case under test would not arise.
            if (mtime_of(file).tv_nsec != 0) return "timestamps with nanoseconds";
            if (app_value() != "bbb") return "the edit within the second was not seen";
            // Once the second is well past, the unchanged file is served from its copy again.
            qtest::wait_past_timestamps(file);
            // This read comes after the second has passed, so the copy it leaves may be trusted.
            // The counter is taken after it, and the next read must not raise it.
            if (app_value() != "bbb") return "read after the second";
            uint64_t reads = platform_internal::profile_file_reads();
            if (app_value() != "bbb" || platform_internal::profile_file_reads() != reads) {
                return "a settled file was read from disk again";
            }
            return umount(mounted.c_str()) == 0 ? "" : "umount";
        },
        30);
    // The child reports a missing ability of the machine as text starting with "skip: ", six
    // characters, and the skip itself is declared here in the test's own process.
    if (verdict.starts_with("skip: ")) GTEST_SKIP() << verdict.substr(6);
    EXPECT_EQ(verdict, "");
}

// A user-space file system (here a FUSE view of a directory) can change what it shows without a
// new stamp, as network file systems can: nothing read there is kept, neither a file nor what a
// search found in a directory.
TEST_F(PlatformTest, ProfileFilesOnAUserSpaceFileSystemAreReadAtEachUse) {
    const std::string source = path("source");
    const std::string view = path("view");
    write("source/APP.INI", "[S]\nKey=aaa\n");
    fs::create_directory(view);
    // The source directory and file are aged first, so that recent timestamps cannot be the reason
    // for the repeated reads counted below.
    qtest::wait_past_timestamps(source);
    qtest::wait_past_timestamps(source + "/APP.INI");
    std::string verdict = qtest::run_in_child(
        [&]() -> std::string {
            std::string reason = qtest::mount_user_space_view(source, view);
            if (!reason.empty()) return "skip: " + reason;
            setenv("QNETLIB_WINDIR", view.c_str(), 1);
            platform_reset();
            uint64_t reads = platform_internal::profile_file_reads();
            uint64_t searches = platform_internal::directory_searches();
            for (int i = 0; i < 3; ++i) {
                if (app_value() != "aaa") return "a read of APP.INI";
                if (profile_string("S", "Key", "MISSING.INI") != "dflt") return "MISSING.INI";
            }
            // Three rounds must give three reads of APP.INI. Three directory searches are expected
            // over both names together, so the correctly spelled APP.INI adds none and MISSING.INI
            // accounts for one per round.
            if (platform_internal::profile_file_reads() - reads != 3) return "the file was kept";
            if (platform_internal::directory_searches() - searches != 3) {
                return "the search for a missing file was kept";
            }
            return umount(view.c_str()) == 0 ? "" : "umount";
        },
        30);
    if (verdict.starts_with("skip: ")) GTEST_SKIP() << verdict.substr(6);
    EXPECT_EQ(verdict, "");
}

// nlterm forks: a fork while another thread reads a profile file must not leave the child with
// the cache's lock taken and nobody to release it.
TEST_F(PlatformTest, ForkWhileAnotherThreadReadsAProfileLeavesTheChildFreeToRead) {
    write("APP.INI", "[S]\nKey=aaa\n");
    std::promise<void> opened;
    std::thread reader([&] {
        platform_internal::ProfileFile f;
        bool ok = f.open("APP.INI");
        // The promise is set whether or not open() succeeded, since the main thread would
        // otherwise wait for ever. f stays alive through the sleep, which holds the profile open
        // while the child is started.
        opened.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(ok);
    });
    opened.get_future().wait();
    std::string verdict =
        qtest::run_in_child([] { return app_value() == "aaa" ? "" : "read " + app_value(); }, 10);
    // The thread refers to opened by reference and must be joined before it goes out of scope.
    // Destroying a thread that is still joinable would end the program.
    reader.join();
    EXPECT_EQ(verdict, "");
}

// ---- Path mapping ----

TEST_F(PlatformTest, PathMapping) {
    // Both values end in a slash, which must not be doubled when the rest is joined on: /mnt/d/
    // with x gives /mnt/d/x, and / with x gives /x.
    setenv("QNETLIB_DRIVE_D", "/mnt/d/", 1);
    setenv("QNETLIB_DRIVE_R", "/", 1);
    platform_reset();
    // A path after a drive letter is taken from that drive's root, with or without a backslash,
    // and C stands for the profile directory until QNETLIB_DRIVE_C says otherwise. A name without
    // a drive is relative to the profile directory unless it starts with a slash of either kind. A
    // doubled backslash inside the path stays doubled. Drive E has no mapping and must fail with
    // an empty result.
    struct Case {
        const char *in;
        bool ok;
        std::string out;
    } cases[] = {
        {"C:\\talvix.txt", true, dir_ + "/talvix.txt"},
        {"c:\\a\\b.txt", true, dir_ + "/a/b.txt"},
        {"C:", true, dir_},
        {"C:talvix.txt", true, dir_ + "/talvix.txt"},
        {"C:\\tmp\\\\talvix.txt", true, dir_ + "/tmp//talvix.txt"},
        {"/var/tmp\\talvix.txt", true, "/var/tmp/talvix.txt"},
        {"\\var\\tmp", true, "/var/tmp"},
        {"D:\\x", true, "/mnt/d/x"},
        {"d:x", true, "/mnt/d/x"},
        {"R:\\x", true, "/x"},
        {"E:\\x", false, ""},
        {"talvix.txt", true, dir_ + "/talvix.txt"},
        {"sub\\f", true, dir_ + "/sub/f"},
    };
    for (const Case &c : cases) {
        char out[PATH_MAX];
        EXPECT_EQ(platform_map_path(c.in, out, sizeof out), c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    setenv("QNETLIB_DRIVE_C", "/croot", 1);
    platform_reset();
    char out[64];
    ASSERT_TRUE(platform_map_path("C:\\x", out, sizeof out));
    EXPECT_STREQ(out, "/croot/x");
}

TEST_F(PlatformTest, PathMappingNeverWritesPastItsBuffer) {
    const char *in = "/var/tmp\\talvix.txt";  // 19 characters
    char out[32];
    std::memset(out, 'Z', sizeof out);
    // Nineteen characters and the terminator need exactly 20 bytes. With 19 the call refuses and
    // leaves an empty string instead of a shortened path, which could name some other file.
    EXPECT_TRUE(platform_map_path(in, out, 20));
    EXPECT_STREQ(out, "/var/tmp/talvix.txt");
    std::memset(out, 'Z', sizeof out);
    EXPECT_FALSE(platform_map_path(in, out, 19));
    EXPECT_EQ(out[0], '\0');
    for (size_t i = 19; i < sizeof out; ++i)
        EXPECT_EQ(out[i], 'Z') << i;
    EXPECT_FALSE(platform_map_path(in, out, 0));
}

// ---- Files ----

TEST_F(PlatformTest, LopenNeverCreates) {
    // Absence is tested through a mapped drive path and a plain one in all three access modes, and
    // the check after the loop confirms that no file appeared.
    for (int16_t mode : {0, 1, 2}) {
        EXPECT_EQ(_lopen("C:\\talvix.txt", mode), HFILE_ERROR) << mode;
        EXPECT_EQ(_lopen(path("talvix.txt").c_str(), mode), HFILE_ERROR) << mode;
    }
    EXPECT_FALSE(fs::exists(path("talvix.txt")));
    fs::create_directory(path("adir"));
    // On Linux a plain open for reading succeeds on a directory, so _lopen has to turn it away
    // itself.
    EXPECT_EQ(_lopen(path("adir").c_str(), 0), HFILE_ERROR);
}

TEST_F(PlatformTest, LopenAppendsThroughSeekToEnd) {
    write("talvix.txt", "first\r\n");
    int16_t h = _lopen("C:\\TALVIX.TXT", 2);
    ASSERT_GE(h, 0);
    // The handle is the descriptor itself, so fcntl can inspect it. The close-on-exec flag keeps
    // the file from leaking into programs the process starts.
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
    // Seeking to the end returns the length, five letters plus CR and LF, and sets the position
    // for the write. Without the seek, the write would overwrite the start of the file.
    EXPECT_EQ(_llseek(h, 0, 2), 7);
    EXPECT_EQ(_lwrite(h, "second\r\n", 8), 8);
    EXPECT_EQ(_lclose(h), 0);
    EXPECT_EQ(read("talvix.txt"), "first\r\nsecond\r\n");

    int16_t r = _lopen(path("talvix.txt").c_str(), 0);
    ASSERT_GE(r, 0);
    // 0xFFFF is the 16-bit form of -1, the failure value of _lwrite. After the close the same
    // handle must fail in each of the three calls, a second close included.
    EXPECT_EQ(_lwrite(r, "x", 1), 0xFFFF);  // opened for reading only
    EXPECT_EQ(_lclose(r), 0);
    EXPECT_EQ(_lwrite(r, "x", 1), 0xFFFF);  // closed
    EXPECT_EQ(_llseek(r, 0, 2), -1);
    EXPECT_EQ(_lclose(r), HFILE_ERROR);
}

TEST_F(PlatformTest, FileCallsLeaveOtherDescriptorsAlone) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe's descriptor is open and writable for the process but did not come from _lopen, so
    // the file calls must refuse it. A stray handle number can then not write to or close a socket
    // or terminal.
    EXPECT_EQ(_lwrite(static_cast<int16_t>(fds[1]), "x", 1), 0xFFFF);
    EXPECT_EQ(_lclose(static_cast<int16_t>(fds[1])), HFILE_ERROR);
    EXPECT_EQ(::write(fds[1], "y", 1), 1);  // still open
    close(fds[0]);
    close(fds[1]);
}

TEST_F(PlatformTest, OpenFileExistenceTestFollowsTheModuleSearch) {
    write("44qnetlib.dll", "x");
    OFSTRUCT of;
    // With OF_EXIST, 0 means found, and of.path receives the full path in the spelling on disk,
    // not the one asked for.
    EXPECT_EQ(OpenFile("44QNETLIB.DLL", &of, OF_EXIST), 0);
    EXPECT_EQ(std::string(of.path), path("44qnetlib.dll"));
    EXPECT_EQ(OpenFile("C:\\44QNETLIB.DLL", &of, OF_EXIST), 0);
    EXPECT_EQ(OpenFile("1QNETLIB.DLL", &of, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(OpenFile("E:\\44QNETLIB.DLL", &of, OF_EXIST), HFILE_ERROR);

    // The library is linked into this executable, so the library's directory is the one
    // holding the executable.
    fs::path self = fs::canonical("/proc/self/exe");
    std::string upper = self.filename().string();
    // toupper is undefined for negative values, hence the cast through unsigned char. The changed
    // spelling shows that the library's own directory is searched without regard to case too.
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(OpenFile(upper.c_str(), &of, OF_EXIST), 0);
    EXPECT_EQ(std::string(of.path), self.string());
}

// ---- Formatting and strings ----

template <typename... Args>
std::string format(const char *fmt, Args... args) {
    char out[256];
    int16_t n = wsprintf(out, sizeof out, fmt, args...);
    EXPECT_EQ(n, static_cast<int16_t>(std::strlen(out))) << fmt;
    return out;
}

TEST_F(PlatformTest, WsprintfConversions) {
    // A null string argument has to print as (null) and not be followed.
    const char *no_text = nullptr;
    // Plain conversions work on 16 bits, as the callers' integers once did: 65535 prints as -1
    // under %d and 0x12345 as 2345 under %x. The l prefix keeps 32 bits. An unknown conversion and
    // a lone % at the end are copied as they stand. Text inserted through %s is not scanned again,
    // so a format passed as an argument keeps its own % signs for the second stage.
    const std::pair<std::string, std::string> cases[] = {
        {format("%d", 65535), "-1"},
        {format("%d|%d", int16_t{-32768}, 32767), "-32768|32767"},
        {format("%x", -1), "ffff"},
        {format("%x", 0x12345), "2345"},
        {format("%u", -1), "65535"},
        {format("%lu", uint32_t{4000000000u}), "4000000000"},
        {format("%ld", uint32_t{0xFFFFFFFFu}), "-1"},
        {format("%lx|%lX", uint32_t{0xDEADBEEFu}, uint32_t{0xDEADBEEFu}), "deadbeef|DEADBEEF"},
        {format("%s|%s", "abc", no_text), "abc|(null)"},
        {format("%c%%", 'A'), "A%"},
        {format("%q %"), "%q %"},
        {format("%5d|%-3x|%04x|%.2s", 42, 10, 10, "abc"), "   42|a  |000a|ab"},
        // The trace's two stages: the caller's format passes the first unchanged.
        {format("%%lu : %s : %s", "QNETLIB", "N %d %x\r\n"), "%lu : QNETLIB : N %d %x\r\n"},
        {format("%lu : QNETLIB : N %d %x\r\n", uint32_t{123}, -2, 255),
         "123 : QNETLIB : N -2 ff\r\n"},
    };
    for (const auto &[got, expected] : cases)
        EXPECT_EQ(got, expected);
}

TEST_F(PlatformTest, WsprintfStaysInItsBuffer) {
    using Run = std::function<int16_t(char *, uint16_t)>;
    // size includes the terminator, and the return value is the length actually stored, unlike
    // snprintf, which reports the length it wanted. A field is cut wherever the room ends: "%5d"
    // of 1 in five bytes leaves four blanks and loses the digit.
    struct Case {
        uint16_t size;
        Run run;
        const char *expected;
    } cases[] = {
        {8, [](char *o, uint16_t n) { return wsprintf(o, n, "%s", "abcdefghij"); }, "abcdefg"},
        {6, [](char *o, uint16_t n) { return wsprintf(o, n, "ab%lu", uint32_t{123456789}); },
         "ab123"},
        {4, [](char *o, uint16_t n) { return wsprintf(o, n, "%s%d", "ab", 7); }, "ab7"},
        {5, [](char *o, uint16_t n) { return wsprintf(o, n, "%5d", 1); }, "    "},
        {1, [](char *o, uint16_t n) { return wsprintf(o, n, "%s", "abc"); }, ""},
    };
    for (const Case &c : cases) {
        char out[32];
        std::memset(out, 'Z', sizeof out);
        int16_t n = c.run(out, c.size);
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(n, static_cast<int16_t>(std::strlen(c.expected)));
        for (size_t i = c.size; i < sizeof out; ++i)
            EXPECT_EQ(out[i], 'Z') << c.expected << i;
    }
    char untouched = 'Z';
    // With size 0 there is no room even for a terminator, so nothing at all may be written.
    EXPECT_EQ(wsprintf(&untouched, 0, "%s", "abc"), 0);
    EXPECT_EQ(untouched, 'Z');
}

TEST_F(PlatformTest, BoundedStringCopy) {
    char out[8];
    std::memset(out, 'Z', sizeof out);
    // The count of 4 includes the terminator, so three characters are copied and out[4] keeps its
    // filler. lstrcat takes no size: the caller must know that the joined text fits, here five
    // characters and a terminator in eight bytes.
    lstrcpyn(out, "abcdef", 4);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(out[4], 'Z');
    lstrcat(out, "de");
    EXPECT_STREQ(out, "abcde");
    EXPECT_EQ(lstrlen(out), 5);
}

// ---- Ticks ----

TEST_F(PlatformTest, TickCountIsMonotonicMilliseconds) {
    // Milliseconds are computed in 64 bits and then cut to 32, so the clock wraps the way the tick
    // does. In the comparison below, a tick earlier than before would wrap to a huge difference
    // and fail.
    auto now_ms = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000 +
                                     static_cast<uint64_t>(t.tv_nsec) / 1000000);
    };
    uint32_t before = now_ms();
    uint32_t tick = GetTickCount();
    uint32_t after = now_ms();
    EXPECT_LE(tick - before, after - before);  // within [before, after], modulo 2^32
}

// ---- String resources and modules ----

TEST_F(PlatformTest, LoadStringCopiesRowsCut) {
    uint16_t self = platform_library_instance();
    char out[64];
    EXPECT_EQ(LoadString(self, 4001, out, sizeof out), 7);
    EXPECT_STREQ(out, "QNETLIB");
    // Size 20 leaves room for 19 characters, so the row comes back cut there, trailing blank
    // included.
    EXPECT_EQ(LoadString(self, 4002, out, 20), 19);
    EXPECT_STREQ(out, "Vudorudivu DodaDed ");
    std::strcpy(out, "stale");
    // An unknown id must empty the buffer as well as return 0, or the caller would go on to show
    // stale text. The same is expected of a module that carries no rows.
    EXPECT_EQ(LoadString(self, 9999, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    uint16_t stack = LoadLibrary("sockdos.dll");
    std::strcpy(out, "stale");
    EXPECT_EQ(LoadString(stack, 4001, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    FreeLibrary(stack);
    EXPECT_EQ(LoadString(999, 4001, out, sizeof out), 0);
}

TEST_F(PlatformTest, StackModuleIsBuiltInAndCounted) {
    // The library's own start-up may already hold the stack module.
    uint16_t first = LoadLibrary("SOCKDOS.DLL");
    ASSERT_GE(first, MODULE_FIRST_VALID);
    // This counts modules, not references: the second load below returns the same handle and
    // leaves it unchanged.
    int16_t count = platform_modules_loaded_count();
    EXPECT_EQ(LoadLibrary("sockdos.dll"), first);
    EXPECT_EQ(platform_modules_loaded_count(), count);
    EXPECT_TRUE(platform_module_loaded(first));
    EXPECT_EQ(platform_module_resources(first), nullptr);
    FreeLibrary(first);
    EXPECT_TRUE(platform_module_loaded(first));
    FreeLibrary(first);
    // After two loads and two frees, the module remains only if someone else held it before. In
    // that case the count is unchanged, otherwise it falls by one, and the expression accepts
    // both.
    EXPECT_EQ(platform_modules_loaded_count(), count - (platform_module_loaded(first) ? 0 : 1));
}

TEST_F(PlatformTest, SharedObjectModuleLoadsWithItsResources) {
    // The copy carries a .dll name in the profile directory, so the upper-case lookup runs through
    // the module search and not through an exact path.
    fs::copy_file(modules_dir + "/plat_lang.so", path("plat_lang.dll"));
    int16_t count = platform_modules_loaded_count();

    uint16_t bare = LoadLibrary("PLAT_LANG.DLL");
    ASSERT_GE(bare, MODULE_FIRST_VALID);
    EXPECT_NE(bare, platform_library_instance());
    EXPECT_EQ(platform_modules_loaded_count(), count + 1);
    const nl_module_resources *r = platform_module_resources(bare);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->dialog_count, 1);
    EXPECT_EQ(r->dialogs[0].id, 100);
    char out[8];
    // An eight-byte buffer holds seven characters, so the module's string is cut to "plat_la".
    EXPECT_EQ(LoadString(bare, 7, out, sizeof out), 7);
    EXPECT_STREQ(out, "plat_la");

    // The same file by path is the same module, one more reference.
    EXPECT_EQ(LoadLibrary("C:\\plat_lang.dll"), bare);
    // Two loads gave two references, so the first free leaves the module usable and the second
    // unloads it. From then on the handle no longer yields resources, and pointers such as r must
    // not be used.
    FreeLibrary(bare);
    EXPECT_TRUE(platform_module_loaded(bare));
    FreeLibrary(bare);
    EXPECT_FALSE(platform_module_loaded(bare));
    EXPECT_EQ(platform_module_resources(bare), nullptr);
    EXPECT_EQ(platform_modules_loaded_count(), count);

    uint16_t by_path = LoadLibrary((modules_dir + "/plat_lang.so").c_str());
    ASSERT_GE(by_path, MODULE_FIRST_VALID);
    EXPECT_NE(platform_module_resources(by_path), nullptr);
    FreeLibrary(by_path);
    EXPECT_EQ(platform_modules_loaded_count(), count);
}

TEST_F(PlatformTest, ModuleLoadFailuresGiveTheOriginalCodes) {
    write("notelf.dll", "not a shared object\n");
    int16_t count = platform_modules_loaded_count();
    // Code 2 stands for a file that is not found, a drive without a mapping included. Code 11
    // stands for a file that is there but cannot serve as a module.
    struct Case {
        std::string name;
        uint16_t expected;
    } cases[] = {
        {"nosuch.dll", 2},
        {"C:\\nosuch.dll", 2},
        {"E:\\plat_lang.so", 2},
        {"", 2},
        {"notelf.dll", 11},
        {modules_dir + "/plat_nores.so", 11},
        {modules_dir + "/plat_badver.so", 11},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LoadLibrary(c.name.c_str()), c.expected) << c.name;
    // A load that fails part of the way must not leave an entry behind.
    EXPECT_EQ(platform_modules_loaded_count(), count);
}

TEST_F(PlatformTest, FreeingTheLibraryOrAnUnknownHandleDoesNothing) {
    uint16_t self = platform_library_instance();
    int16_t count = platform_modules_loaded_count();
    // The value 2 is also what a failed load returns, so a caller that frees its result without
    // checking does no harm. The library's own handle is ignored too, which keeps its resources
    // available.
    for (uint16_t handle : {self, uint16_t{0}, uint16_t{2}, uint16_t{999}})
        FreeLibrary(handle);
    EXPECT_TRUE(platform_module_loaded(self));
    EXPECT_NE(platform_module_resources(self), nullptr);
    EXPECT_EQ(platform_modules_loaded_count(), count);
}

}  // namespace
