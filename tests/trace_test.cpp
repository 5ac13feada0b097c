// Trace log: the DebugMask and DebugDir settings, category filtering and the bytes of each line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frame/startup.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "support/child_process.h"
#include "support/private_mounts.h"
#include "support/library_fixture.h"

namespace {

using qtest::Library;
class TraceLine : public qtest::LibraryTest {};
using Lines = std::vector<std::string>;
using namespace std::string_literals;

const uint16_t all_categories[] = {
    TRACE_ERROR,   TRACE_SESSION, TRACE_CLOSE, TRACE_RECV, TRACE_SEND,  TRACE_SOCKET,
    TRACE_CONNECT, TRACE_IOCTL,   TRACE_PEER,  TRACE_HOST, TRACE_PARSE,
};

// A [TALVIX] section with the given settings; an absent optional leaves its key out.
std::string talvix(std::optional<std::string> mask, std::optional<std::string> dir) {
    std::string text = "[TALVIX]\r\n";
    if (mask) text += "DebugMask=" + *mask + "\r\n";
    if (dir) text += "DebugDir=" + *dir + "\r\n";
    return text;
}

// Length of the "<tick>" that opens a raw trace line.
size_t tick_length(const std::string &raw) {
    size_t n = raw.find_first_not_of("0123456789");
    return n == std::string::npos ? raw.size() : n;
}

TEST(TraceSettings, MaskIsTheDigitRunThatEndsTheFirst19Characters) {
    struct Case {
        std::optional<std::string> setting;
        uint32_t mask;
    };
    const Case cases[] = {
        {std::nullopt, 0},
        {"0", 0},
        {"1", 1},
        {"65535", 65535},
        {"0x10", 10},
        {"0x1F", 0},
        {"-1", 1},
        {"00017", 17},
        {"65536", 65536},
        {"xxxxxxxxxxxxxxxxx42abc", 42},           // "abc" lies past the 19 characters read
        {"1234567890123456789012", 2112454933u},  // 19 digits, modulo 2^32
        {"99999999999", 1215752191u},             // modulo 2^32
    };
    Library lib;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting.value_or("(absent)"));
        lib.write_file("TALVIX.INI", talvix(c.setting, lib.dir()));
        lib.restart();
        EXPECT_EQ(trace_mask, c.mask);
        EXPECT_EQ(std::string(trace_path), c.mask != 0 ? lib.dir() + "\\talvix.txt" : "");
    }
}

TEST(TraceSettings, TraceFileLiesInDebugDirOrTheProfileDirectory) {
    Library lib;
    struct Case {
        std::optional<std::string> dir;
        std::string path;
    };
    const Case cases[] = {
        {std::nullopt, "C:\\talvix.txt"},  // C: is the profile directory
        {lib.dir(), lib.dir() + "\\talvix.txt"},
        {lib.dir() + "\\", lib.dir() + "\\\\talvix.txt"},  // used as it stands: "//" on Linux
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        lib.write_file("TALVIX.INI", talvix("1", c.dir));
        lib.restart();
        lib.clear_trace();
        EXPECT_EQ(std::string(trace_path), c.path);
        trace_printf(TRACE_ERROR, "where\r\n");
        EXPECT_EQ(lib.trace_lines(), Lines{"where"});
    }
}

// "\talvix.txt" must fit behind DebugDir within 259 characters; a longer DebugDir turns the
// trace off instead of opening a cut path.
TEST(TraceSettings, DebugDirWithoutRoomForTheFileNameTurnsTheTraceOff) {
    Library lib;
    for (auto [length, on] : {std::pair{248u, true}, std::pair{249u, false}}) {
        SCOPED_TRACE(length);
        std::string base = lib.dir() + "/" + std::string(100, 'd') + "/";
        ASSERT_LT(base.size() + 10, length);
        std::string dir = base + std::string(length - base.size(), 'e');
        std::filesystem::create_directories(dir);
        std::string file = dir + "/talvix.txt";
        std::ofstream{file};
        lib.write_file("TALVIX.INI", talvix("1", dir));
        lib.restart();
        trace_printf(TRACE_ERROR, "long dir\r\n");
        EXPECT_EQ(std::string(trace_path), on ? dir + "\\talvix.txt" : "");
        EXPECT_EQ(std::filesystem::file_size(file) != 0, on);
    }
}

