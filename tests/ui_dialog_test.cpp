// NL_DIALOG on a real terminal: a child process on a pseudo-terminal runs the dialog while the
// test reads its screen and types at it; and the cases where no dialog can be shown.
#define NCURSES_NOMACROS
#include <curses.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/settings.h"
#include "platform/dialog/dialog.h"
#include "qnetlib.h"
#include "support/library_fixture.h"
#include "support/ui_pty.h"

namespace {

namespace keys = qtest::xterm_keys;
using Buffer = std::array<char, 64>;

const std::string kCaption = "Network Communications Settings";
const std::string kGermanCaption = "Netzwerk-Kommunikationseinstellungen";
const std::string kForty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

// The caller's buffer: its text, then bytes the dialog must never touch.
Buffer caller_buffer(const std::string &text) {
    Buffer b;
    b.fill('Z');
    std::memcpy(b.data(), text.c_str(), text.size() + 1);
    return b;
}

// What OK leaves: the field's first 31 characters and a NUL over the caller's buffer.
Buffer after_ok(const std::string &initial, const std::string &field) {
    Buffer b = caller_buffer(initial);
    std::string kept = field.substr(0, 31);
    std::memcpy(b.data(), kept.c_str(), kept.size() + 1);
    return b;
}

struct Outcome {
    int result = -99;
    Buffer buffer{};
};

std::string report(int16_t result, const Buffer &b) {
    return std::to_string(result) + "\n" + std::string(b.data(), b.size());
}

Outcome parse(const std::string &text) {
    Outcome o;
    std::size_t newline = text.find('\n');
    if (newline == std::string::npos || text.size() != newline + 1 + o.buffer.size()) return o;
    o.result = std::stoi(text.substr(0, newline));
    std::memcpy(o.buffer.data(), text.data() + newline + 1, o.buffer.size());
    return o;
}

std::function<std::string()> run_dialog(const std::string &initial) {
    return [initial] {
        Buffer b = caller_buffer(initial);
        int16_t result = NL_DIALOG(0, b.data(), 0, 0);
        return report(result, b);
    };
}

using DialogTest = qtest::LibraryTest;

TEST_F(DialogTest, ShowsTheTemplateAndWritesBackWhatWasTyped) {
    qtest::PtyChild child(run_dialog(""));
    ASSERT_TRUE(child.wait_for(kCaption)) << child.screen();
    // The label with its N underlined, the field and both buttons.
    for (const char *part : {"4mN", "etwork node name/address:", "[  OK  ]", "[Cancel]"}) {
        EXPECT_TRUE(child.wait_for(part)) << part << " in " << child.screen();
    }
    child.type("host.example" + keys::enter);
    Outcome o = parse(child.report());
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.buffer, after_ok("", "host.example"));
    // The dialog stood on the alternate screen and left it: the caller's screen is back.
    const std::string &screen = child.screen();
    std::size_t enter = screen.find("\x1b[?1049h"), leave = screen.rfind("\x1b[?1049l");
    ASSERT_NE(enter, std::string::npos);
    ASSERT_NE(leave, std::string::npos);
    EXPECT_LT(enter, screen.find(kCaption));
    EXPECT_GT(leave, screen.find(kCaption));
}

