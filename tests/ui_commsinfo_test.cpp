// GETCOMMSINFO driven by its messages on a dialog of template 100 with no terminal behind it, and
// the edit field's scrolling as the dialog runner keeps it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "frame/settings.h"
#include "platform/dialog/dialog.h"
#include "platform/dialog/edit.h"
#include "qnetlib.h"
#include "support/library_fixture.h"
#include "ui/ui.h"

namespace {

// Checks how GETCOMMSINFO answers initialisation, OK, Cancel and messages it should pass over, and
// how the edit field keeps its caret in view. The fixture plays the caller: it owns a headless
// dialog and the buffer node_name_buffer points to, and the tests send messages straight to the
// procedure. The message tests compare the whole buffer with the copy set_buffer took, so a stray
// write shows as well as a wrong text. The edit tests need no dialog and drive an EditLine key by
// key.
constexpr int16_t kNodeField = 102;
constexpr char kCallerByte = '\x5A';

class CommsInfoTest : public qtest::LibraryTest {
  protected:
    void SetUp() override {
        dialog = dialog_open_headless(library_instance, 100);
        ASSERT_NE(dialog, 0);
        buffer.fill(kCallerByte);
        // No NL_DIALOG runs here to supply a buffer, so the pointer is set by hand before the
        // first message; the procedure reads and stores the node name through it.
        node_name_buffer = buffer.data();
    }
    void TearDown() override { dialog_close_headless(dialog); }

    // The text and its NUL must fit the 64 bytes. The snapshot comes last so that it holds both
    // the text and the filler: "host.example" takes bytes 0 to 12, and 13 to 63 stay 0x5A.
    void set_buffer(const std::string &text) {
        std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
        saved = buffer;
    }
    std::string field() {
        char text[128];
        GetDlgItemText(dialog, kNodeField, text, sizeof text);
        return text;
    }
    bool ended(int16_t *result) { return dialog_headless_ended(dialog, result); }

    uint16_t dialog = 0;
    std::array<char, 64> buffer{};
    std::array<char, 64> saved{};
};

TEST_F(CommsInfoTest, InitialisationPutsTheBufferIntoTheNodeField) {
    set_buffer("host.example");
    EXPECT_EQ(GETCOMMSINFO(dialog, WM_INITDIALOG, kNodeField, 0), 1);
    EXPECT_EQ(field(), "host.example");
    EXPECT_EQ(buffer, saved);
    EXPECT_FALSE(ended(nullptr));
}

TEST_F(CommsInfoTest, OkStoresAtMost31CharactersAndANul) {
    set_buffer("old");
    GETCOMMSINFO(dialog, WM_INITDIALOG, kNodeField, 0);
    const std::string typed = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 characters
    SetDlgItemText(dialog, kNodeField, typed.c_str());
    EXPECT_EQ(GETCOMMSINFO(dialog, WM_COMMAND, IDOK, 0), 1);
    // The digits and the letters a to u make up the 31 characters kept; the NUL then lands on byte
    // 31.
    std::array<char, 64> expected = saved;
    std::memcpy(expected.data(), typed.data(), 31);
    expected[31] = '\0';
    EXPECT_EQ(buffer, expected);  // bytes 32 on are the caller's
    // Starts at a value that is neither 0 nor 1, so the 1 below can only come from the ended
    // dialog.
    int16_t result = -5;
    EXPECT_TRUE(ended(&result));
    EXPECT_EQ(result, 1);
}

TEST_F(CommsInfoTest, OkWithTheFieldEmptiedStoresTheEmptyText) {
    set_buffer("host.example");
    GETCOMMSINFO(dialog, WM_INITDIALOG, kNodeField, 0);
    SetDlgItemText(dialog, kNodeField, "");
    EXPECT_EQ(GETCOMMSINFO(dialog, WM_COMMAND, IDOK, 0), 1);
    // Only byte 0 changes: "ost.example" stays behind the new NUL, so OK must neither clear nor
    // pad the rest.
    std::array<char, 64> expected = saved;
    expected[0] = '\0';
    EXPECT_EQ(buffer, expected);
    int16_t result = -5;
    EXPECT_TRUE(ended(&result));
    EXPECT_EQ(result, 1);
}

TEST_F(CommsInfoTest, CancelLeavesTheBufferByteForByte) {
    set_buffer("host.example");
    GETCOMMSINFO(dialog, WM_INITDIALOG, kNodeField, 0);
    SetDlgItemText(dialog, kNodeField, "something else entirely");
    // The 1 returned says the message was handled; the dialog's own result is the 0 read below.
    EXPECT_EQ(GETCOMMSINFO(dialog, WM_COMMAND, IDCANCEL, 0), 1);
    EXPECT_EQ(buffer, saved);
    int16_t result = -5;
    EXPECT_TRUE(ended(&result));
    EXPECT_EQ(result, 0);
}

TEST_F(CommsInfoTest, OtherMessagesAndCommandsAreNotHandled) {
    set_buffer("host.example");
    GETCOMMSINFO(dialog, WM_INITDIALOG, kNodeField, 0);
    SetDlgItemText(dialog, kNodeField, "typed");
    struct Message {
        uint16_t message, wparam;
    };
    // 0x0101 has the low byte of IDOK, so the command must be compared in all 16 bits. The last
    // three carry button ids under messages other than WM_COMMAND, which must not end the dialog.
    for (const Message m :
         {Message{WM_COMMAND, 0}, Message{WM_COMMAND, 3}, Message{WM_COMMAND, kNodeField},
          Message{WM_COMMAND, 0x0101}, Message{0x0100, IDOK}, Message{0x0002, IDCANCEL},
          Message{0x0112, IDOK}}) {
        SCOPED_TRACE(testing::Message() << m.message << " " << m.wparam);
        EXPECT_EQ(GETCOMMSINFO(dialog, m.message, m.wparam, 0x12345678u), 0);
    }
    EXPECT_EQ(buffer, saved);
    EXPECT_FALSE(ended(nullptr));
    EXPECT_EQ(field(), "typed");
}

// The dialog runner's text is not limited; only the reader's buffer cuts it.
TEST_F(CommsInfoTest, ControlTextsAreCutOnlyByTheReader) {
    const std::string long_text(300, 'x');
    SetDlgItemText(dialog, kNodeField, long_text.c_str());
    char out[400];
    EXPECT_EQ(GetDlgItemText(dialog, kNodeField, out, sizeof out), 300);
    EXPECT_EQ(std::string(out), long_text);
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(GetDlgItemText(dialog, kNodeField, out, 1), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], '#');
    // out[0] is already NUL from the call with size 1; the '#' in out[1] shows that size 0 is not
    // taken as unlimited.
    EXPECT_EQ(GetDlgItemText(dialog, kNodeField, out, 0), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], '#');
    EXPECT_EQ(GetDlgItemText(dialog, 999, out, sizeof out), 0);  // no such control
    EXPECT_EQ(out[0], '\0');
}