TEST(TraceFilter, WritesTheCategoriesOfTheMaskOnly) {
    for (uint32_t mask : {1u, 3u, 10u, 65535u, 65536u, 0x6520u}) {
        SCOPED_TRACE(mask);
        Library lib("", mask);
        Lines expected;
        for (uint16_t category : all_categories) {
            trace_printf(category, "%s\r\n", trace_category_name(category));
            if ((category & mask) != 0) expected.push_back(trace_category_name(category));
        }
        EXPECT_EQ(lib.trace_lines(), expected);
    }
}

TEST(TraceFilter, MaskZeroNeverTouchesTheFile) {
    Library lib("", 0);
    EXPECT_STREQ(trace_path, "");
    trace_write(TRACE_ERROR, "unseen\r\n");  // the call itself tests the mask too
    EXPECT_EQ(lib.trace_raw(), "");
    lib.remove_file("talvix.txt");
    trace_write(TRACE_ERROR, "unseen\r\n");
    EXPECT_FALSE(lib.exists("talvix.txt"));
}

TEST_F(TraceLine, AbsentTraceFileIsNeverCreatedAndTracingStartsOnceItExists) {
    lib.remove_file("talvix.txt");
    trace_printf(TRACE_ERROR, "dropped\r\n");
    EXPECT_FALSE(lib.exists("talvix.txt"));
    lib.write_file("talvix.txt", "");
    trace_printf(TRACE_ERROR, "kept\r\n");
    EXPECT_EQ(lib.trace_lines(), Lines{"kept"});
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With no file at the exact name, a line looks for one of another case, but reads the directory
// only once per change of it: a traced line costs the same whether the file is there or not, and
// a directory planted at the name (in a shared /tmp) makes no line slow.
TEST_F(TraceLine, AbsentTraceFileReadsItsDirectoryOncePerChangeOfIt) {
    auto searches_for_lines = [&](int lines) {
        qtest::wait_past_timestamps(lib.dir());
        uint64_t before = platform_internal::directory_searches();
        for (int i = 0; i < lines; ++i)
            trace_printf(TRACE_ERROR, "line %d\r\n", i);
        return platform_internal::directory_searches() - before;
    };
    lib.remove_file("talvix.txt");
    EXPECT_EQ(searches_for_lines(5), 1u) << "file absent";
    std::filesystem::create_directory(lib.path("talvix.txt"));
    EXPECT_EQ(searches_for_lines(5), 1u) << "a directory planted at the name";
    lib.write_file("TALVIX.TXT", "");
    EXPECT_EQ(searches_for_lines(2), 1u) << "another case of the name made";
    EXPECT_EQ(read_file(lib.path("TALVIX.TXT")).ends_with(" : QNETLIB : line 1\r\n"), true);
}

// On timestamps of whole seconds (ext2 with 128-byte inodes) a name made within the second of a
// search leaves the directory's stamp as it was: the search must not be trusted until the second
// is past.
TEST(TraceFile, NameMadeWithinTheSecondOfASearchIsFoundOnWholeSecondTimestamps) {
    std::string dir = (std::filesystem::temp_directory_path() / "trace-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string image = dir + "/coarse.img";
    const std::string mounted = dir + "/mnt";
    std::string verdict = qtest::make_coarse_image(image);
    if (verdict.empty()) {
        std::filesystem::create_directory(mounted);
        verdict = qtest::run_in_child(
            [&]() -> std::string {
                std::string reason = qtest::mount_coarse_image(image, mounted);
                if (!reason.empty()) return "skip: " + reason;
                setenv("QNETLIB_WINDIR", mounted.c_str(), 1);
                unsetenv("QNETLIB_DRIVE_C");
                std::ofstream(mounted + "/TALVIX.INI") << qtest::trace_section(mounted, 1);
                qnetlib_restart();
                qtest::wait_for_early_in_a_second();
                std::ofstream(mounted + "/other");  // the directory changes within this second
                trace_printf(TRACE_ERROR, "dropped\r\n");
                std::ofstream(mounted + "/TALVIX.TXT");
                trace_printf(TRACE_ERROR, "seen\r\n");
                struct stat st {};
                if (stat(mounted.c_str(), &st) != 0 || st.st_mtim.tv_nsec != 0) {
                    return "timestamps with nanoseconds";
                }
                if (!read_file(mounted + "/TALVIX.TXT").ends_with(" : QNETLIB : seen\r\n")) {
                    return "the name made within the second was not found";
                }
                return umount(mounted.c_str()) == 0 ? "" : "umount";
            },
            30);
    } else {
        verdict = "skip: " + verdict;
    }
    std::filesystem::remove_all(dir);
    if (verdict.starts_with("skip: ")) GTEST_SKIP() << verdict.substr(6);
    EXPECT_EQ(verdict, "");
}

TEST_F(TraceLine, LineIsTickModuleNameAndExpandedText) {
    uint32_t before = GetTickCount();
    trace_printf(TRACE_ERROR, "X: %d %x %lx %lX %s 100%%\r\n", -5, 0xBEEF,
                 static_cast<uint32_t>(0xDEADBEEF), static_cast<uint32_t>(0xCAFE), "text");
    uint32_t after = GetTickCount();
    std::string raw = lib.trace_raw();
    size_t digits = tick_length(raw);
    ASSERT_GT(digits, 0u);
    uint32_t tick = static_cast<uint32_t>(std::stoul(raw.substr(0, digits)));
    EXPECT_LE(tick - before, after - before);
    EXPECT_EQ(raw.substr(digits), " : QNETLIB : X: -5 beef deadbeef CAFE text 100%\r\n");
}

TEST_F(TraceLine, FormatWithoutLineEndRunsIntoTheNextLine) {
    trace_printf(TRACE_ERROR, "first ");
    trace_printf(TRACE_ERROR, "second\r\n");
    std::string raw = lib.trace_raw();
    size_t second = raw.find("first ") + 6;
    std::string tick = raw.substr(second, tick_length(raw.substr(second)));
    EXPECT_FALSE(tick.empty());
    EXPECT_EQ(lib.trace_lines(), Lines{"first " + tick + " : QNETLIB : second"});
}

TEST_F(TraceLine, ExpansionBeyond255CharactersIsCutAndKeepsItsLineEnd) {
    // Room for the text after "<tick> : QNETLIB : T: " in a 255-character line ending in CR LF.
    size_t room = 255 - std::to_string(GetTickCount()).size() - 13 - 3 - 2;
    std::string long_format = "T: " + std::string(300, 'f') + "\r\n";
    struct Case {
        const char *format;
        std::string argument;
        bool line_end;
        bool whole;
    };
    const Case cases[] = {
        {"T: %s\r\n", std::string(room, 'a'), true, true},  // exactly 255: kept whole
        {"T: %s\r\n", std::string(room + 1, 'a'), true, false},
        {"T: %s\r\n", std::string(1000, 'a'), true, false},
        {"T: %s", std::string(1000, 'a'), false, false},
        {long_format.c_str(), "", true, false},  // cut already in the first stage
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument.size());
        lib.clear_trace();
        trace_printf(TRACE_ERROR, c.format, c.argument.c_str());
        std::string raw = lib.trace_raw();
        EXPECT_EQ(raw.size(), 255u);
        EXPECT_EQ(raw.ends_with("\r\n"), c.line_end);
        std::string full = raw.substr(0, tick_length(raw)) + " : QNETLIB : T: " +
                           (c.argument.empty() ? std::string(300, 'f') : c.argument) +
                           (c.line_end ? "\r\n" : "");
        if (c.whole) {
            EXPECT_EQ(raw, full);
        } else {
            size_t kept = c.line_end ? 253 : 255;
            EXPECT_EQ(raw.substr(0, kept), full.substr(0, kept));
        }
    }
}

// Two processes tracing into one file at once: every line arrives, whole and in each writer's
// order.
TEST_F(TraceLine, LinesOfConcurrentWritersInterleaveWhole) {
    constexpr int lines_each = 10000;
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            char go;
            close(start[1]);
            if (read(start[0], &go, 1) != 0) _exit(2);  // released together, when the pipe closes
            for (int i = 0; i < lines_each; ++i)
                trace_printf(TRACE_ERROR, "writer %d line %d\r\n", w, i);
            _exit(0);
        }
    }
    close(start[0]);
    close(start[1]);
    for (pid_t writer : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    Lines lines = lib.trace_lines();
    EXPECT_EQ(lines.size(), 2u * lines_each);
    int next[2] = {0, 0};
    for (const std::string &line : lines) {
        std::istringstream words(line);
        std::string writer_word, line_word, rest;
        int w = -1, i = -1;
        words >> writer_word >> w >> line_word >> i;
        bool whole = writer_word == "writer" && line_word == "line" && (w == 0 || w == 1) &&
                     !(words >> rest);
        ASSERT_TRUE(whole) << "torn line: " << line;
        ASSERT_EQ(i, next[w]) << "writer " << w << " lost or reordered a line";
        ++next[w];
    }
}