TEST_F(DialogTest, KeysAnswerAsTheirControlsDo) {
    struct Case {
        const char *what;
        std::string initial;
        std::string keys;
        int result;
        Buffer buffer;
    };
    const std::vector<Case> cases = {
        {"the caller's text is in the field", "host", ".example" + keys::enter, 1,
         after_ok("host", "host.example")},
        {"Esc cancels", "keep.me", "changed" + keys::escape, 0, caller_buffer("keep.me")},
        {"Tab to Cancel, Space presses it", "keep.me", "x" + keys::tab + keys::tab + " ", 0,
         caller_buffer("keep.me")},
        {"Shift+Tab back to OK, Space presses it", "a",
         "b" + keys::tab + keys::tab + keys::back_tab + " ", 1, after_ok("a", "ab")},
        {"Enter presses OK with the focus on Cancel", "a",
         "b" + keys::tab + keys::tab + keys::enter, 1, after_ok("a", "ab")},
        {"a button takes no typing", "a", keys::tab + "xyz" + keys::enter, 1, after_ok("a", "a")},
        {"Alt+N moves from a button back to the field", "a",
         keys::tab + "\x1bn" + "bc" + keys::enter, 1, after_ok("a", "abc")},
        {"an \"&\" in the field makes no mnemonic", "a&b", keys::tab + "\x1b" + "bc" + keys::enter,
         1, after_ok("a&b", "a&b")},
        {"editing keys", "abcdef",
         // bcdef, caret after "bc"; b|def; bX|def; bXdefY; bXdef|Y; bXde|Y.
         keys::home + keys::del + keys::right + keys::right + keys::backspace + "X" + keys::end +
             "Y" + keys::left + keys::backspace + keys::enter,
         1, after_ok("abcdef", "bXdeY")},
        {"emptied field", "host.example", keys::end + std::string(12, '\x7f') + keys::enter, 1,
         after_ok("host.example", "")},
        {"40 characters: 31 are kept", "", kForty + keys::enter, 1, after_ok("", kForty)},
        {"editing at both ends of a text wider than the field", "",
         kForty + keys::home + keys::del + keys::end + keys::backspace + keys::enter, 1,
         after_ok("", kForty.substr(1, 38))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qtest::PtyChild child(run_dialog(c.initial));
        ASSERT_TRUE(child.wait_for(kCaption)) << child.screen();
        child.type(c.keys);
        Outcome o = parse(child.report());
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(std::string(o.buffer.data(), o.buffer.size()),
                  std::string(c.buffer.data(), c.buffer.size()));
    }
}

TEST_F(DialogTest, TheGermanModuleSuppliesTheDialogWhenCountry49IsChosen) {
    lib.copy_file(std::string(QNETLIB_TEST_BINARY_DIR) + "/49QNETLIB.DLL", "49QNETLIB.DLL");
    lib.write_file("WIN.INI", "[intl]\r\nicountry=49\r\n");
    lib.restart();
    qtest::PtyChild child(run_dialog("rechner"));
    ASSERT_TRUE(child.wait_for(kGermanCaption)) << child.screen();
    EXPECT_TRUE(child.wait_for("[Abbrechen]")) << child.screen();
    EXPECT_EQ(child.screen().find(kCaption), std::string::npos);
    child.type(".example" + keys::enter);
    Outcome o = parse(child.report());
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.buffer, after_ok("rechner", "rechner.example"));
}

TEST_F(DialogTest, NoDialogWithoutAControllingTerminal) {
    Outcome o = parse(qtest::run_without_terminal(run_dialog("keep.me")));
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.buffer, caller_buffer("keep.me"));
}

// The dialog procedure called when no NL_DIALOG runs, before any and after one has ended with
// the caller's buffer still alive, handles nothing and writes nothing anywhere.
TEST_F(DialogTest, TheProcedureOutsideADialogWritesNothing) {
    std::string report = qtest::run_without_terminal([] {
        Buffer b = caller_buffer("keep.me");
        const uint16_t d = dialog_open_headless(library_instance, 100);
        SetDlgItemText(d, 102, "typed");
        std::string answers;
        auto every_message = [&] {
            for (int16_t command : {IDOK, IDCANCEL})
                answers +=
                    std::to_string(GETCOMMSINFO(d, WM_COMMAND, static_cast<uint16_t>(command), 0));
            answers += std::to_string(GETCOMMSINFO(d, WM_INITDIALOG, 102, 0));
        };
        every_message();
        const int16_t result = NL_DIALOG(0, b.data(), 0, 0);  // no terminal: -1
        every_message();
        char field[64];
        GetDlgItemText(d, 102, field, sizeof field);
        const bool ended = dialog_headless_ended(d, nullptr);
        return answers + " " + std::to_string(result) + " " + field + (ended ? " ended" : "") +
               "\n" + std::string(b.data(), b.size());
    });
    EXPECT_EQ(report, "000000 -1 typed\n" + std::string(caller_buffer("keep.me").data(), 64));
}