// The field's view: the caret always inside it, no wasted cells while text is hidden at the left.
TEST(DialogEditField, ScrollsToTheCaret) {
    using namespace dialog_internal;
    constexpr int kWidth = 5;
    // The steps build on one another: each expectation holds only after all the keys before it, so
    // a step cannot be moved or dropped alone.
    struct Step {
        const char *what;
        EditKey key;
        const char *visible;
        int caret_cell;
    };
    EditLine line;
    edit_set_text(line, "", kWidth, true);
    for (char c : std::string("abcdefgh"))
        ASSERT_TRUE(edit_type(line, c, kWidth, true));
    // The caret stands after the last character and needs a cell of its own, so a width of 5 shows
    // 4 of the 8 characters and puts the caret in cell 4.
    EXPECT_EQ(edit_visible(line, kWidth), "efgh");
    EXPECT_EQ(edit_caret_cell(line, kWidth), 4);
    for (const Step &s : {
             Step{"home", EditKey::Home, "abcde", 0},
             Step{"right", EditKey::Right, "abcde", 1},
             Step{"delete", EditKey::Delete, "acdef", 1},
             Step{"end", EditKey::End, "efgh", 4},  // "acdefgh": the last 4 and the caret
             Step{"backspace", EditKey::Backspace, "defg", 4},  // scrolled back by one
             Step{"left", EditKey::Left, "defg", 3},
         }) {
        SCOPED_TRACE(s.what);
        edit_key(line, s.key, kWidth, true);
        EXPECT_EQ(edit_visible(line, kWidth), s.visible);
        EXPECT_EQ(edit_caret_cell(line, kWidth), s.caret_cell);
    }
    EXPECT_EQ(line.text, "acdefg");
}

TEST(DialogEditField, WithoutAutomaticScrollingTypingStopsAtTheWidth) {
    using namespace dialog_internal;
    EditLine line;
    edit_set_text(line, "", 5, false);
    for (char c : std::string("abcd"))
        EXPECT_TRUE(edit_type(line, c, 5, false));
    // A fifth character would push the caret to cell 5, outside cells 0 to 4, so it is refused and
    // the text stays as it was.
    EXPECT_FALSE(edit_type(line, 'e', 5, false));
    EXPECT_EQ(line.text, "abcd");
    EXPECT_EQ(edit_visible(line, 5), "abcd");
    EXPECT_EQ(edit_caret_cell(line, 5), 4);
}

}  // namespace