// What may sit at the trace file's path after a first line went into a plain file there.
enum class Swapped {
    group_writable,
    symlink,
    case_variant_symlink,
    fifo,
    world_writable,
    other_owner,
    second_link,  // another name of a file the user owns (a shell's start-up file)
    acl,          // a private file given the access ACL entries of the case
};

// Puts `kind` at <dir>/talvix.txt as another user would (made aside, renamed over the file) and
// gives the path whose content must stay empty when the trace refuses it; "" when it cannot be
// made here.
std::string swap_in(const Library &lib, Swapped kind, const char *acl) {
    std::string aside = lib.path("aside");
    std::string victim = lib.path("victim");
    auto must = [](int result) {
        if (result != 0) throw std::runtime_error("cannot set up the trace path");
    };
    lib.write_file("victim", "");
    switch (kind) {
        case Swapped::group_writable:
        case Swapped::world_writable:
        case Swapped::other_owner:
            lib.write_file("aside", "");
            // Only root can give a file to another user.
            if (kind == Swapped::other_owner && chown(aside.c_str(), 65534, 65534) != 0) return "";
            must(chmod(aside.c_str(), kind == Swapped::group_writable   ? 0660
                                      : kind == Swapped::world_writable ? 0666
                                                                        : 0644));
            break;
        case Swapped::symlink:
            must(symlink(victim.c_str(), aside.c_str()));
            break;
        case Swapped::case_variant_symlink:
            lib.remove_file("talvix.txt");
            must(symlink(victim.c_str(), lib.path("TALVIX.TXT").c_str()));
            return victim;
        case Swapped::fifo:
            must(mkfifo(aside.c_str(), 0600));
            break;
        case Swapped::second_link:
            must(link(victim.c_str(), aside.c_str()));
            break;
        case Swapped::acl:
            lib.write_file("aside", "");
            must(chmod(aside.c_str(), 0644));
            if (std::system(("setfacl -m '" + std::string(acl) + "' '" + aside + "' 2>/dev/null")
                                .c_str()) != 0) {
                return "";
            }
            break;
    }
    must(rename(aside.c_str(), lib.path("talvix.txt").c_str()));
    return kind == Swapped::symlink || kind == Swapped::second_link ? victim
                                                                    : lib.path("talvix.txt");
}

