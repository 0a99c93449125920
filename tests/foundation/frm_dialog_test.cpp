// Tests of the run-time dialog builder's model, driven without a screen: layout of the controls
// and the button row, focus, path fields, reading values back, button results with and without an
// event function, Escape, the busy timer and the sizing of overlay and modal dialogs.
#include "foundation/frm_dialog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/lib_dynopt.h"

namespace nebix {
namespace {

// Builds TF_ShowDialogEx models without a screen and checks the layout each Add call produces,
// along with the values, results and state that typing, clicks, keys and timer ticks leave behind.
// Each Add call places its control below the previous one and raises myFormHeight. SetDialogBounds
// later turns that height into the body height plus 50, sizing either the overlay PanelDialog or,
// in ModalMode, the Window centred on Parent_. The first button creates ButtonPanel and adds a
// 40-high row. Clicks, Escape and EventFunction answers set ModalResult and move State from Open
// to Closed (modal) or Released (overlay).
TEST(ShowDialogEx, ControlsStackFromTopToBottom) {
  TF_ShowDialogEx d;
  auto* title = d.AddTitle(u"Titel", u"title");
  EXPECT_EQ(title->StyleLookup, u"listboxheaderlabel");
  EXPECT_EQ(title->Bounds.Top, 20);
  // The title starts 20 below the top, and myFormHeight then marks the bottom of the last control
  // placed.
  EXPECT_EQ(d.myFormHeight, 20 + kDialogTitleLineHeight);

  auto* edit = d.AddEdit(u"Name", u"name", u"", u"");  // a caption, then the edit 5 below it
  const TDialogControl* caption = d.Controls()[1].get();
  EXPECT_EQ(caption->Kind, TDialogControlKind::Label);
  // The caption's top is worked back from the new bottom: edit height, a 5 gap, then one line
  // height for the caption.
  EXPECT_EQ(caption->Bounds.Top, d.myFormHeight - kDialogControlHeight - 5 - kDialogLineHeight);
  EXPECT_EQ(edit->Bounds.Top, caption->Bounds.Top + kDialogLineHeight + 5);
  EXPECT_EQ(edit->Bounds.Left, 20);
  // A 20 margin on each side, hence the panel width minus 40.
  EXPECT_EQ(edit->Bounds.Width, d.PanelDialog.Width - 40);

  int before = d.myFormHeight;
  auto* memo = d.AddMemo(u"", u"memo", u"", DynOptInt(u"HEIGHT", 200));
  EXPECT_EQ(memo->Bounds.Top, before + 20);
  EXPECT_EQ(memo->Bounds.Height, 200);
  const struct {
    const char16_t* options;
    double height;
  } memos[] = {{u"", kDialogMemoHeight},
               {u"HEIGHT=abc", 0},
               {u"height=-5", 0},
               {u"X=1 HEIGHT=33", 33},
               {u"HEIGHT", kDialogMemoHeight}};
  // An unreadable or negative HEIGHT gives 0 rather than the default. The key is found in lower
  // case and among other words, and a bare HEIGHT with no value keeps kDialogMemoHeight.
  for (const auto& m : memos)
    EXPECT_EQ(d.AddMemo(u"", u"", u"", m.options)->Height, m.height) << StringToUtf8(m.options);

  before = d.myFormHeight;
  auto* box = d.AddCheckBox(u"Merken", u"remember", true);
  EXPECT_EQ(box->Bounds.Top, before + 20);
  before = d.myFormHeight;
  auto* select = d.AddSelectionButton(u"Wählen", u"pick");
  // A selection button gets only a 10 top margin and twice the control height.
  EXPECT_EQ(select->Bounds.Top, before + 10);
  EXPECT_EQ(select->Bounds.Height, 2 * kDialogControlHeight);
  before = d.myFormHeight;
  auto* bar = d.AddBusyBar(u"busybar", 100, 0);
  EXPECT_EQ(bar->Bounds.Top, before);  // no top margin
  EXPECT_EQ(d.myFormHeight, before + int(kDialogBusyBarHeight));

  // Two lines make a caption twice as high, and SetText moves what stands below.
  auto* two = d.AddCaption(u"eins\r\nzwei", u"two");
  EXPECT_EQ(two->Bounds.Height, 2 * kDialogLineHeight);
  auto* below = d.AddCaption(u"unten", u"");
  const double below_top = below->Bounds.Top;
  d.SetText(u"two", u"eins");
  // Shortening the caption from two lines to one lifts every later control by one line height.
  EXPECT_EQ(below->Bounds.Top, below_top - kDialogLineHeight);
}

TEST(ShowDialogEx, ButtonRowLeftToRightAndRightToLeft) {
  TF_ShowDialogEx d;
  d.AddCaption(u"Frage", u"");
  const int content = d.myFormHeight;
  auto* ok = d.AddButtonRight(u"OK", u"btnok");
  ASSERT_NE(d.ButtonPanel, nullptr);
  EXPECT_EQ(d.ButtonPanel->Name, u"ButtonPanel");
  // The row adds 40 once; later buttons on either side reuse it and leave myFormHeight as it is.
  EXPECT_EQ(d.myFormHeight, content + 40);  // the row is made once
  auto* cancel = d.AddButtonRight(u"Abbrechen", u"btncancel");
  auto* help = d.AddButtonLeft(u"Hilfe", u"help");
  auto* more = d.AddButtonLeft(u"Mehr", u"more");
  EXPECT_EQ(d.myFormHeight, content + 40);

  const double w = d.PanelDialog.Width;
  const double bw = 2 * kDialogButtonWidth;
  // With bw as the button width, right-hand buttons are laid leftwards from the right edge with 20
  // gaps: ok at w-20-bw, cancel at w-40-2bw. RightButtonPos holds the leftmost of them, while
  // LeftButtonPos holds the next free place on the left.
  EXPECT_EQ(ok->Bounds.Left, w - 20 - bw);  // the first right-hand button stands rightmost
  EXPECT_EQ(cancel->Bounds.Left, w - 40 - 2 * bw);
  EXPECT_EQ(d.RightButtonPos, cancel->Bounds.Left);
  EXPECT_EQ(help->Bounds.Left, 20);
  EXPECT_EQ(more->Bounds.Left, 40 + bw);
  EXPECT_EQ(d.LeftButtonPos, 40 + 2 * bw);
  // Buttons sit 4 into the 40-high row and are 32 high, centring them vertically.
  EXPECT_EQ(ok->Bounds.Top, 4);
  EXPECT_EQ(ok->Bounds.Height, 32);
  // The row sits 20 above the bottom of the body.
  EXPECT_EQ(d.ButtonPanel->Bounds.Top, d.PanelDialog.Height - 20 - 40);

  // After resizing, the right-hand buttons follow the new right edge.
  d.SetDialogBounds(400, 0);
  EXPECT_EQ(ok->Bounds.Left, 400 - 20 - bw);
  // A wanted height of 0 makes the body the content height plus 50, and the row is moved to that
  // new bottom.
  EXPECT_EQ(d.PanelDialog.Height, d.myFormHeight + 50);
  EXPECT_EQ(d.ButtonPanel->Bounds.Top, d.PanelDialog.Height - 60);
}

TEST(ShowDialogEx, FirstEditOrMemoTakesTheFocus) {
  TF_ShowDialogEx d;
  d.AddCheckBox(u"x", u"box", false);
  // A check box never takes the focus; the first edit or memo does, whichever comes first.
  EXPECT_EQ(d.FocusedControl(), nullptr);
  auto* first = d.AddEdit(u"", u"first", u"", u"");
  d.AddEdit(u"", u"second", u"", u"");
  d.AddMemo(u"", u"memo", u"", u"");
  EXPECT_EQ(d.FocusedControl(), first);
  EXPECT_FALSE(d.SetFocusToControl);

  TF_ShowDialogEx m;
  auto* memo = m.AddMemo(u"Notiz", u"memo", u"", u"");
  m.AddEdit(u"", u"edit", u"", u"");
  EXPECT_EQ(m.FocusedControl(), memo);
}

TEST(ShowDialogEx, PathFieldsTakeOnlyAllowedFileCharacters) {
  TF_ShowDialogEx d;
  std::vector<String> changes;
  d.EventFunction = [&](TF_ShowDialogEx&, const String&, const String& l_Event, const String& l_Name,
                        TDialogControl*) {
    changes.push_back(l_Event + u":" + l_Name);
    return 0;
  };
  // The option word matches regardless of case, but only when it stands alone between the
  // separators. READONLY does not stop TypeChar.
  d.AddEdit(u"", u"path", u"", u"READONLY|pathCharacters");
  d.AddEdit(u"", u"plain", u"", u"PATHCHARACTERS |x");  // not a word of its own: no filter
  d.AddMemo(u"", u"memo", u"", u"");
  for (char16_t c : String(u"a/b\\c:d*e?f\"g<h> i|j.txt\u00E4(1)$"))
    for (const char16_t* name : {u"path", u"plain", u"memo"}) d.TypeChar(name, c);
  EXPECT_EQ(d.GetText(u"path"), u"abcdef\"ghij.txt(1)$");
  EXPECT_EQ(d.GetText(u"plain"), u"a/b\\c:d*e?f\"g<h> i|j.txt\u00E4(1)$");
  EXPECT_EQ(changes.front(), u"ONCHANGE:path");
  // Each accepted character fires one ONCHANGE, and a refused one fires none: 3 fields times 29
  // characters, minus 10.
  EXPECT_EQ(changes.size(), 3 * 29u - 10);  // 10 characters refused by the path field

  for (int i = 0; i < 100; ++i) d.TypeChar(u"path", u'x');
  // Typing stops at the path length limit, and 8 acts as a backspace.
  EXPECT_EQ(d.GetText(u"path").size(), size_t(kDialogEditPathMaxLength));
  d.TypeChar(u"path", 8);
  EXPECT_EQ(d.GetText(u"path").size(), size_t(kDialogEditPathMaxLength - 1));

  // Line breaks go into a memo only; a backspace removes a whole surrogate pair.
  d.SetText(u"memo", u"");
  // A carriage return into a plain edit is dropped, while the memo stores it as a line feed.
  d.TypeChar(u"plain", u'\r');
  for (char16_t c : String(u"a\r\U0001F600")) d.TypeChar(u"memo", c);
  EXPECT_EQ(d.GetText(u"memo"), u"a\n\U0001F600");
  // One backspace removes both UTF-16 units of the emoji.
  d.TypeChar(u"memo", 8);
  EXPECT_EQ(d.GetText(u"memo"), u"a\n");
  EXPECT_EQ(d.GetText(u"plain").back(), u'$');
}

TEST(ShowDialogEx, ValuesAreReadAndSetByNameAndClass) {
  TF_ShowDialogEx d;
  d.AddCaption(u"Beschriftung", u"cap");
  d.AddHtmlCaption(u"<b>fett</b>", u"html");
  d.AddEdit(u"", u"edit", u"vorgabe", u"");
  d.AddMemo(u"", u"memo", u"zeile", u"");
  d.AddCheckBox(u"Haken", u"box", true);
  d.AddSelectionButton(u"Knopf", u"button");
  d.AddBusyBar(u"bar", 10, 0);

  const struct {
    const char16_t* name;
    const char16_t* text;
  } texts[] = {{u"cap", u"Beschriftung"},
               {u"CAP", u"Beschriftung"},
               {u"html", u""},
               {u"edit", u"vorgabe"},
               {u"memo", u"zeile"},
               {u"box", u""},
               {u"button", u""},
               {u"none", u""}};
  // Names are looked up without regard to case. HTML captions, check boxes, buttons and unknown
  // names read as empty.
  for (const auto& t : texts) EXPECT_EQ(d.GetText(t.name), t.text) << StringToUtf8(t.name);

  for (const char16_t* name : {u"cap", u"html", u"edit", u"memo", u"box", u"button"}) d.SetText(name, u"neu");
  EXPECT_EQ(d.FindControl(u"html")->Text, u"neu");
  EXPECT_EQ(d.GetText(u"edit"), u"neu");
  // SetText changes only text-bearing controls, so the check box and button captions stay.
  EXPECT_EQ(d.FindControl(u"box")->Text, u"Haken");  // not a text control
  EXPECT_EQ(d.FindControl(u"button")->Text, u"Knopf");

  EXPECT_TRUE(d.GetChecked(u"box", false));
  d.SetChecked(u"box", false);
  EXPECT_FALSE(d.GetChecked(u"box", true));
  d.Click(u"box");
  EXPECT_TRUE(d.GetChecked(u"box", false));
  // A control that is not a check box, or an unknown name, returns the given default.
  EXPECT_TRUE(d.GetChecked(u"edit", true));  // another class: the default
  EXPECT_FALSE(d.GetChecked(u"none", false));

  d.SetEnabled(u"box", false);  // buttons only
  EXPECT_TRUE(d.FindControl(u"box")->Enabled);
  d.SetBusyMax(u"bar", 50);
  EXPECT_EQ(d.FindControl(u"bar")->Max, 50);
  d.SetDialogStyle(u"compact");
  EXPECT_EQ(d.DefaultLayout, u"compact");
}

TEST(ShowDialogEx, ButtonsWithoutEventFunctionCloseByExactName) {
  // Without an EventFunction, only exact lower-case names close the dialog: btnok 1, btncancel 2,
  // btnyes 6, btnno 7. A modal dialog ends Closed and an overlay ends Released.
  const struct {
    const char16_t* name;
    bool modal;
    TDialogState state;
    int result;
  } cases[] = {
      {u"btnok", true, TDialogState::Closed, 1},  {u"btncancel", false, TDialogState::Released, 2},
      {u"btnyes", true, TDialogState::Closed, 6}, {u"btnno", true, TDialogState::Closed, 7},
      {u"Btnok", true, TDialogState::Open, 0},    {u"other", false, TDialogState::Open, 0},
  };
  for (const auto& c : cases) {
    TF_ShowDialogEx d;
    d.ModalMode = c.modal;
    d.AddButtonRight(u"Knopf", c.name);
    d.Click(c.name);
    EXPECT_EQ(d.State(), c.state) << StringToUtf8(c.name);
    EXPECT_EQ(d.ModalResult, c.result) << StringToUtf8(c.name);
  }
  // A disabled button takes no click; a selection button is a button too.
  TF_ShowDialogEx d;
  d.AddButtonLeft(u"OK", u"btnok");
  d.SetEnabled(u"btnok", false);
  d.Click(u"btnok");
  EXPECT_EQ(d.State(), TDialogState::Open);
  d.AddSelectionButton(u"Ja", u"btnyes");
  d.Click(u"btnyes");
  EXPECT_EQ(d.ModalResult, 6);
}

TEST(ShowDialogEx, EventFunctionResultDecides) {
  struct Case {
    const char16_t* button;
    int answer;
    TDialogState state;
    int result;
  };
  // An answer of 0 lets the default take over: btncancel closes with 2, while choose has no
  // default and stays open. A nonzero answer of 5 keeps the dialog open, whereas 6 closes it with
  // 6.
  const Case cases[] = {
      {u"btncancel", 0, TDialogState::Released, 2},  // 0: the default result closes
      {u"btncancel", 5, TDialogState::Open, 0},      // 5: handled, the dialog stays
      {u"choose", 6, TDialogState::Released, 6},     // any button may answer a dialog result
      {u"choose", 0, TDialogState::Open, 0},
  };
  for (const Case& c : cases) {
    TF_ShowDialogEx d;
    d.DialogID = u"dlg7";
    std::vector<String> seen;
    d.EventFunction = [&](TF_ShowDialogEx& l_Dialog, const String& l_ID, const String& l_Event,
                          const String& l_Name, TDialogControl* l_Control) {
      EXPECT_EQ(&l_Dialog, &d);
      EXPECT_EQ(l_Control, d.FindControl(l_Name));
      seen.push_back(l_ID + u"|" + l_Event + u"|" + l_Name);
      return c.answer;
    };
    d.AddButtonRight(u"Knopf", c.button);
    d.Click(c.button);
    EXPECT_EQ(seen, std::vector<String>{u"dlg7|ONCLICK|" + String(c.button)});
    EXPECT_EQ(d.State(), c.state);
    EXPECT_EQ(d.ModalResult, c.result);
    d.Click(c.button);  // a closed dialog takes no more clicks
    // A second click reaches the function only while the dialog is still open.
    EXPECT_EQ(seen.size(), c.state == TDialogState::Open ? 2u : 1u);
  }
  // With no sender, DefaultEvent returns the answer it was given.
  EXPECT_EQ(TF_ShowDialogEx::DefaultEvent(0, u"", u"", u"btnok", nullptr), 0);  // no sender
  EXPECT_EQ(TF_ShowDialogEx::DefaultEvent(9, u"", u"", u"btnok", nullptr), 9);
}

TEST(ShowDialogEx, EscapeClosesWithoutResult) {
  for (bool modal : {true, false}) {
    TF_ShowDialogEx d;
    d.ModalMode = modal;
    d.AddBusyBar(u"busybar", 10, 0);
    // Enter (13) does nothing. Escape (27) closes with result 0 and stops the busy timer.
    d.FormKeyDown(13);
    EXPECT_EQ(d.State(), TDialogState::Open);
    d.FormKeyDown(27);
    EXPECT_EQ(d.State(), modal ? TDialogState::Closed : TDialogState::Released);
    EXPECT_EQ(d.ModalResult, 0);
    EXPECT_FALSE(d.BusyTimerEnabled);
  }
}

TEST(ShowDialogEx, BusyTimerMovesOnlyTheBarNamedBusybar) {
  TF_ShowDialogEx d;
  auto* other = d.AddBusyBar(u"progress", 100, 0);
  EXPECT_TRUE(d.BusyTimerEnabled);
  d.SetBusyPos(40, false);
  d.BusyTimerTimer();
  // With no control named busybar, the first tick turns the timer off and the other bar keeps its
  // value.
  EXPECT_FALSE(d.BusyTimerEnabled);  // stops at its first tick
  EXPECT_EQ(other->Value, 0);

  TF_ShowDialogEx b;
  auto* bar = b.AddBusyBar(u"BusyBar", 100, 10);
  b.SetBusyPos(30, false);
  EXPECT_EQ(bar->Value, 10);  // not before the next tick
  b.AddBusyStep(5);
  b.AddBusyStep(2.5);
  EXPECT_EQ(b.GetBusyStep(), 7.5);
  b.BusyTimerTimer();
  // The tick moves the bar to the pending position plus the summed steps: 30 + 7.5 = 37.5.
  EXPECT_EQ(bar->Value, 37.5);
  b.SetBusyPos(500, true);  // at once, kept within the bar's range
  EXPECT_EQ(bar->Value, 100);
  b.SetBusyMax(u"busybar", 60);
  // Lowering the maximum to 60 pulls the value of 100 down to 60.
  EXPECT_EQ(bar->Value, 60);
  EXPECT_TRUE(b.BusyTimerEnabled);

  // A control named busybar that is no progress bar is left alone and keeps the timer running.
  TF_ShowDialogEx c;
  c.AddCaption(u"x", u"busybar");
  c.AddBusyBar(u"bar", 10, 0);
  c.BusyTimerTimer();
  // Only a missing busybar stops the timer; a caption of that name is skipped without stopping it.
  EXPECT_TRUE(c.BusyTimerEnabled);
  EXPECT_EQ(c.GetText(u"busybar"), u"x");
}

TEST(ShowDialogEx, OverlayBodyIsSizedAndCentred) {
  TF_ShowDialogEx d;
  d.FormResize(1000, 700);
  d.AddCaption(u"Text", u"");
  d.SetDialogBounds(2000, 0);
  // The width is capped at 0.9 of the 1000 form, giving 900, and centred at (1000 - 900) / 2 = 50.
  EXPECT_EQ(d.PanelDialog.Width, 900);
  EXPECT_EQ(d.PanelDialog.Height, d.myFormHeight + 50);
  EXPECT_EQ(d.PanelDialog.Left, 50);
  EXPECT_EQ(d.PanelDialog.Top, (700 - d.PanelDialog.Height) / 2);

  d.SetDialogBounds(300, 201);
  EXPECT_EQ(d.PanelDialog.Width, 300);
  EXPECT_EQ(d.PanelDialog.Height, 201);
  // (700 - 201) / 2 = 249.5; the overlay position is not truncated.
  EXPECT_EQ(d.PanelDialog.Top, 249.5);
  d.SetDialogBounds(0, 0);  // no wanted width: the width stays
  EXPECT_EQ(d.PanelDialog.Width, 300);

  d.SetDialogBounds(800, 0);
  d.FormResize(500, 400);  // a smaller window shrinks the body with it
  // The form shrinks to 500, so the body becomes 0.9 × 500 = 450 at left 25.
  EXPECT_EQ(d.PanelDialog.Width, 450);
  EXPECT_EQ(d.PanelDialog.Left, 25);
}

TEST(ShowDialogEx, ModalWindowIsCentredOnItsParent) {
  TF_ShowDialogEx d;
  d.ModalMode = true;
  d.Parent_ = TDialogBounds{100, 50, 1001, 801};
  d.AddEdit(u"Name", u"name", u"", u"");
  d.AddButtonRight(u"OK", u"btnok");
  d.SetDialogBounds(2000, 0);
  // 0.9 × 1001 = 900.9, truncated to 900.
  EXPECT_EQ(d.Window.Width, 900);  // 0.9 of the parent, truncated
  EXPECT_EQ(d.Window.Height, d.myFormHeight + 50);
  // (1001 - 900) / 2 = 50.5, truncated to 50 and added to the parent's left of 100.
  EXPECT_EQ(d.Window.Left, 100 + 50);
  EXPECT_EQ(d.Window.Top, 50 + std::trunc((801 - d.Window.Height) / 2));
  EXPECT_EQ(d.PanelDialog.Width, 900);  // the body fills the window
  // The right-hand button row follows the body width that the window gave it.
  EXPECT_EQ(d.FindControl(u"btnok")->Bounds.Left, 900 - 20 - 2 * kDialogButtonWidth);

  // Without a parent the window keeps its place and takes the wanted width.
  TF_ShowDialogEx n;
  n.ModalMode = true;
  n.SetDialogBounds(1200, 300);
  EXPECT_EQ(n.Window.Width, 1200);
  EXPECT_EQ(n.Window.Height, 300);
  // With no parent, the width of 1200 is not capped and the left stays 0.
  EXPECT_EQ(n.Window.Left, 0);
}

}  // namespace
}  // namespace nebix
