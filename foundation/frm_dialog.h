// The run-time dialog builder as a model: a caller adds controls from top to bottom (title,
// captions, an HTML caption, edits, memos, check boxes, selection buttons, a busy bar and a row
// of buttons at the bottom), the model lays them out, takes clicks, typed characters and the
// Escape key, hands them to the caller's event function and closes with a dialog result. It keeps
// no screen: a view draws the controls from their Bounds, and tests drive it directly. Sizes are
// in the units of the designed form (pixels); a view scales them to what it draws on.
//
// The dialog is either an overlay panel inside its window (the window behind is shaded) or a modal
// window of its own centred on a parent form. The model is used by one thread at a time (its
// view's); the event function runs on that thread and may change the dialog, close it or add
// controls (controls keep their address for the dialog's life).
// Depends on foundation/lib_base.h, lib_string.h, lib_dynopt.h (memo options) and lib_os.h (the
// allowed file-name characters of path fields).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/lib_base.h"

namespace nebix {

enum class TDialogControlKind { Label, HtmlLabel, Edit, Memo, CheckBox, Button, ProgressBar, ButtonPanel };
enum class TDialogAlign { Top, Bottom, Left, Right };

struct TDialogBounds {
  double Left = 0;
  double Top = 0;
  double Width = 0;
  double Height = 0;
};

// Sizes of the designed form and of the platform's default controls.
inline constexpr int kDialogFormWidth = 975;  // client area of the designed form
inline constexpr int kDialogFormHeight = 661;
inline constexpr double kDialogBodyWidth = 600;  // the overlay body before SetDialogBounds
inline constexpr double kDialogLineHeight = 19;  // one line of a caption or check box
inline constexpr double kDialogTitleLineHeight = 24;
inline constexpr double kDialogControlHeight = 22;  // edits, buttons
inline constexpr double kDialogButtonWidth = 80;
inline constexpr double kDialogMemoHeight = 100;  // without a HEIGHT option
inline constexpr double kDialogBusyBarHeight = 20;
inline constexpr double kDialogButtonPanelHeight = 40;
inline constexpr int kDialogEditPathMaxLength = 64;

// One control of the dialog. Top-aligned controls span the body less their side margins; buttons
// of the button row are aligned left or right inside it.
struct TDialogControl {
  TDialogControlKind Kind = TDialogControlKind::Label;
  String Name;         // "" for an unnamed control
  String Text;         // caption, HTML text of an HTML caption, or the text of an edit or memo
  String StyleLookup;  // "listboxheaderlabel" for a title
  bool Checked = false;
  bool Enabled = true;
  bool PathCharacters = false;           // edit: only the allowed file-name characters can be typed
  int MaxLength = 0;                     // edit: 0 means no limit
  double Min = 0, Max = 100, Value = 0;  // progress bar
  TDialogAlign Align = TDialogAlign::Top;
  double MarginLeft = 0, MarginTop = 0, MarginRight = 0, MarginBottom = 0;
  double Width = 0, Height = 0;  // Width counts for left- and right-aligned controls only
  bool InButtonPanel = false;    // the control stands in the button row, not in the body
  TDialogBounds Bounds;          // its place in the body (or in the button row) after the last layout
};

class TF_ShowDialogEx;

// (dialog, DialogID, event name "ONCLICK" or "ONCHANGE", control name, control) -> result.
using TDialogEventFunction =
    std::function<int(TF_ShowDialogEx& l_Dialog, const String& l_DialogID, const String& l_Event,
                      const String& l_ControlName, TDialogControl* l_Control)>;

// Open; closed (a modal dialog) or released (an overlay dialog, which its owner now frees).
enum class TDialogState { Open, Closed, Released };

class TF_ShowDialogEx {
 public:
  TF_ShowDialogEx();  // the designed form, then FormCreate
  TF_ShowDialogEx(const TF_ShowDialogEx&) = delete;
  TF_ShowDialogEx& operator=(const TF_ShowDialogEx&) = delete;

  // ---- adding controls (each placed below the last one; myFormHeight becomes its bottom) ----
  TDialogControl* AddTitle(const String& l_Title, const String& l_ControlName);
  TDialogControl* AddCaption(const String& l_Caption, const String& l_ControlName);
  // The caption is HTML; a view shows it as well as it can.
  TDialogControl* AddHtmlCaption(const String& l_Caption, const String& l_ControlName);
  // l_Options: "|"-separated words; "PATHCHARACTERS" (any case) limits typing to the allowed
  // file-name characters and the length to 64.
  TDialogControl* AddEdit(const String& l_Caption, const String& l_ControlName, const String& l_Default,
                          const String& l_Options);
  // l_Options: an option string; a valued item HEIGHT sets the memo's height.
  TDialogControl* AddMemo(const String& l_Caption, const String& l_ControlName, const String& l_Default,
                          const String& l_Options);
  TDialogControl* AddCheckBox(const String& l_Caption, const String& l_ControlName, bool l_Default);
  TDialogControl* AddSelectionButton(const String& l_Caption, const String& l_ControlName);
  // A progress bar from l_Min to l_Max; starts the busy timer. The timer moves only a bar named
  // "busybar".
  TDialogControl* AddBusyBar(const String& l_ControlName, double l_Max, double l_Min);
  // The button row at the bottom of the body, made once (by the first left or right button).
  void CreateButtonPanel();
  TDialogControl* AddButtonLeft(const String& l_Caption, const String& l_ControlName);
  // The first right-hand button added stands rightmost.
  TDialogControl* AddButtonRight(const String& l_Caption, const String& l_ControlName);