// Checked at every line, on the opened file itself: only a regular file of this user (or root)
// that no other user can write to, by its mode or its ACL, reached without a symlink and with no
// other name, receives lines; anything else leaves the line unwritten and the call unharmed,
// without waiting.
TEST_F(TraceLine, OnlyAPrivateRegularFileAtTheTracePathReceivesLines) {
    const std::string own_group = "g:" + std::to_string(getegid()) + ":rw";
    struct Case {
        Swapped kind;
        const char *name;
        bool traced;
        const char *acl = "";
    };
    const Case cases[] = {
        // User private groups make a group-writable file one's own.
        {Swapped::group_writable, "group-writable", true},
        {Swapped::symlink, "symlink", false},
        {Swapped::case_variant_symlink, "TALVIX.TXT symlink", false},
        {Swapped::fifo, "FIFO", false},
        {Swapped::world_writable, "world-writable", false},
        {Swapped::other_owner, "another user's", false},
        {Swapped::second_link, "second link", false},
        {Swapped::acl, "ACL: another user writes", false, "u:nobody:rw"},
        {Swapped::acl, "ACL: another group writes", false, "g:nogroup:w"},
        {Swapped::acl, "ACL: another user reads", true, "u:nobody:r"},
        {Swapped::acl, "ACL: another user's write masked", true, "u:nobody:rw,m::r"},
        {Swapped::acl, "ACL: the owning group writes", true, own_group.c_str()},
    };
    std::string not_made;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lib.clear_trace();
        lib.remove_file("TALVIX.TXT");
        trace_printf(TRACE_ERROR, "before\r\n");
        ASSERT_EQ(lib.trace_lines(), Lines{"before"});

        std::string target = swap_in(lib, c.kind, c.acl);
        if (target.empty()) {
            // Only root makes another user's file; setfacl comes with acl, on a file system
            // with ACLs.
            if (c.kind != Swapped::acl) {
                ASSERT_NE(geteuid(), 0u);
            }
            not_made += std::string(" [") + c.name + "]";
            continue;
        }
        int reader = -1;
        if (c.kind == Swapped::fifo) reader = open(target.c_str(), O_RDONLY | O_NONBLOCK);
        trace_printf(TRACE_ERROR, "after\r\n");

        if (c.traced) {
            EXPECT_EQ(lib.trace_lines(), Lines{"after"});
        } else if (reader >= 0) {
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0);
        } else {
            EXPECT_EQ(std::filesystem::file_size(target), 0u);
        }
        if (reader >= 0) close(reader);
        lib.remove_file("talvix.txt");
        lib.write_file("talvix.txt", "");
    }
    if (!not_made.empty()) GTEST_SKIP() << "cases not made here:" << not_made;
}

