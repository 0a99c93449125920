// The run-time dialog builder's model (see frm_dialog.h): adding controls, the layout of the body
// and of the button row, the user's clicks and keys, the event function and the dialog result.
// Depends on foundation/frm_dialog.h, lib_string.h, lib_dynopt.h and lib_os.h.
#include "foundation/frm_dialog.h"

#include <algorithm>
#include <cmath>

#include "foundation/lib_dynopt.h"
#include "foundation/lib_os.h"
#include "foundation/lib_string.h"

namespace nebix {
namespace {

// Left and right margin of every body control, and the margin each row button keeps on its outer
// side.
constexpr double kSideMargin = 20;
constexpr double kButtonRowMargin = 4;  // above and below the buttons of the row

// Lines of an auto-sized caption: CR LF, CR and LF each end a line.
int LineCount(const String& l_Text) {
  // Starts at 1, so an empty caption still takes one line. "a\r\nb\nc" counts 3 lines: the CR and
  // the LF each add one, and the LF of CR LF is skipped below.
  int lines = 1;
  for (size_t i = 0; i < l_Text.size(); ++i) {
    if (l_Text[i] == u'\r') {
      ++lines;
      // Steps past the LF of a CR LF pair, so the pair ends only one line.
      if (i + 1 < l_Text.size() && l_Text[i + 1] == u'\n') ++i;
    } else if (l_Text[i] == u'\n') {
      ++lines;
    }
  }
  return lines;
}

double CaptionHeight(const String& l_Text, bool l_Title) {
  // A two-line title gets 24 * 2 = 48; a three-line caption gets 19 * 3 = 57.
  return (l_Title ? kDialogTitleLineHeight : kDialogLineHeight) * LineCount(l_Text);
}

bool HasWord(const String& l_Words, const String& l_Word) {
  // l_Words is split on '|' and each piece is upper-cased and compared with l_Word, which must
  // already be upper-case. Pieces are not trimmed, so " PathCharacters" does not match. The `<=`
  // also checks the empty piece after a trailing '|', and the one empty piece of an empty l_Words.
  size_t start = 0;
  while (start <= l_Words.size()) {
    size_t end = l_Words.find(u'|', start);
    if (end == String::npos) end = l_Words.size();
    if (UpperCase(l_Words.substr(start, end - start)) == l_Word) return true;
    start = end + 1;
  }
  return false;
}

// A null control is not a text control. An HTML label is not one either, so GetText returns "" for
// an HTML caption.
bool IsTextControl(const TDialogControl* l_Control) {
  return l_Control &&
         (l_Control->Kind == TDialogControlKind::Label || l_Control->Kind == TDialogControlKind::Edit ||
          l_Control->Kind == TDialogControlKind::Memo);
}

double ClampToBar(const TDialogControl& l_Bar, double l_Value) {
  // Min is applied last, so with Min above Max the result is Min. With range 0..100, a value of
  // 130 becomes 100 and -5 becomes 0.
  return std::max(l_Bar.Min, std::min(l_Bar.Max, l_Value));
}

}  // namespace

// The overlay body starts 600 wide and 661 * 0.6 = 396.6 high, centred at Left (975 - 600) / 2 =
// 187.5 and Top (661 - 396.6) / 2 = 132.2.
TF_ShowDialogEx::TF_ShowDialogEx() {
  Window = {0, 0, kDialogFormWidth, kDialogFormHeight};
  PanelWindow = {0, 0, kDialogFormWidth, kDialogFormHeight};
  PanelDialog.Width = kDialogBodyWidth;
  PanelDialog.Height = kDialogFormHeight * 0.6;
  PanelDialog.Left = (PanelWindow.Width - PanelDialog.Width) / 2;
  PanelDialog.Top = (PanelWindow.Height - PanelDialog.Height) / 2;
  FormCreate();
}

void TF_ShowDialogEx::FormCreate() {
  // Clears the wanted size, the result, the button row and the parent, and lets the next edit or
  // memo take focus.
  myFormHeight = 0;
  sollWidth = 0;
  sollHeight = 0;
  ModalResult = 0;
  ButtonPanel = nullptr;
  Parent_.reset();
  ModalMode = false;
  SetFocusToControl = true;
}

// ---- adding controls ----

TDialogControl* TF_ShowDialogEx::Add(TDialogControlKind l_Kind, const String& l_ControlName,
                                     double l_MarginTop, double l_Height) {
  auto control = std::make_unique<TDialogControl>();
  control->Kind = l_Kind;
  control->Name = l_ControlName;
  control->Align = TDialogAlign::Top;
  control->MarginLeft = kSideMargin;
  control->MarginRight = kSideMargin;
  control->MarginTop = l_MarginTop;
  control->Height = l_Height;
  TDialogControl* added = control.get();
  controls_.push_back(std::move(control));
  // Bounds exist only after a layout, so Realign must run before the bottom is read.
  Realign();
  // The new control's bottom, truncated. A first caption (margin 20, height 19) gives Top 20 and
  // myFormHeight 39.
  myFormHeight = int(std::trunc(added->Bounds.Top + added->Bounds.Height));
  return added;
}

void TF_ShowDialogEx::TakeFocus(TDialogControl* l_Control) {
  // Only the first edit or memo added gets focus; later ones find SetFocusToControl false.
  if (!SetFocusToControl) return;
  focused_ = l_Control;
  SetFocusToControl = false;
}

TDialogControl* TF_ShowDialogEx::AddTitle(const String& l_Title, const String& l_ControlName) {
  TDialogControl* label = Add(TDialogControlKind::Label, l_ControlName, 20, CaptionHeight(l_Title, true));
  label->Text = l_Title;
  label->StyleLookup = u"listboxheaderlabel";
  return label;
}

TDialogControl* TF_ShowDialogEx::AddCaption(const String& l_Caption, const String& l_ControlName) {
  TDialogControl* label = Add(TDialogControlKind::Label, l_ControlName, 20, CaptionHeight(l_Caption, false));
  label->Text = l_Caption;
  return label;
}

TDialogControl* TF_ShowDialogEx::AddHtmlCaption(const String& l_Caption, const String& l_ControlName) {
  TDialogControl* label =
      Add(TDialogControlKind::HtmlLabel, l_ControlName, 20, CaptionHeight(l_Caption, false));
  label->Text = l_Caption;
  return label;
}

TDialogControl* TF_ShowDialogEx::AddEdit(const String& l_Caption, const String& l_ControlName,
                                         const String& l_Default, const String& l_Options) {
  // The caption above is unnamed, so FindControl never finds it. The edit then stands 5 below it
  // instead of 20.
  if (!l_Caption.empty()) AddCaption(l_Caption, String());
  TDialogControl* edit =
      Add(TDialogControlKind::Edit, l_ControlName, l_Caption.empty() ? 20 : 5, kDialogControlHeight);
  edit->Text = l_Default;
  if (HasWord(l_Options, u"PATHCHARACTERS")) {
    edit->PathCharacters = true;
    edit->MaxLength = kDialogEditPathMaxLength;
  }
  TakeFocus(edit);
  return edit;
}

TDialogControl* TF_ShowDialogEx::AddMemo(const String& l_Caption, const String& l_ControlName,
                                         const String& l_Default, const String& l_Options) {
  if (!l_Caption.empty()) AddCaption(l_Caption, String());
  // Without a HEIGHT item the memo is 100 high.
  double height = kDialogMemoHeight;
  // A value that is no integer reads as 0; a negative height means no height either.
  if (DynOptExists(l_Options, u"HEIGHT")) height = std::max(0, DynOptGetInt(l_Options, u"HEIGHT", 0));
  TDialogControl* memo = Add(TDialogControlKind::Memo, l_ControlName, l_Caption.empty() ? 20 : 5, height);
  memo->Text = l_Default;
  TakeFocus(memo);
  return memo;
}

TDialogControl* TF_ShowDialogEx::AddCheckBox(const String& l_Caption, const String& l_ControlName,
                                             bool l_Default) {
  TDialogControl* box = Add(TDialogControlKind::CheckBox, l_ControlName, 20, kDialogLineHeight);
  box->Text = l_Caption;
  box->Checked = l_Default;
  return box;
}

TDialogControl* TF_ShowDialogEx::AddSelectionButton(const String& l_Caption, const String& l_ControlName) {
  // A selection button is twice the height of an edit: 44.
  TDialogControl* button = Add(TDialogControlKind::Button, l_ControlName, 10, 2 * kDialogControlHeight);
  button->Text = l_Caption;
  return button;
}

TDialogControl* TF_ShowDialogEx::AddBusyBar(const String& l_ControlName, double l_Max, double l_Min) {
  // The bar sits directly below the last control (margin 0) and starts at l_Min. The busy offsets
  // are cleared so the first tick shows l_Min + 0 + 0.
  TDialogControl* bar = Add(TDialogControlKind::ProgressBar, l_ControlName, 0, kDialogBusyBarHeight);
  bar->Min = l_Min;
  bar->Max = l_Max;
  bar->Value = l_Min;
  BusyPos = 0;
  BusyStep = 0;
  BusyTimerEnabled = true;
  return bar;
}

void TF_ShowDialogEx::CreateButtonPanel() {
  // The ButtonPanel pointer marks that the row exists. FormCreate sets it back to nullptr.
  if (ButtonPanel) return;
  auto panel = std::make_unique<TDialogControl>();
  panel->Kind = TDialogControlKind::ButtonPanel;
  panel->Name = u"ButtonPanel";
  panel->Align = TDialogAlign::Bottom;
  panel->MarginTop = 20;
  panel->MarginBottom = 20;
  panel->Height = kDialogButtonPanelHeight;
  ButtonPanel = panel.get();
  controls_.push_back(std::move(panel));
  // Only the row's 40 is added; its top and bottom margins of 20 are not counted.
  myFormHeight += int(kDialogButtonPanelHeight);
  Realign();
}

TDialogControl* TF_ShowDialogEx::AddButton(const String& l_Caption, const String& l_ControlName,
                                           TDialogAlign l_Align) {
  CreateButtonPanel();
  auto button = std::make_unique<TDialogControl>();
  button->Kind = TDialogControlKind::Button;
  button->Name = l_ControlName;
  button->Text = l_Caption;
  button->InButtonPanel = true;
  button->Align = l_Align;
  (l_Align == TDialogAlign::Left ? button->MarginLeft : button->MarginRight) = kSideMargin;
  button->MarginTop = kButtonRowMargin;
  button->MarginBottom = kButtonRowMargin;
  button->Width = 2 * kDialogButtonWidth;
  // 40 - 2 * 4 = 32, so the button fits the row with 4 above and below.
  button->Height = kDialogButtonPanelHeight - 2 * kButtonRowMargin;
  TDialogControl* added = button.get();
  controls_.push_back(std::move(button));
  Realign();
  return added;
}

TDialogControl* TF_ShowDialogEx::AddButtonLeft(const String& l_Caption, const String& l_ControlName) {
  return AddButton(l_Caption, l_ControlName, TDialogAlign::Left);
}

TDialogControl* TF_ShowDialogEx::AddButtonRight(const String& l_Caption, const String& l_ControlName) {
  return AddButton(l_Caption, l_ControlName, TDialogAlign::Right);
}

// ---- layout ----

void TF_ShowDialogEx::Realign() {
  // In modal mode the body fills the whole window, so the controls span the window.
  if (ModalMode) PanelDialog = {0, 0, Window.Width, Window.Height};
  const double width = PanelDialog.Width;
  double top = 0;  // the bottom of the last top-aligned control of the body
  double left = 0;
  double right = width;
  for (auto& each : controls_) {
    TDialogControl& c = *each;
    if (c.InButtonPanel) continue;
    c.Bounds.Left = c.MarginLeft;
    // Clamped at 0, so margins wider than the body give a zero width, not a negative one.
    c.Bounds.Width = std::max(0.0, width - c.MarginLeft - c.MarginRight);
    c.Bounds.Height = c.Height;
    if (c.Align == TDialogAlign::Bottom) {
      // Bottom-aligned controls (the button row) are placed up from the body's bottom and do not
      // move `top`. With a body 396.6 high, the row's bottom margin 20 and height 40 give Top
      // 336.6.
      c.Bounds.Top = PanelDialog.Height - c.MarginBottom - c.Height;
    } else {
      // Each top control stands its MarginTop below the previous control's bottom plus that
      // control's MarginBottom.
      c.Bounds.Top = top + c.MarginTop;
      top = c.Bounds.Top + c.Height + c.MarginBottom;
    }
  }
  for (auto& each : controls_) {
    TDialogControl& c = *each;
    if (!c.InButtonPanel) continue;
    // Row buttons are placed relative to the row, which spans the body's width.
    c.Bounds.Top = c.MarginTop;
    c.Bounds.Height = c.Height;
    c.Bounds.Width = c.Width;
    if (c.Align == TDialogAlign::Left) {
      // Left buttons run left to right: with width 160, the first stands at 20..180 and the second
      // at 200..360.
      c.Bounds.Left = left + c.MarginLeft;
      left = c.Bounds.Left + c.Width;
      LeftButtonPos = left;
    } else {
      // Right buttons run right to left: in a 600 body the first stands at 420..580 and the second
      // at 240..400. That is why the first added is rightmost.
      c.Bounds.Left = right - c.MarginRight - c.Width;
      right = c.Bounds.Left;
      RightButtonPos = right;
    }
  }
}

void TF_ShowDialogEx::ResizeDialog() {
  // Without a wanted height the content is myFormHeight plus 50, e.g. 150 gives 200.
  const double content = sollHeight >= 1 ? sollHeight : myFormHeight + 50;
  if (!ModalMode) {
    // A wanted width is capped at 90% of the shading panel (975 gives 877.5); a width of 0 keeps
    // the current body width.
    if (sollWidth > 0) PanelDialog.Width = std::min(double(sollWidth), 0.9 * PanelWindow.Width);
    PanelDialog.Height = content;
    PanelDialog.Left = (PanelWindow.Width - PanelDialog.Width) / 2;
    PanelDialog.Top = (PanelWindow.Height - PanelDialog.Height) / 2;
  } else {
    Window.Height = content;
    if (sollWidth > 0)
      Window.Width = Parent_ ? std::min(double(sollWidth), std::trunc(0.9 * Parent_->Width)) : sollWidth;
    if (Parent_) {
      // Centred on the parent, with the offsets truncated to whole units.
      Window.Left = Parent_->Left + std::trunc((Parent_->Width - Window.Width) / 2);
      Window.Top = Parent_->Top + std::trunc((Parent_->Height - Window.Height) / 2);
    }
  }
  // Lays the controls out again for the new size; in modal mode the body now follows the window.
  Realign();
}

void TF_ShowDialogEx::SetDialogBounds(int l_width, int l_Height) {
  sollWidth = l_width;
  // A height below 1 means the height comes from the content, in ResizeDialog.
  sollHeight = l_Height;
  ResizeDialog();
}

void TF_ShowDialogEx::FormResize(int l_ClientWidth, int l_ClientHeight) {
  Window.Width = l_ClientWidth;
  Window.Height = l_ClientHeight;
  PanelWindow = {0, 0, double(l_ClientWidth), double(l_ClientHeight)};
  // A modal body fills the window and only needs a new layout. An overlay body is sized and
  // centred again in the new shading panel.
  if (ModalMode)
    Realign();
  else
    PanelWindowResize();
}

// ---- reading and setting by name ----

TDialogControl* TF_ShowDialogEx::FindControl(const String& l_ControlName) const {
  // Unnamed controls must never match, so an empty name finds nothing.
  if (l_ControlName.empty()) return nullptr;
  const String wanted = UpperCaseAscii(l_ControlName);
  for (const auto& each : controls_)
    if (!each->Name.empty() && UpperCaseAscii(each->Name) == wanted) return each.get();
  return nullptr;
}

String TF_ShowDialogEx::GetText(const String& l_ControlName) const {
  TDialogControl* c = FindControl(l_ControlName);
  return IsTextControl(c) ? c->Text : String();
}

void TF_ShowDialogEx::SetText(const String& l_ControlName, const String& l_Text) {
  TDialogControl* c = FindControl(l_ControlName);
  if (!c) return;
  if (c->Kind == TDialogControlKind::Label || c->Kind == TDialogControlKind::HtmlLabel) {
    c->Text = l_Text;
    // A title is recognised by its non-empty StyleLookup and keeps 24 per line; other labels get
    // 19.
    c->Height = CaptionHeight(l_Text, !c->StyleLookup.empty());  // auto-sized: the controls below move
    Realign();
  } else if (IsTextControl(c)) {
    // Edits and memos take the text as it stands, with no length or character check.
    c->Text = l_Text;
  }
}

bool TF_ShowDialogEx::GetChecked(const String& l_ControlName, bool l_Default) const {
  TDialogControl* c = FindControl(l_ControlName);
  // Anything but an existing check box yields l_Default.
  return c && c->Kind == TDialogControlKind::CheckBox ? c->Checked : l_Default;
}

void TF_ShowDialogEx::SetChecked(const String& l_ControlName, bool l_Checked) {
  TDialogControl* c = FindControl(l_ControlName);
  if (c && c->Kind == TDialogControlKind::CheckBox) c->Checked = l_Checked;
}

void TF_ShowDialogEx::SetEnabled(const String& l_ControlName, bool l_Enabled) {
  TDialogControl* c = FindControl(l_ControlName);
  // Other kinds keep their Enabled flag unchanged.
  if (c && c->Kind == TDialogControlKind::Button) c->Enabled = l_Enabled;
}

void TF_ShowDialogEx::SetBusyMax(const String& l_ControlName, double l_Max) {
  TDialogControl* c = FindControl(l_ControlName);
  if (!c || c->Kind != TDialogControlKind::ProgressBar) return;
  c->Max = l_Max;
  // The current value is clamped into the new range, e.g. 80 becomes 50 after SetBusyMax(…, 50).
  c->Value = ClampToBar(*c, c->Value);
}

void TF_ShowDialogEx::SetBusyPos(double l_Pos, bool l_Direct) {
  BusyPos = l_Pos;
  // Otherwise the new position shows at the next timer tick.
  if (l_Direct) BusyTimerTimer();
}

void TF_ShowDialogEx::AddBusyStep(double l_Step) { BusyStep += l_Step; }

void TF_ShowDialogEx::BusyTimerTimer() {
  // Guards against a tick starting while another one runs.
  if (tick_running_) return;
  tick_running_ = true;
  TDialogControl* bar = FindControl(u"busybar");
  // The bar is found by the name "busybar" in any letter case. Without it the timer stops; a
  // "busybar" of another kind leaves it running to no effect.
  if (!bar)
    BusyTimerEnabled = false;
  else if (bar->Kind == TDialogControlKind::ProgressBar)
    bar->Value = ClampToBar(*bar, BusyPos + BusyStep);
  tick_running_ = false;
}

// ---- the user's input ----

void TF_ShowDialogEx::Click(const String& l_ControlName) {
  // A closed or released dialog ignores clicks.
  if (state_ != TDialogState::Open) return;
  TDialogControl* c = FindControl(l_ControlName);
  if (!c || !c->Enabled) return;
  if (c->Kind == TDialogControlKind::Button)
    OnButtonClick(c);
  else if (c->Kind == TDialogControlKind::CheckBox)
    c->Checked = !c->Checked;
}

void TF_ShowDialogEx::TypeChar(const String& l_ControlName, char16_t l_Char) {
  if (state_ != TDialogState::Open) return;
  TDialogControl* c = FindControl(l_ControlName);
  if (!c || (c->Kind != TDialogControlKind::Edit && c->Kind != TDialogControlKind::Memo)) return;
  // Backspace on an empty text changes nothing and sends no change event.
  if (l_Char == 8) {
    if (c->Text.empty()) return;
    c->Text.pop_back();
    // A character outside the BMP is one pair of surrogates: delete both.
    if (!c->Text.empty() && c->Text.back() >= 0xD800 && c->Text.back() <= 0xDBFF) c->Text.pop_back();
  } else {
    const bool line_break = l_Char == u'\r' || l_Char == u'\n';
    if (c->Kind == TDialogControlKind::Memo && line_break) {
      // A memo stores CR and LF alike as LF.
      l_Char = u'\n';
    } else if (l_Char < 0x20 || l_Char == 0x7F) {
      return;  // no line breaks in an edit, no other control characters anywhere
    }
    // A path edit takes only characters found in AllowedFileChars.
    if (c->PathCharacters && AllowedFileChars.find(l_Char) == String::npos) return;
    // MaxLength counts UTF-16 units, so a path edit holds at most 64.
    if (c->MaxLength > 0 && c->Text.size() >= size_t(c->MaxLength)) return;
    c->Text.push_back(l_Char);
  }
  // Runs after every accepted change, backspace included.
  OnEditChangeTracking(c);
}

void TF_ShowDialogEx::FormKeyDown(int l_Key) {
  // ModalResult stays as it was (0 unless set before).
  if (l_Key == 27 && state_ == TDialogState::Open) CloseDialog();
}

// ---- events ----

void TF_ShowDialogEx::OnButtonClick(TDialogControl* l_Sender) {
  if (state_ != TDialogState::Open) return;
  const String name = l_Sender ? l_Sender->Name : String();
  if (EventFunction) {
    // A non-zero result of the event function decides alone, even one DoEventResult ignores; 0
    // falls back to the default button names.
    int result = EventFunction(*this, DialogID, u"ONCLICK", name, l_Sender);
    if (result != 0) {
      DoEventResult(result);
      return;
    }
  }
  // With an event function returning 0, a click on "btnok" still yields 1, sets ModalResult 1 and
  // closes the dialog.
  DoEventResult(DefaultEvent(0, DialogID, u"ONCLICK", name, l_Sender));
}

void TF_ShowDialogEx::OnEditChangeTracking(TDialogControl* l_Sender) {
  if (EventFunction && state_ == TDialogState::Open)
    EventFunction(*this, DialogID, u"ONCHANGE", l_Sender ? l_Sender->Name : String(), l_Sender);
}

int TF_ShowDialogEx::DefaultEvent(int l_Result, const String&, const String&, const String& l_SenderName,
                                  TDialogControl* l_Sender) {
  // Names are compared exactly here, unlike FindControl, so "BtnOK" yields 0.
  if (l_Result != 0 || !l_Sender) return l_Result;
  if (l_SenderName == u"btnok") return 1;
  if (l_SenderName == u"btncancel") return 2;
  if (l_SenderName == u"btnyes") return 6;
  if (l_SenderName == u"btnno") return 7;
  return 0;
}

void TF_ShowDialogEx::DoEventResult(int l_Result) {
  if (l_Result != 1 && l_Result != 2 && l_Result != 6 && l_Result != 7) return;
  // The event function may already have closed the dialog; a later result then sets nothing.
  if (state_ != TDialogState::Open) return;
  ModalResult = l_Result;
  CloseDialog();
}

void TF_ShowDialogEx::CloseDialog() {
  // A modal dialog becomes Closed, an overlay one Released. Stopping the busy timer keeps ticks
  // from running after the close.
  state_ = ModalMode ? TDialogState::Closed : TDialogState::Released;
  BusyTimerEnabled = false;
}

}  // namespace nebix