  // ---- reading and setting by control name (no such control, or another class: ignored) ----
  // The first control of that name, letter case ignored; nullptr when there is none.
  TDialogControl* FindControl(const String& l_ControlName) const;
  // The text of a label, edit or memo; "" otherwise.
  String GetText(const String& l_ControlName) const;
  // Sets the text of a label, HTML label, edit or memo (no change event: the caller changed it).
  void SetText(const String& l_ControlName, const String& l_Text);
  bool GetChecked(const String& l_ControlName, bool l_Default) const;
  void SetChecked(const String& l_ControlName, bool l_Checked);
  // Buttons only.
  void SetEnabled(const String& l_ControlName, bool l_Enabled);
  void SetBusyMax(const String& l_ControlName, double l_Max);
  // BusyPos := l_Pos; with l_Direct the bar is updated at once, as one timer tick.
  void SetBusyPos(double l_Pos, bool l_Direct);
  void AddBusyStep(double l_Step);
  double GetBusyStep() const { return BusyStep; }
  void SetDialogStyle(const String& l_DefaultLayout) { DefaultLayout = l_DefaultLayout; }
  // The wanted size (0: from the content), then ResizeDialog.
  void SetDialogBounds(int l_width, int l_Height);

  // ---- what the user does (a view or a test calls these) ----
  // A click on a button (enabled, of an open dialog) goes to OnButtonClick; a click on an enabled
  // check box toggles it. Anything else is ignored.
  void Click(const String& l_ControlName);
  // A character typed into an edit or memo (backspace, code 8, deletes the last character); an
  // edit takes no line breaks, a path edit only the allowed file-name characters, and no edit
  // grows beyond its MaxLength. A change calls OnEditChangeTracking.
  void TypeChar(const String& l_ControlName, char16_t l_Char);
  // A key pressed on the form: Escape (27) closes a modal dialog or releases an overlay one,
  // without setting a result.
  void FormKeyDown(int l_Key);
  // The window's client area changed size (the shading panel follows it).
  void FormResize(int l_ClientWidth, int l_ClientHeight);
  // The shading panel changed size: the body is sized and centred again.
  void PanelWindowResize() { ResizeDialog(); }
  // One tick of the 50 ms busy timer; the view calls it while BusyTimerEnabled.
  void BusyTimerTimer();

  // ---- events and results ----
  void OnButtonClick(TDialogControl* l_Sender);
  void OnEditChangeTracking(TDialogControl* l_Sender);
  // With l_Result 0 and a sender: "btnok" 1, "btncancel" 2, "btnyes" 6, "btnno" 7 (exact names),
  // any other 0; else l_Result unchanged.
  static int DefaultEvent(int l_Result, const String& l_DialogID, const String& l_Event,
                          const String& l_SenderName, TDialogControl* l_Sender);
  // 1, 2, 6 and 7 set ModalResult and close the dialog; other results do nothing.
  void DoEventResult(int l_Result);
  // Sizes and centres the body (overlay) or the window (modal), then lays out the controls.
  void ResizeDialog();

  // ---- what a view draws ----
  const std::vector<std::unique_ptr<TDialogControl>>& Controls() const { return controls_; }
  TDialogControl* FocusedControl() const { return focused_; }
  TDialogState State() const { return state_; }
  // The window: its client area in modal mode, the whole form in overlay mode (screen units).
  TDialogBounds Window;
  // The shading panel of an overlay dialog (fills the window's client area).
  TDialogBounds PanelWindow;
  // The dialog's body inside the window; controls' Bounds are relative to it.
  TDialogBounds PanelDialog;
  bool BusyTimerEnabled = false;
  static constexpr int BusyTimerInterval = 50;  // milliseconds

  // ---- fields of the form ----
  TDialogControl* ButtonPanel = nullptr;
  double LeftButtonPos = 0;   // right edge of the last left-hand button
  double RightButtonPos = 0;  // left edge of the last right-hand button
  int sollWidth = 0, sollHeight = 0;
  int myFormHeight = 0;
  bool SetFocusToControl = true;
  String DialogID;
  String DefaultLayout;
  bool ModalMode = false;
  int ModalResult = 0;
  // The form a modal dialog is centred on (its bounds on the screen); none: the window stays
  // where it is and its width is not limited by a parent.
  std::optional<TDialogBounds> Parent_;
  double BusyPos = 0, BusyStep = 0;
  TDialogEventFunction EventFunction;

 private:
  void FormCreate();
  TDialogControl* Add(TDialogControlKind l_Kind, const String& l_ControlName, double l_MarginTop,
                      double l_Height);
  TDialogControl* AddButton(const String& l_Caption, const String& l_ControlName, TDialogAlign l_Align);
  void TakeFocus(TDialogControl* l_Control);
  void Realign();  // places every control from its alignment, order and margins
  void CloseDialog();

  std::vector<std::unique_ptr<TDialogControl>> controls_;
  TDialogControl* focused_ = nullptr;
  TDialogState state_ = TDialogState::Open;
  bool tick_running_ = false;
};

}  // namespace nebix