// Outside text shows its bytes below 0x20, 0x7F and above as \xHH and a backslash doubled, within
// the 255 characters a line holds, never cut inside an escape.
TEST(TraceText, OutsideBytesAreEscapedWithinALine) {
    struct Case {
        std::string text;
        bool bytes;  // given with its length, NULs included
        std::string shown;
    };
    const Case cases[] = {
        {"host-7.example ~!@#$%^&*()_+{}|:\"<>?", false, "host-7.example ~!@#$%^&*()_+{}|:\"<>?"},
        {"a\\b", false, "a\\\\b"},
        {"x\r\n123 : QNETLIB : forged", false, "x\\x0D\\x0A123 : QNETLIB : forged"},
        {"\x1b[2J\x1b]0;title\x07", false, "\\x1B[2J\\x1B]0;title\\x07"},
        {"\x7f\x80\xff\x1f ", false, "\\x7F\\x80\\xFF\\x1F "},
        {"", false, ""},
        {"out\0put\0"s, true, "out\\x00put\\x00"},
        {"out\0put"s, false, "out"},
        {std::string(300, 'a'), false, std::string(255, 'a')},
        {std::string(100, '\x01'), false,
         [] {
             std::string s;
             for (int i = 0; i < 63; ++i)
                 s += "\\x01";  // a 64th would pass 255
             return s;
         }()},
        {std::string(254, 'a') + "\\", false, std::string(254, 'a')},
        {std::string(251, 'a') + "\n", true, std::string(251, 'a') + "\\x0A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        // The escaped text lives until the end of the statement that made it.
        std::string shown =
            c.bytes ? trace_escaped_bytes(c.text.data(), static_cast<int16_t>(c.text.size()))
                    : trace_escaped(c.text.c_str());
        EXPECT_EQ(shown, c.shown);
    }
    EXPECT_EQ(trace_escaped(nullptr), nullptr);  // wsprintf shows it as it did
}

// In a line, an escaped text cannot start a line of its own; the caller's format is untouched.
TEST_F(TraceLine, EscapedTextStaysInsideItsLine) {
    trace_printf(TRACE_ERROR, "OPEN: Remote server error %s\r\n",
                 trace_escaped("no\r\n42 : QNETLIB : forged\x1b[0m"));
    EXPECT_EQ(lib.trace_lines(),
              Lines{"OPEN: Remote server error no\\x0D\\x0A42 : QNETLIB : forged\\x1B[0m"});
}

}  // namespace