// An unknown TERM is driven as a vt100; one that cannot place its cursor gets no dialog.
TEST_F(DialogTest, TerminalTypes) {
    {
        qtest::PtyChild child(run_dialog("keep.me"), "no-such-terminal");
        ASSERT_TRUE(child.wait_for(kCaption)) << child.screen();
        child.type("x" + keys::escape);
        Outcome o = parse(child.report());
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.buffer, caller_buffer("keep.me"));
    }
    {
        qtest::PtyChild child(run_dialog("keep.me"), "dumb");
        Outcome o = parse(child.report());
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.buffer, caller_buffer("keep.me"));
    }
}

// A program with a curses screen of its own finds it as it was: the alternate screen and the
// keypad mode back on, its text repainted, its windows still there.
TEST_F(DialogTest, ACursesCallerGetsItsScreenBack) {
    qtest::PtyChild child([] {
        SCREEN *own = newterm(nullptr, stdout, stdin);
        raw();
        noecho();
        keypad(stdscr, TRUE);
        mvwaddstr(stdscr, 1, 2, "the caller's own text");
        wrefresh(stdscr);
        Buffer b = caller_buffer("");
        int16_t result = NL_DIALOG(0, b.data(), 0, 0);
        int key = wgetch(stdscr);
        endwin();
        delscreen(own);
        return report(result, b) + "key " + std::to_string(key);
    });
    ASSERT_TRUE(child.wait_for("the caller's own text")) << child.screen();
    ASSERT_TRUE(child.wait_for(kCaption)) << child.screen();
    child.type("typed" + keys::enter);
    ASSERT_TRUE(child.wait_for("the caller's own text")) << child.screen();
    child.type(keys::left);
    std::string both = child.report();
    std::size_t split = both.find('\n') + 1 + sizeof(Buffer);
    Outcome o = parse(both.substr(0, split));
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.buffer, after_ok("", "typed"));
    // What the terminal got after the dialog was drawn: the caller's modes once more.
    std::string after = child.screen().substr(child.screen().find(kCaption));
    EXPECT_NE(after.find("\x1b[?1049h"), std::string::npos) << after;
    EXPECT_NE(after.find("\x1b[?1h\x1b="), std::string::npos) << after;
    EXPECT_EQ(both.substr(split), "key " + std::to_string(KEY_LEFT));
}

// A program that ignores SIGHUP outlives its terminal; its dialog then fails.
TEST_F(DialogTest, ALostTerminalEndsTheDialogWithMinusOne) {
    qtest::PtyChild child([] {
        signal(SIGHUP, SIG_IGN);
        return run_dialog("keep.me")();
    });
    ASSERT_TRUE(child.wait_for(kCaption)) << child.screen();
    child.type("typed");
    child.hang_up();
    Outcome o = parse(child.report());
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.buffer, caller_buffer("keep.me"));
}

// A second NL_DIALOG while one is open is refused at once; each caller keeps its own buffer.
TEST_F(DialogTest, ASecondDialogWhileOneIsOpenGivesMinusOne) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    qtest::PtyChild child([go] {
        Buffer second = caller_buffer("second");
        int16_t second_result = -99;
        std::thread other([&] {
            char byte;
            if (read(go[0], &byte, 1) != 1) return;
            second_result = NL_DIALOG(0, second.data(), 0, 0);
            std::string line = "[second dialog answered " + std::to_string(second_result) + "]";
            if (write(STDOUT_FILENO, line.data(), line.size()) < 0) return;
        });
        Buffer first = caller_buffer("first");
        int16_t first_result = NL_DIALOG(0, first.data(), 0, 0);
        other.join();
        return report(first_result, first) + report(second_result, second);
    });
    close(go[0]);
    ASSERT_TRUE(child.wait_for(kCaption)) << child.screen();
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    ASSERT_TRUE(child.wait_for("[second dialog answered -1]")) << child.screen();
    child.type(".one" + keys::enter);
    std::string both = child.report();
    std::size_t split = both.find('\n') + 1 + sizeof(Buffer);
    Outcome first = parse(both.substr(0, split)), second = parse(both.substr(split));
    EXPECT_EQ(first.result, 1);
    EXPECT_EQ(first.buffer, after_ok("first", "first.one"));
    EXPECT_EQ(second.result, -1);
    EXPECT_EQ(second.buffer, caller_buffer("second"));
}

}  // namespace
